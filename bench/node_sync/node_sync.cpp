// One combined master and N combined followers as real velmora processes on
// loopback. Each follower plays through "exec:aplay", and the aplay found
// first on PATH is a virtual sound card (bench/e2e_sync's stand-in tool): it
// consumes 48 kHz stereo at its own crystal rate and logs the monotonic time
// of every click (the centre of its energy). A click train is played through the HTTP
// API; printed per case (node.n<N>.<codec>.*): the time from the play
// request's answer to the first click (max over rooms), the skew between
// the rooms after the settling time, the time until the skew stays under
// 100 µs, and the CPU and peak memory of a follower and of the master.
//
//   node_sync [FILTER]   (NODE_SECONDS: audio per case, default 30;
//                         NODE_SETTLE: seconds before skews count, default 10)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/netx/netx.h"
#include "internal/proc/proc.h"
#include "tests/support/http.h"

namespace {

using namespace velmora;
using namespace std::chrono_literals;

int64_t steadyNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Ports free right now, below the kernel's ephemeral range.
int nextPort = 12000 + (::getpid() % 1000) * 10;
int freePort() {
  for (;;) {
    auto b = netx::BindTCPUDP("127.0.0.1", nextPort, 64);
    if (b) {
      nextPort = b->port + 3;  // +1 stays free for a combined node's player
      return b->port;
    }
    nextPort = 12000;
  }
}

using answer = testsupport::HTTPAnswer;
answer httpDo(int port, const std::string& method, const std::string& path,
              const std::string& body = "") {
  return testsupport::HTTPDo(port, method, path, body);
}

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct node {
  std::unique_ptr<proc::Child> child;
  std::string log;
  int http = 0, gossip = 0;
  std::string id;

  double cpuSeconds() const {
    std::istringstream in(readFile("/proc/" + std::to_string(child->Pid()) + "/stat"));
    std::string f;
    std::vector<std::string> fields;
    while (in >> f)
      fields.push_back(f);
    if (fields.size() < 15) return 0;
    return (std::atof(fields[13].c_str()) + std::atof(fields[14].c_str())) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  double peakMiB() const {
    const std::string s = readFile("/proc/" + std::to_string(child->Pid()) + "/status");
    const auto at = s.find("VmHWM:");
    return at == std::string::npos ? 0 : std::atof(s.c_str() + at + 6) / 1024.0;
  }
};

// Starts velmora with its standard error in a log file.
node startNode(const std::string& dir, const std::string& name,
               const std::vector<std::string>& extra, const std::vector<std::string>& env) {
  node n;
  n.http = freePort();
  const int stream = freePort(), source = freePort(), control = freePort();
  n.gossip = freePort();
  n.log = dir + "/" + name + ".log";
  std::vector<std::string> args = {"-c",
                                   "exec \"$0\" \"$@\" 2>\"$VELMORA_BENCH_LOG\"",
                                   VELMORA_BINARY,
                                   "--data=" + dir + "/" + name,
                                   "--name=" + name,
                                   "--no-mdns",
                                   "--media-index=false",
                                   "--http-port=" + std::to_string(n.http),
                                   "--stream-port=" + std::to_string(stream),
                                   "--source-port=" + std::to_string(source),
                                   "--control-port=" + std::to_string(control),
                                   "--gossip-port=" + std::to_string(n.gossip)};
  args.insert(args.end(), extra.begin(), extra.end());
  // NODE_ARGS: more arguments for every node, split at spaces (e.g. "-v").
  if (const char* more = std::getenv("NODE_ARGS")) {
    std::istringstream words(more);
    for (std::string w; words >> w;)
      args.push_back(w);
  }
  proc::Options o;
  o.path = "/bin/sh";
  o.args = args;
  o.env = env;
  o.env->push_back("VELMORA_BENCH_LOG=" + n.log);
  auto c = proc::Child::Start(o);
  if (!c) {
    std::fprintf(stderr, "node_sync: %s\n", c.error().Text().c_str());
    std::exit(1);
  }
  n.child = std::move(*c);
  if (!eventually([&] { return readFile(n.log).find("msg=ready") != std::string::npos; })) {
    std::fprintf(stderr, "node_sync: %s never became ready:\n%s\n", name.c_str(),
                 readFile(n.log).c_str());
    std::exit(1);
  }
  const std::string l = readFile(n.log);
  const auto at = l.find(" id=", l.find("msg=ready"));
  n.id = l.substr(at + 4, 32);
  return n;
}

std::vector<int64_t> readClicks(const std::string& path) {
  std::vector<int64_t> out;
  std::ifstream in(path);
  for (long long t; in >> t;)
    out.push_back(t);
  return out;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1,
                    static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

void runCase(int n, const std::string& codec, int seconds, int settle) {
  char tmpl[] = "/tmp/node_sync-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  if (const char* tee = std::getenv("NODE_TEE")) {
    std::ofstream(dir + "/aplay") << "#!/bin/sh\ntee -a " << tee << " | " << VIRTUAL_APLAY
                                  << " \"$@\"\n";
    ::chmod((dir + "/aplay").c_str(), 0755);
  } else {
    ::symlink(VIRTUAL_APLAY, (dir + "/aplay").c_str());
  }
  std::vector<std::string> baseEnv;
  for (const auto& e : proc::Environ()) {
    if (!e.starts_with("PATH=") && !e.starts_with("VELMORA_") && !e.starts_with("E2E_"))
      baseEnv.push_back(e);
  }
  const char* path = std::getenv("PATH");
  baseEnv.push_back("PATH=" + dir + ":" + (path ? path : "/usr/bin:/bin"));

  node master = startNode(dir, "master", {"--output=null"}, baseEnv);
  std::vector<node> rooms;
  std::vector<std::string> logs;
  for (int i = 0; i < n; i++) {
    // Crystals spread over ±100 ppm.
    const double ppm = n == 1 ? 0 : -100 + 200.0 * i / (n - 1);
    logs.push_back(dir + "/clicks-" + std::to_string(i));
    auto env = baseEnv;
    env.push_back("E2E_TOOL_PPM=" + std::to_string(ppm));
    env.push_back("E2E_TOOL_CLICKS=" + logs.back());
    rooms.push_back(startNode(
        dir, "room" + std::to_string(i),
        {"--output=exec:aplay", "--join=127.0.0.1:" + std::to_string(master.gossip)}, env));
  }
  for (auto& r : rooms) {
    eventually([&] {
      return httpDo(r.http, "POST", "/api/follow", "{\"target\":\"" + master.id + "\"}").status ==
             204;
    });
  }
  httpDo(master.http, "POST", "/api/group/settings",
         "{\"codec\":\"" + codec + "\",\"transport\":\"udp\",\"bufferMs\":300}");
  // Every room in the master's group before the play request.
  eventually([&] {
    const std::string cl = httpDo(master.http, "GET", "/api/cluster").body;
    const auto members = cl.find("\"members\"");
    if (members == std::string::npos) return false;
    for (const auto& r : rooms) {
      if (cl.find(r.id, members) == std::string::npos) return false;
    }
    return true;
  });

  const double cpuM0 = master.cpuSeconds();
  std::vector<double> cpuR0;
  for (auto& r : rooms)
    cpuR0.push_back(r.cpuSeconds());
  const auto played =
      httpDo(master.http, "POST", "/api/play", "{\"uri\":\"calib:click?hz=2&level=0.5\"}");
  const int64_t answered = steadyNow();
  if (played.status != 204) {
    std::fprintf(stderr, "node_sync: play answered %d %s\n", played.status, played.body.c_str());
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpuM = master.cpuSeconds() - cpuM0;
  double cpuR = 0, rssR = 0;
  for (size_t i = 0; i < rooms.size(); i++) {
    cpuR = std::max(cpuR, rooms[i].cpuSeconds() - cpuR0[i]);
    rssR = std::max(rssR, rooms[i].peakMiB());
  }
  const double rssM = master.peakMiB();
  // Read before the stop: a tool started again afterwards begins its log anew.
  std::vector<std::vector<int64_t>> clicks;
  for (const auto& l : logs)
    clicks.push_back(readClicks(l));
  httpDo(master.http, "POST", "/api/stop");
  for (auto& r : rooms)
    r.child->Kill(SIGTERM);
  master.child->Kill(SIGTERM);
  for (auto& r : rooms)
    r.child->Wait();
  master.child->Wait();

  double firstAudio = 0;
  for (const auto& c : clicks)
    firstAudio =
        std::max(firstAudio, c.empty() ? NAN : static_cast<double>(c.front() - answered) / 1e6);
  // Clicks are 500 ms apart: each of room 0's is matched with the nearest of
  // every other room.
  std::vector<std::pair<int64_t, double>> timeline;
  for (int64_t t : clicks.empty() ? std::vector<int64_t>{} : clicks[0]) {
    int64_t lo = t, hi = t;
    bool all = true;
    for (size_t i = 1; i < clicks.size() && all; i++) {
      auto it = std::min_element(clicks[i].begin(), clicks[i].end(), [&](int64_t a, int64_t b) {
        return std::llabs(a - t) < std::llabs(b - t);
      });
      all = it != clicks[i].end() && std::llabs(*it - t) < 200'000'000;
      if (all) {
        lo = std::min(lo, *it);
        hi = std::max(hi, *it);
      }
    }
    if (all) timeline.push_back({t, static_cast<double>(hi - lo) / 1e3});
  }
  std::vector<double> skews;
  for (const auto& [t, s] : timeline) {
    if (t - answered >= static_cast<int64_t>(settle) * 1'000'000'000) skews.push_back(s);
  }
  // From the first click heard everywhere until the skew stays under 100 µs.
  double converge = NAN;
  if (!timeline.empty()) {
    converge = 0;
    for (const auto& [t, s] : timeline) {
      if (s >= 100) converge = static_cast<double>(t - timeline.front().first) / 1e9;
    }
  }
  const double minutes = seconds / 60.0;
  const std::string name = "node.n" + std::to_string(n) + "." + codec;
  std::printf("%s.first_audio %.1f ms\n", name.c_str(), firstAudio);
  std::printf("%s.skew_p50 %.1f us\n", name.c_str(), percentile(skews, 0.5));
  std::printf("%s.skew_p99 %.1f us\n", name.c_str(), percentile(skews, 0.99));
  std::printf("%s.skew_max %.1f us\n", name.c_str(), percentile(skews, 1.0));
  std::printf("%s.clicks_compared %zu count\n", name.c_str(), skews.size());
  std::printf("%s.converge_100us %.1f s\n", name.c_str(), converge);
  std::printf("%s.cpu_follower %.3f s_per_min\n", name.c_str(), cpuR / minutes);
  std::printf("%s.rss_follower %.1f MiB\n", name.c_str(), rssR);
  std::printf("%s.cpu_master %.3f s_per_min\n", name.c_str(), cpuM / minutes);
  std::printf("%s.rss_master %.1f MiB\n", name.c_str(), rssM);
  std::fflush(stdout);
  if (std::getenv("NODE_KEEP") == nullptr) std::system(("rm -rf " + dir).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string filter = argc > 1 ? argv[1] : "";
  const int seconds = std::getenv("NODE_SECONDS") ? std::atoi(std::getenv("NODE_SECONDS")) : 30;
  const int settle = std::getenv("NODE_SETTLE") ? std::atoi(std::getenv("NODE_SETTLE")) : 10;
  for (int n : {2, 8}) {
    for (const char* codec : {"pcm", "opus"}) {
      const std::string name = "node.n" + std::to_string(n) + "." + codec;
      if (name.find(filter) == std::string::npos) continue;
      runCase(n, codec, seconds, settle);
    }
  }
  return 0;
}
