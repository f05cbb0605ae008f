#include "internal/spotify/manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/audio/spotify.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"

namespace velmora::spotify {
namespace {

using contracts::SpotifyEndpoint;

id::ID idOf(uint8_t b) {
  id::ID v;
  v.bytes[0] = b;
  return v;
}

const id::ID kSelf = idOf(1);

// What one device was made with and what happened to it; outlives the
// device, so a test can still fire the callbacks of a closed one.
struct deviceState {
  Config cfg;
  std::stop_token runStop;
  std::atomic<bool> running{false}, closed{false};
  std::mutex mu;
  std::vector<std::string> commands;
  // Runs at the start of Close (the real bridge waits for its event task).
  std::function<void()> onClose;
  bool attachable = false;
  std::atomic<bool> destroyed{false};
  std::atomic<int> streamsClosedAlive{0};
};

class fakeDevice;

// An attached stream that, like the bridge's, reaches back into its device
// when closed; its reads end once it is closed.
class fakeStream final : public audio::ClosableReader {
 public:
  fakeStream(fakeDevice* d, std::shared_ptr<deviceState> s) : d_(d), s_(std::move(s)) {}
  errs::Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return size_t{0};
  }
  void Close() override;

 private:
  fakeDevice* d_;
  std::shared_ptr<deviceState> s_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class fakeDevice final : public Device {
 public:
  fakeDevice(std::shared_ptr<deviceState> s, bool runFails)
      : s_(std::move(s)), runFails_(runFails) {}
  errs::Status Run(std::stop_token stop) override {
    if (runFails_) return errs::Fail(errs::Error("spotify: start go-librespot: no such file"));
    s_->runStop = std::move(stop);
    s_->running = true;
    return {};
  }
  ~fakeDevice() override { s_->destroyed = true; }
  errs::Result<std::unique_ptr<audio::ClosableReader>> Attach() override {
    if (s_->attachable) return std::make_unique<fakeStream>(this, s_);
    return errs::Fail(errs::Error("attach of " + s_->cfg.DeviceName));
  }
  std::optional<TrackMetadata> Latest() override { return std::nullopt; }
  std::optional<double> Position() override { return std::nullopt; }
  errs::Status PlayerCommand(const std::string& name) override {
    std::lock_guard lock(s_->mu);
    s_->commands.push_back(name);
    return {};
  }
  void Close() override {
    if (s_->onClose) s_->onClose();
    s_->closed = true;
  }
  int streamCloses = 0;

 private:
  std::shared_ptr<deviceState> s_;
  bool runFails_;
};

void fakeStream::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  if (!s_->destroyed) s_->streamsClosedAlive++;
  d_->streamCloses++;  // a use after free if the device is gone
}

// Records every call as a line; Play can be held at a gate.
class fakeEngine final : public Engine {
 public:
  errs::Status Follow(const id::ID& t) override { return rec("follow " + t.Short()); }
  errs::Status Play(const std::string& uri) override {
    rec("play " + uri);
    std::unique_lock lock(mu_);
    playing_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    return {};
  }
  void RefreshPlayback() override { rec("refresh"); }
  errs::Status Stop() override { return rec("stop"); }
  errs::Status Unfollow() override { return rec("unfollow"); }

  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  void hold(bool h) {
    std::lock_guard lock(mu_);
    held_ = h;
    cv_.notify_all();
  }
  void waitPlays(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return playing_ >= n; });
  }

 private:
  errs::Status rec(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
    return {};
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool held_ = false;
  int playing_ = 0;
};

class fakeCluster final : public Cluster {
 public:
  bool AssignPlaybackNode(const id::ID& node, const id::ID& master) override {
    std::lock_guard lock(mu_);
    assigned.push_back("assign " + node.Short() + " " + master.Short());
    return true;
  }
  id::ID Self() override { return kSelf; }
  cluster::Snapshot Snapshot() override {
    std::lock_guard lock(mu_);
    return snap;
  }
  std::mutex mu_;
  cluster::Snapshot snap;
  std::vector<std::string> assigned;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    ManagerParams p;
    p.Bin = "/opt/bin/go-librespot";
    p.DataDir = "/var/lib/velmora";
    p.NodeName = "den";
    p.engine = &engine;
    p.cluster = &cluster;
    p.Log = logging::Logger(logging::Level::Debug, [this](std::string_view l) {
      std::lock_guard lock(logMu);
      lines.emplace_back(l);
    });
    p.NewDevice = [this](Config cfg) -> errs::Result<std::unique_ptr<Device>> {
      std::lock_guard lock(devMu);
      if (failNew.contains(cfg.DeviceName))
        return errs::Fail(errs::Error("spotify: state dir: permission denied"));
      auto s = std::make_shared<deviceState>();
      s->cfg = std::move(cfg);
      made.push_back(s);
      return std::make_unique<fakeDevice>(s, failRun.contains(s->cfg.DeviceName));
    };
    p.PortFree = [this](int port) {
      std::lock_guard lock(devMu);
      return !busyPorts.contains(port);
    };
    mgr = std::make_unique<Manager>(std::move(p));
  }
  ~ManagerTest() override { mgr.reset(); }

  // The devices not closed, by device name, with their ports.
  std::map<std::string, int> open() {
    std::lock_guard lock(devMu);
    std::map<std::string, int> out;
    for (const auto& d : made) {
      if (!d->closed) out[d->cfg.DeviceName] = d->cfg.APIPort;
    }
    return out;
  }
  // The last device made under this name.
  std::shared_ptr<deviceState> device(const std::string& name) {
    std::lock_guard lock(devMu);
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      if ((*it)->cfg.DeviceName == name) return *it;
    }
    ADD_FAILURE() << "no device " << name;
    return std::make_shared<deviceState>();
  }
  size_t madeCount() {
    std::lock_guard lock(devMu);
    return made.size();
  }
  std::vector<std::string> logged(std::string_view part) {
    std::lock_guard lock(logMu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  fakeEngine engine;
  fakeCluster cluster;
  std::mutex devMu, logMu;
  std::vector<std::shared_ptr<deviceState>> made;
  std::set<std::string> failNew, failRun;
  std::set<int> busyPorts;  // held by something else on the host
  std::vector<std::string> lines;
  std::stop_source stop;
  std::unique_ptr<Manager> mgr;
};

SpotifyEndpoint ep(const std::string& id, const std::string& name,
                   std::vector<id::ID> players = {}) {
  return {.ID = id, .Name = name, .Players = std::move(players)};
}

TEST_F(ManagerTest, WithoutEndpointsOneDeviceNamedAfterTheNode) {
  mgr->Reconcile({ep("k", "Kitchen")});  // before Start: nothing
  EXPECT_EQ(madeCount(), 0u);

  mgr->Start(stop.get_token(), {});
  EXPECT_EQ(open(), (std::map<std::string, int>{{"velmora den", 3678}}));
  auto d = device("velmora den");
  EXPECT_EQ(d->cfg.BinPath, "/opt/bin/go-librespot");
  EXPECT_EQ(d->cfg.StateDir, "/var/lib/velmora");
  EXPECT_TRUE(d->running);
  // Run got Start's token: cancelling it reaches the device.
  stop.request_stop();
  EXPECT_TRUE(d->runStop.stop_requested());
  // The audio side finds the device under the empty key.
  auto s = audio::openSpotify({}, "spotify:", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "audio: cannot open media: spotify attach: attach of velmora den");

  mgr->Close();
  EXPECT_TRUE(d->closed);
  EXPECT_TRUE(open().empty());
  s = audio::openSpotify({}, "spotify:", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), R"(audio: cannot open media: no Spotify bridge for "spotify:")");
  mgr->Close();  // idempotent
}

TEST_F(ManagerTest, AnOpenSourceKeepsItsDeviceAfterTheManagerLetGo) {
  mgr->Start(stop.get_token(), {});
  auto d = device("velmora den");
  d->attachable = true;
  auto src = audio::openSpotify({}, "spotify:", "");
  ASSERT_TRUE(src) << src.error().Text();
  // The node stops the manager before the engine that plays the source.
  mgr->Close();
  EXPECT_TRUE(d->closed);
  EXPECT_FALSE(d->destroyed);
  EXPECT_TRUE((*src)->Close());
  EXPECT_EQ(d->streamsClosedAlive.load(), 1);
  src->reset();
  EXPECT_TRUE(d->destroyed);
}

TEST_F(ManagerTest, ReconcileStartsStopsAndRestartsOnlyWhatChanged) {
  mgr->Start(stop.get_token(), {ep("a", "Kitchen"), ep("b", "Den"), ep("", "nameless")});
  EXPECT_EQ(open(), (std::map<std::string, int>{{"velmora den", 3678},
                                                {"velmora den: Kitchen", 3679},
                                                {"velmora den: Den", 3680}}));
  EXPECT_EQ(device("velmora den: Kitchen")->cfg.StateDir, "/var/lib/velmora/spotify/a");

  struct step {
    const char* what;
    std::vector<SpotifyEndpoint> list;
    std::map<std::string, int> want;
    size_t newDevices;
  } steps[] = {
      {"removing b frees its port",
       {ep("a", "Kitchen")},
       {{"velmora den", 3678}, {"velmora den: Kitchen", 3679}},
       0},
      {"c takes the freed port",
       {ep("a", "Kitchen"), ep("c", "Patio")},
       {{"velmora den", 3678}, {"velmora den: Kitchen", 3679}, {"velmora den: Patio", 3680}},
       1},
      {"new players only: no restart",
       {ep("a", "Kitchen", {kSelf}), ep("c", "Patio")},
       {{"velmora den", 3678}, {"velmora den: Kitchen", 3679}, {"velmora den: Patio", 3680}},
       0},
      {"a later duplicate wins; a new name restarts on the same port",
       {ep("a", "Kitchen"), ep("c", "Patio"), ep("a", "Galley")},
       {{"velmora den", 3678}, {"velmora den: Galley", 3679}, {"velmora den: Patio", 3680}},
       1},
      {"an empty list keeps the default device", {}, {{"velmora den", 3678}}, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const size_t before = madeCount();
    mgr->Reconcile(s.list);
    EXPECT_EQ(open(), s.want);
    EXPECT_EQ(madeCount() - before, s.newDevices);
  }
}

// Two nodes on one host, or any other listener: a port taken outside the
// manager is skipped, so the programs do not collide.
TEST_F(ManagerTest, PortsHeldByOthersOnTheHostAreSkipped) {
  {
    std::lock_guard lock(devMu);
    busyPorts = {3678, 3680};
  }
  mgr->Start(stop.get_token(), {ep("a", "Kitchen"), ep("b", "Den")});
  EXPECT_EQ(open(), (std::map<std::string, int>{{"velmora den", 3679},
                                                {"velmora den: Kitchen", 3681},
                                                {"velmora den: Den", 3682}}));
}

TEST_F(ManagerTest, RenameRestartsEveryDeviceUnderTheNewName) {
  mgr->Rename("attic");  // not started: only remembered
  EXPECT_EQ(madeCount(), 0u);
  mgr->Start(stop.get_token(), {ep("a", "Kitchen")});
  auto old = device("velmora attic: Kitchen");
  mgr->Rename("loft");
  EXPECT_TRUE(old->closed);
  EXPECT_EQ(open(),
            (std::map<std::string, int>{{"velmora loft", 3678}, {"velmora loft: Kitchen", 3679}}));
  // Callbacks of the old incarnation under the same key change nothing.
  old->cfg.OnPlay();
  EXPECT_TRUE(engine.take().empty());
  device("velmora loft: Kitchen")->cfg.OnPlay();
  EXPECT_EQ(engine.take(), (std::vector<std::string>{"play spotify:a"}));
}

TEST_F(ManagerTest, PlayArrangesTheGroupAndPlaysTheEndpoint) {
  const id::ID pb = idOf(2), other = idOf(3), ordinary = idOf(4), elsewhere = idOf(5);
  cluster.snap.Nodes = {
      {.ID = kSelf, .Following = kSelf},
      {.ID = pb, .PlaybackNode = true},
      {.ID = other, .PlaybackNode = true, .Following = kSelf},        // ours, not listed: released
      {.ID = ordinary},                                               // not a playback node
      {.ID = elsewhere, .PlaybackNode = true, .Following = idOf(9)},  // another master's
  };
  mgr->Start(stop.get_token(), {ep("k", "Kitchen", {kSelf, pb, ordinary}), ep("j", "Den", {pb})});
  device("velmora den: Kitchen")->cfg.OnPlay();
  EXPECT_EQ(engine.take(), (std::vector<std::string>{"follow " + kSelf.Short(), "play spotify:k"}));
  EXPECT_EQ(cluster.assigned,
            (std::vector<std::string>{"assign " + pb.Short() + " " + kSelf.Short(),
                                      "assign " + other.Short() + " 00000000"}));
  cluster.assigned.clear();

  // Den plays while Kitchen is active: the group stops, this node (not
  // listed, following itself) stops playing, Den's URI plays.
  device("velmora den: Den")->cfg.OnPlay();
  EXPECT_EQ(engine.take(), (std::vector<std::string>{"stop", "unfollow", "play spotify:j"}));
  // Kitchen's pause comes late: nothing.
  device("velmora den: Kitchen")->cfg.OnStop();
  device("velmora den: Kitchen")->cfg.OnMetadata();
  EXPECT_TRUE(engine.take().empty());
  // Den's own events do.
  device("velmora den: Den")->cfg.OnMetadata();
  device("velmora den: Den")->cfg.OnStop();
  EXPECT_EQ(engine.take(), (std::vector<std::string>{"refresh", "stop"}));
  device("velmora den: Den")->cfg.OnStop();
  EXPECT_TRUE(engine.take().empty());

  // The default device plays without touching the group's members.
  cluster.assigned.clear();
  device("velmora den")->cfg.OnPlay();
  EXPECT_EQ(engine.take(), (std::vector<std::string>{"play spotify:"}));
  EXPECT_TRUE(cluster.assigned.empty());
}

TEST_F(ManagerTest, DeactivatePausesOrStopsTheProgramNotTheGroup) {
  mgr->Start(stop.get_token(), {ep("k", "Kitchen")});
  auto k = device("velmora den: Kitchen");
  mgr->Deactivate(true);  // nothing active
  EXPECT_TRUE(k->commands.empty());

  k->cfg.OnPlay();
  engine.take();
  mgr->Deactivate(false);
  EXPECT_EQ(k->commands, (std::vector<std::string>{"pause"}));
  // The program's answering "paused" does not stop the new playback.
  k->cfg.OnStop();
  EXPECT_TRUE(engine.take().empty());
  mgr->Deactivate(true);  // no longer active
  EXPECT_EQ(k->commands.size(), 1u);

  k->cfg.OnPlay();
  mgr->Deactivate(true);
  EXPECT_EQ(k->commands, (std::vector<std::string>{"pause", "stop"}));
  EXPECT_EQ(engine.take(), (std::vector<std::string>{"play spotify:k"}));
}

TEST_F(ManagerTest, DevicesThatCannotBeMadeOrRunAreLeftOut) {
  failNew = {"velmora den: Kitchen"};
  failRun = {"velmora den: Den"};
  mgr->Start(stop.get_token(), {ep("k", "Kitchen"), ep("j", "Den"), ep("p", "Patio")});
  // Den (key j) took 3679 and gave it back once closed, so did Kitchen:
  // Patio gets it.
  EXPECT_EQ(open(),
            (std::map<std::string, int>{{"velmora den", 3678}, {"velmora den: Patio", 3679}}));
  EXPECT_TRUE(device("velmora den: Den")->closed);
  EXPECT_EQ(device("velmora den: Den")->cfg.APIPort, 3679);
  auto warn = logged("level=WARN");
  ASSERT_EQ(warn.size(), 2u);
  EXPECT_NE(warn[0].find(R"(msg="spotify endpoint start failed" comp=spotify-mgr endpoint=j)"
                         R"( err="spotify: start go-librespot: no such file")"),
            std::string::npos)
      << warn[0];
  EXPECT_NE(warn[1].find(R"(msg="spotify endpoint disabled" comp=spotify-mgr endpoint=k)"
                         R"( err="spotify: state dir: permission denied")"),
            std::string::npos)
      << warn[1];
  auto s = audio::openSpotify({}, "spotify:j", "");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("no Spotify bridge"), std::string::npos);
  // Its callbacks are dead; a later reconcile tries both again.
  device("velmora den: Den")->cfg.OnPlay();
  EXPECT_TRUE(engine.take().empty());
  failNew.clear();
  failRun.clear();
  mgr->Reconcile({ep("k", "Kitchen"), ep("j", "Den"), ep("p", "Patio")});
  EXPECT_EQ(open().size(), 4u);

  // An id that is no file name would put state outside dataDir/spotify.
  const size_t before = madeCount();
  mgr->Reconcile({ep("..", "Up"), ep("a/b", "Deep"), ep("k", "Kitchen")});
  EXPECT_EQ(madeCount(), before);
  EXPECT_EQ(logged("spotify: endpoint id is not a file name").size(), 2u);
}

// Fails the test without waiting forever: a deadlock leaves nothing to join.
template <class T>
void mustFinish(std::future<T>& f, const char* what) {
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s did not return\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

TEST_F(ManagerTest, CloseWhileACallbackIsInFlightDoesNotDeadlock) {
  mgr->Start(stop.get_token(), {ep("k", "Kitchen", {kSelf})});
  auto k = device("velmora den: Kitchen");
  // The device's event task: "playing", then "metadata". Like the real
  // bridge, the device's Close waits for it.
  engine.hold(true);
  std::thread events([k] {
    k->cfg.OnPlay();
    k->cfg.OnMetadata();
  });
  std::promise<void> closing;
  k->onClose = [&] {
    closing.set_value();
    events.join();
  };
  engine.waitPlays(1);  // the task sits in the engine's Play
  auto closed = std::async(std::launch::async, [&] { mgr->Close(); });
  closing.get_future().wait();
  // Released while Close waits for the task: its metadata callback must get
  // past the manager, and finds the device gone.
  engine.hold(false);
  mustFinish(closed, "Close");
  EXPECT_EQ(engine.take(), (std::vector<std::string>{"follow " + kSelf.Short(), "play spotify:k"}));
  EXPECT_TRUE(k->closed);
}

TEST_F(ManagerTest, RenameAndReconcileRacingEndConsistent) {
  mgr->Start(stop.get_token(), {ep("a", "Kitchen")});
  auto renames = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; i++)
      mgr->Rename("n");
  });
  auto reconciles = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; i++)
      mgr->Reconcile({ep("a", i % 2 ? "Kitchen" : "Galley"), ep("b", "Den")});
  });
  mustFinish(renames, "Rename");
  mustFinish(reconciles, "Reconcile");
  // One device per key, each on its own port, all under the last name.
  EXPECT_EQ(open(),
            (std::map<std::string, int>{
                {"velmora n", 3678}, {"velmora n: Kitchen", 3679}, {"velmora n: Den", 3680}}));
}

// Waits for what real processes and sockets bring about.
bool waitFor(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Real bridges running the fake Connect program: the app's "playing" makes
// the group play the device's audio, and a play on the group pauses the app
// without the answering "paused" stopping the group.
TEST(ManagerWithBridges, AppPlaysIntoTheGroupAndPlayingHereGetsItPaused) {
  testsupport::TempDir data;
  fakeEngine engine;
  fakeCluster cluster;
  std::mutex logMu;
  std::string logText;
  ManagerParams p;
  p.Bin = FAKE_CONNECT;
  p.DataDir = data.Path();
  p.NodeName = "den";
  p.engine = &engine;
  p.cluster = &cluster;
  p.Log = logging::Logger(logging::Level::Debug, [&](std::string_view l) {
    std::lock_guard lock(logMu);
    logText += l;
  });
  p.NewDevice = New;
  p.APIBase = testsupport::FreePorts(1)[0];
  Manager mgr(std::move(p));
  const std::string fakeLog = data / "fake.log";
  auto has = [](const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
  };
  auto logged = [&](const std::string& needle) {
    std::lock_guard lock(logMu);
    return has(logText, needle);
  };
  auto command = [&](const std::string& line) {
    testsupport::WriteFile(data / "fake.cmd.new", line + "\n");
    std::filesystem::rename(data / "fake.cmd.new", data / "fake.cmd");
    ASSERT_TRUE(waitFor([&] { return has(testsupport::ReadFile(fakeLog), "cmd " + line); }))
        << line;
  };

  std::stop_source stop;
  mgr.Start(stop.get_token(), {});
  ASSERT_TRUE(waitFor([&] { return has(testsupport::ReadFile(fakeLog), "ws open"); }))
      << testsupport::ReadFile(fakeLog);
  EXPECT_TRUE(has(testsupport::ReadFile(fakeLog), "arg 4=device_name=velmora den\n"));

  command("playing Song|Ann,Bob|Album||215000|1000");
  ASSERT_TRUE(waitFor([&] { return !engine.seen().empty(); }));
  EXPECT_EQ(engine.seen(), (std::vector<std::string>{"play spotify:"}));

  // What the engine opens for that URI: the program's audio at 48 kHz (its
  // pattern has right = -left) with the track and position.
  auto src = audio::Open({}, "spotify:", "");
  ASSERT_TRUE(src) << src.error().Text();
  std::vector<uint8_t> frame(audio::kFrameBytes);
  auto sample = [&](size_t i) {
    return static_cast<int16_t>(frame[2 * i] | (frame[2 * i + 1] << 8));
  };
  bool audible = false;
  for (int n = 0; n < 1000 && !audible; n++) {
    ASSERT_TRUE((*src)->ReadFrame(frame));
    audible = std::any_of(frame.begin(), frame.end(), [](uint8_t b) { return b != 0; });
  }
  ASSERT_TRUE(audible) << "no audio within 20 s";
  int worst = 0;
  for (size_t i = 0; i < audio::kFramePairs; i++)
    worst = std::max(worst, std::abs(sample(2 * i) + sample(2 * i + 1)));
  EXPECT_LE(worst, 1);
  auto meta = dynamic_cast<audio::MetadataSource*>(src->get())->Metadata();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Title, "Song");
  EXPECT_EQ(meta->Artist, "Ann");
  EXPECT_EQ(meta->DurationSec, 215);
  auto pos = dynamic_cast<audio::PositionSource*>(src->get())->Position();
  ASSERT_TRUE(pos);
  EXPECT_GE(*pos, 1.0);

  mgr.Deactivate(false);
  EXPECT_TRUE(
      waitFor([&] { return has(testsupport::ReadFile(fakeLog), "http POST /player/pause 200"); }));
  ASSERT_TRUE(waitFor([&] { return logged("spotify stop"); }));
  // One event task runs the callbacks in order: once the next "playing" has
  // played, the "paused" before it has been handled.
  command("playing Song");
  ASSERT_TRUE(waitFor([&] { return engine.seen().size() >= 2; }));
  EXPECT_EQ(engine.seen(), (std::vector<std::string>{"play spotify:", "play spotify:"}));

  EXPECT_TRUE((*src)->Close());
  const std::string log = testsupport::ReadFile(fakeLog);
  const pid_t pid = std::stoi(log.substr(log.find("start pid=") + 10));
  mgr.Close();
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the program outlived Close";
}

TEST(ConnectUnavailable, OneInfoLine) {
  std::vector<std::string> lines;
  LogConnectUnavailable(
      logging::Logger(logging::Level::Info, [&](std::string_view l) { lines.emplace_back(l); }));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(level=INFO msg="spotify connect disabled" comp=spotify-mgr)"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace velmora::spotify
