// Fakes of the server's collaborators and a fixture that runs a real server
// on a loopback port.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/ranges.h>

#include "internal/api/api.h"
#include "internal/api/http.h"
#include "internal/api/testclient.h"

namespace velmora::api::testing {

// Polls a condition that another thread makes true, up to kWaitMs.
template <class F>
bool eventually(F pred) {
  // Busy-waits with yield rather than sleeping. It returns false only once the deadline has passed
  // with pred still false.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Every byte is set to b, so different b values give different IDs.
inline id::ID mkID(uint8_t b) {
  id::ID v;
  v.bytes.fill(b);
  return v;
}

// Records each mutating call as text under mu, because the server thread calls it while the test
// reads. Its answers come from fields tests set beforehand or through the setters.
class FakeCluster : public Cluster {
 public:
  bool AssignPlaybackNode(const id::ID& node, const id::ID& master) override {
    std::lock_guard lk(mu);
    calls.push_back("assign " + node.String() + " " + master.String());
    return assignChanged;
  }
  void DeleteStreamPreset(const id::ID& p) override {
    std::lock_guard lk(mu);
    calls.push_back("delete " + p.String());
  }
  std::vector<std::string> DialCandidates(const id::ID& node) override {
    std::lock_guard lk(mu);
    auto it = candidates.find(node);
    return it == candidates.end() ? std::vector<std::string>{} : it->second;
  }
  errs::Status ForgetNode(const id::ID& node) override {
    std::lock_guard lk(mu);
    calls.push_back("forget " + node.String());
    // The call is recorded before the configured failure is returned, so tests see both.
    if (forgetErr) return errs::Fail(errs::Error(*forgetErr));
    return {};
  }
  bool PatchPlaybackNode(const id::ID& node, const std::optional<std::string>& name,
                         std::optional<double> volume, std::optional<int> delayMs,
                         const std::optional<id::ID>& following,
                         const std::optional<std::string>& channel) override {
    // An absent optional prints "-". This keeps the five fields in a fixed order (name, volume,
    // delay, following, channel) and shows exactly which ones a request carried.
    auto opt = [](const auto& v, auto show) { return v ? show(*v) : std::string("-"); };
    auto text = [](const std::string& t) { return t; };
    std::lock_guard lk(mu);
    calls.push_back(fmt::format("patch {} {} {} {} {} {}", node.String(), opt(name, text),
                                opt(volume, [](double v) { return fmt::format("{}", v); }),
                                opt(delayMs, [](int v) { return std::to_string(v); }),
                                opt(following, [](const id::ID& v) { return v.String(); }),
                                opt(channel, text)));
    // Nodes not in playbackNodes report false.
    return playbackNodes.contains(node);
  }
  void SetChannel(const std::string& v) override { rec("channel " + v); }
  void SetDisabled(const std::vector<std::string>& v) override {
    rec("disabled " + fmt::format("{}", fmt::join(v, ",")));
  }
  void SetName(const std::string& v) override { rec("name " + v); }
  void SetOutputDelayMs(int v) override { rec("delay " + std::to_string(v)); }
  void SetOutputDevice(const std::string& v) override { rec("device " + v); }
  void SetSpotifyEndpoints(const std::vector<contracts::SpotifyEndpoint>& v) override {
    rec("endpoints " + std::to_string(v.size()));
  }
  void SetVolume(double v) override { rec(fmt::format("volume {}", v)); }
  void rec(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  void Observe(const id::ID& from, const std::string& ip) override {
    std::lock_guard lk(mu);
    calls.push_back("observe " + from.String() + " " + ip);
  }
  id::ID Self() override { return self; }
  id::ID SetStreamPreset(const id::ID& p, const std::string& name, const std::string& url,
                         const std::optional<contracts::StreamAuth>& auth) override {
    std::lock_guard lk(mu);
    calls.push_back(
        "preset " + p.String() + " " + name + " " + url + " " +
        (auth ? auth->Scheme + "/" + auth->User + "/" + auth->Pass + "/" + auth->Token : "-"));
    // A zero ID means a new preset, answered with mkID(0xab); any other ID is echoed back.
    return p.IsZero() ? mkID(0xab) : p;
  }
  cluster::Snapshot Snapshot() override {
    std::lock_guard lk(mu);
    // Counts reads so tests can see how often the server asked for a snapshot.
    snapshots++;
    return snap;
  }
  // Only the latest callback is kept. The returned function clears it under the same lock.
  std::function<void()> Subscribe(std::function<void()> fn) override {
    std::lock_guard lk(mu);
    onChange = std::move(fn);
    return [this] {
      std::lock_guard lk2(mu);
      onChange = nullptr;
    };
  }
  void setSnapshot(cluster::Snapshot s) {
    std::lock_guard lk(mu);
    snap = std::move(s);
  }
  // What the cluster answers, changed while a server runs.
  void setCandidates(const id::ID& node, std::vector<std::string> addrs) {
    std::lock_guard lk(mu);
    candidates[node] = std::move(addrs);
  }
  void setForgetErr(std::optional<std::string> e) {
    std::lock_guard lk(mu);
    forgetErr = std::move(e);
  }
  void setAssignChanged(bool v) {
    std::lock_guard lk(mu);
    assignChanged = v;
  }
  // The callback is copied under the lock and called after releasing it. A callback that calls
  // back into this fake, for example Snapshot, therefore cannot deadlock on the non-recursive mu.
  void change() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      fn = onChange;
    }
    if (fn) fn();
  }
  // Returns the recorded calls and leaves the list empty.
  std::vector<std::string> takeCalls() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }

  id::ID self = mkID(0x11);
  std::mutex mu;
  cluster::Snapshot snap;
  std::map<id::ID, std::vector<std::string>> candidates;
  std::set<id::ID> playbackNodes;
  bool assignChanged = true;
  std::optional<std::string> forgetErr;
  std::function<void()> onChange;
  std::vector<std::string> calls;
  int snapshots = 0;
};

// Every action goes through rec, which records the call, can hold a seek, and then returns the
// configured error.
class FakeGroup : public Group {
 public:
  errs::Status rec(std::string call) {
    std::unique_lock lk(mu);
    calls.push_back(call);
    // While blockSeek is set, a seek records itself, signals waitSeekBlocked and waits for
    // release. This holds a request inside the engine call. cv.wait gives up mu meanwhile, so
    // takeCalls and setErr still work.
    if (call.starts_with("seek") && blockSeek) {
      seekBlocked = true;
      cv.notify_all();
      cv.wait(lk, [&] { return !blockSeek; });
    }
    // The error applies to every action after it is recorded.
    if (err) return errs::Fail(*err);
    return {};
  }
  errs::Status Follow(Ctx, const id::ID& t) override { return rec("follow " + t.String()); }
  errs::Status Unfollow(Ctx) override { return rec("unfollow"); }
  errs::Status NameGroup(Ctx, const id::ID& g, const std::string& n) override {
    return rec("name " + g.String() + " " + n);
  }
  errs::Status Play(Ctx, const std::string& uri) override { return rec("play " + uri); }
  errs::Status Enqueue(Ctx, const std::vector<std::string>& uris) override {
    std::string s = "enqueue";
    for (const auto& u : uris)
      s += " " + u;
    return rec(s);
  }
  errs::Status RemoveFromQueue(Ctx, int i, const std::string& uri) override {
    return rec("remove " + std::to_string(i) + " " + uri);
  }
  errs::Status PlayQueuedNow(Ctx, int i, const std::string& uri) override {
    return rec("queueplay " + std::to_string(i) + " " + uri);
  }
  std::vector<group::QueueItem> QueueList() override {
    std::lock_guard lk(mu);
    return queue;
  }
  errs::Status Seek(Ctx, double s) override { return rec(fmt::format("seek {}", s)); }
  errs::Status Next(Ctx) override { return rec("next"); }
  errs::Status Stop(Ctx) override { return rec("stop"); }
  errs::Status Pause(Ctx) override { return rec("pause"); }
  errs::Status Resume(Ctx) override { return rec("resume"); }
  // Fixed settings, which the GET settings answer must echo.
  contracts::GroupSettings Settings() override { return {"opus", "udp", 300}; }
  errs::Status SetSettings(Ctx, const contracts::GroupSettings& s) override {
    return rec(fmt::format("settings {} {} {}", s.Codec, s.Transport, s.BufferMs));
  }
  std::vector<std::string> takeCalls() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  void setErr(std::optional<errs::Error> e) {
    std::lock_guard lk(mu);
    err = std::move(e);
  }
  void release() {
    {
      std::lock_guard lk(mu);
      // The flag changes under the lock and waiters are woken after it is released.
      blockSeek = false;
    }
    cv.notify_all();
  }
  void waitSeekBlocked() {
    std::unique_lock lk(mu);
    // Gives up after kWaitMs without telling the caller, so tests must check the outcome
    // themselves.
    cv.wait_for(lk, std::chrono::milliseconds(kWaitMs), [&] { return seekBlocked; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::optional<errs::Error> err;
  std::vector<group::QueueItem> queue;
  bool blockSeek = false;
  bool seekBlocked = false;
};

// Records Connect calls; "deactivate all" comes from stop and plain "deactivate" from non-Spotify
// plays.
class FakeSpotify : public Spotify {
 public:
  void Deactivate(bool all) override {
    std::lock_guard lk(mu);
    calls.push_back(all ? "deactivate all" : "deactivate");
  }
  void Reconcile(const std::vector<contracts::SpotifyEndpoint>& l) override {
    std::lock_guard lk(mu);
    calls.push_back("reconcile " + std::to_string(l.size()));
  }
  void Rename(const std::string& name) override {
    std::lock_guard lk(mu);
    calls.push_back("rename " + name);
  }
  std::vector<std::string> takeCalls() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

class FakeSink : public SinkControl {
 public:
  void SetChannel(const std::string& c) override { rec("channel " + c); }
  void SetDelayOffset(int64_t ns) override { rec("offset " + std::to_string(ns)); }
  void SetGain(double g) override { rec(fmt::format("gain {}", g)); }
  // The duration is stored even when the busy sink refuses.
  errs::Status TestTone(int64_t d) override {
    durationNs = d;
    if (busy) return errs::Fail(errs::Error("sink: tone already playing"));
    return {};
  }
  void rec(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> takeCalls() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  bool busy = false;
  int64_t durationNs = 0;
  std::mutex mu;
  std::vector<std::string> calls;
};

// The node file's setters; one of them can be made to fail.
class FakeNodeConfig : public NodeConfig {
 public:
  errs::Status Rename(const std::string& v) override { return rec("rename", v); }
  errs::Status SetChannel(const std::string& v) override { return rec("channel", v); }
  errs::Status SetDisabled(const std::vector<std::string>& v) override {
    return rec("disabled", fmt::format("{}", fmt::join(v, ",")));
  }
  errs::Status SetOutputDelayMs(int v) override { return rec("delay", std::to_string(v)); }
  errs::Status SetOutputDevice(const std::string& v) override { return rec("device", v); }
  errs::Status SetVolume(double v) override { return rec("volume", fmt::format("{}", v)); }
  // Normalises as the node file does: blank names go.
  errs::Result<std::vector<contracts::SpotifyEndpoint>> SetSpotifyEndpoints(
      const std::vector<contracts::SpotifyEndpoint>& l) override {
    // Blank names are dropped before recording. For example, two endpoints where one is named "  "
    // record "endpoints 1" and return one endpoint.
    std::vector<contracts::SpotifyEndpoint> kept;
    for (const auto& e : l) {
      if (!trimSpace(e.Name).empty()) kept.push_back(e);
    }
    if (auto st = rec("endpoints", std::to_string(kept.size())); !st) return errs::Fail(st.error());
    return kept;
  }
  errs::Status rec(const std::string& what, const std::string& v) {
    std::lock_guard lk(mu);
    // Only the setter named by failOn fails, and it is not recorded. The default "" matches none,
    // since every name passed is non-empty.
    if (what == failOn)
      return errs::Fail(errs::Error("config: write node.json: read-only file system"));
    calls.push_back(what + " " + v);
    return {};
  }
  std::vector<std::string> takeCalls() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  void setFailOn(std::string what) {
    std::lock_guard lk(mu);
    failOn = std::move(what);
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::string failOn;
};

// Log lines, for the audit and error records.
class LogSink {
 public:
  logging::Logger logger() {
    // The lambda captures this, so the LogSink must outlive every logger it hands out.
    return logging::Logger(logging::Level::Debug, [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  // The lines containing every one of the texts.
  std::vector<std::string> find(std::initializer_list<std::string_view> texts) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      bool all = true;
      for (auto t : texts)
        all = all && l.find(t) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

inline netx::Socket loopbackListener(int& port) {
  // The zero port lets the kernel pick a free one, which is then read back into port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A failure is reported without stopping the test, and the socket is still returned.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
  }
  netx::Socket s(fd);
  port = s.LocalPort();
  return s;
}

// A server on loopback with fakes behind it, driven by a fake clock.
class ServerFixture : public ::testing::Test {
 protected:
  // Adjusts the configuration before the server starts.
  virtual void configure(Config&) {}

  // Fills in the fakes, the port numbers the status answer reports, and a loopback listener.
  // configure runs last, so subclasses can override any of it.
  void SetUp() override {
    Config c;
    c.cluster = &cluster;
    c.group = &group;
    c.spotify = &spotify;
    c.Ports = {8080, 9090, 9200, 7946};
    c.Listener = loopbackListener(port);
    c.Log = logs.logger();
    c.Time = &clock;
    configure(c);
    server = std::make_unique<Server>(std::move(c));
    // Start runs on its own thread, and its result is read only after stop has joined that thread.
    serving = std::thread([this] { startResult = server->Start(); });
  }

  void TearDown() override { stop(); }

  // Safe to call twice, since a reset server is skipped. The shutdown deadline uses the real
  // clock, not the fake one given to the server.
  void stop() {
    if (!server) return;
    std::stop_source src;
    timebase::Deadline d(real, 5 * timebase::kSecond);
    EXPECT_TRUE(server->Shutdown(d.Token()).has_value());
    serving.join();
    EXPECT_TRUE(startResult.has_value());
    server.reset();
  }

  // Sends JSON by default, since the decoders accept only application/json; pass other headers to
  // test refusal.
  HTTPResult call(const std::string& method, const std::string& path, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {
                      {"Content-Type", "application/json"}}) {
    return request(port, method, path, body, headers);
  }

  FakeCluster cluster;
  FakeGroup group;
  FakeSpotify spotify;
  LogSink logs;
  // Handed to the server; the real clock only bounds shutdown.
  timebase::FakeTime clock;
  timebase::RealTime real;
  int port = 0;
  std::unique_ptr<Server> server;
  std::thread serving;
  errs::Status startResult;
};

}  // namespace velmora::api::testing
