// Load on the API server over loopback:
//   api.<target>.rps       requests per second, 16 keep-alive clients
//   api.<target>.p50_us    median request latency
//   api.<target>.p99_us
//   api.<target>.ratio     rps against the bare Beast server of the same run
// for GET /api/status, GET /api/cluster (a 100-node snapshot), GET
// /api/<other node>/status (forwarded to a second server: api.forwarded.*,
// its ratio against the status served directly) and the bare server's fixed
// answer; then the WebSocket fan-out:
//   api.ws_fanout.p50_ms / p99_ms   time from the end of the 250 ms
//                                   coalescing window until each of 100
//                                   clients has the changed snapshot
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/api_load/bare.h"
#include "internal/api/api.h"
#include "internal/api/fakes_test.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 16;
constexpr auto kRunFor = std::chrono::seconds(3);
int kWSClients = 100;  // API_LOAD_WS_CLIENTS overrides, for a look at the scaling
constexpr int kWSRounds = 10;

id::ID idOf(int i) {
  id::ID x;
  for (int b = 0; b < 4; b++)
    x.bytes[b] = static_cast<uint8_t>(i >> (8 * (3 - b)));
  x.bytes[15] = 9;
  return x;
}

cluster::Snapshot snapshotOf(int n, const std::string& tag) {
  cluster::Snapshot s;
  for (int i = 0; i < n; i++) {
    cluster::NodeView v;
    v.ID = idOf(i);
    v.Name = "Room " + std::to_string(i) + tag;
    v.Volume = 0.5;
    v.Addrs = {"192.168.1." + std::to_string(i % 250), "fd00::" + std::to_string(i)};
    v.HTTPPort = 8080;
    v.Capabilities = {true, {"pcm", "opus"}, {"alsa", "file"}, {"file", "http"}, {"mp3", "flac"}};
    v.Alive = true;
    v.AppVersion = "v0.31.1";
    if (i % 4 == 3) v.Following = idOf(i - 3);
    s.Nodes.push_back(v);
  }
  for (int i = 0; i < n; i += 4) {
    cluster::GroupView g;
    g.ID = g.Master = idOf(i);
    g.Name = "Group " + std::to_string(i);
    g.Members = {idOf(i), idOf(i + 3 < n ? i + 3 : i)};
    g.Playback.State = "playing";
    g.Playback.URI = "file:album/track.flac";
    g.Settings = {"opus", "udp", 300};
    s.Groups.push_back(g);
  }
  return s;
}

struct LoadResult {
  double rps = 0;
  double p50us = 0, p99us = 0;
};

LoadResult load(int port, const std::string& path) {
  std::vector<std::vector<double>> lat(kClients);
  std::atomic<int64_t> total{0};
  std::atomic<bool> failed{false};
  auto until = Clock::now() + kRunFor;
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int c = 0; c < kClients; c++) {
    ts.emplace_back([&, c] {
      api::testing::Conn conn(port);
      std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      while (Clock::now() < until) {
        auto s = Clock::now();
        if (!conn.send(req) || conn.readResponse().status != 200) {
          failed = true;
          return;
        }
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        total++;
      }
    });
  }
  for (auto& t : ts)
    t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) std::fprintf(stderr, "api_load: a request to %s failed\n", path.c_str());
  std::vector<double> all;
  for (auto& l : lat)
    all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  LoadResult r;
  r.rps = static_cast<double>(total) / secs;
  if (!all.empty()) {
    r.p50us = all[all.size() / 2];
    r.p99us = all[all.size() * 99 / 100];
  }
  return r;
}

void print(const std::string& name, const LoadResult& r, double bareRPS) {
  std::printf("api.%s.rps %.0f req/s\n", name.c_str(), r.rps);
  std::printf("api.%s.p50_us %.0f us\n", name.c_str(), r.p50us);
  std::printf("api.%s.p99_us %.0f us\n", name.c_str(), r.p99us);
  if (bareRPS > 0) std::printf("api.%s.ratio %.2f x\n", name.c_str(), r.rps / bareRPS);
}

// A server with a fake cluster of 100 nodes, serving until it goes.
struct BenchNode {
  api::testing::FakeCluster cluster;
  int port = 0;
  std::unique_ptr<api::Server> server;
  std::thread serving;

  explicit BenchNode(int i) {
    cluster.self = idOf(i);
    cluster.setSnapshot(snapshotOf(100, ""));
    api::Config cfg;
    cfg.cluster = &cluster;
    cfg.Listener = api::testing::loopbackListener(port);
    cfg.Log = logging::Logger::Discard();
    cfg.Ports = {port, 9090, 9200, 7946};
    server = std::make_unique<api::Server>(std::move(cfg));
    serving = std::thread([this] { (void)server->Start(); });
  }
  ~BenchNode() {
    timebase::RealTime rt;
    timebase::Deadline d(rt, 5 * timebase::kSecond);
    (void)server->Shutdown(d.Token());
    serving.join();
  }
};

}  // namespace

int main() {
  if (const char* n = std::getenv("API_LOAD_WS_CLIENTS")) kWSClients = std::max(1, std::atoi(n));
  const bool wsOnly = std::getenv("API_LOAD_WS_ONLY") != nullptr;
  // Node 0, measured, and node 1, which requests for it are forwarded to.
  BenchNode node(0), other(1);
  api::testing::FakeCluster& cl = node.cluster;
  int port = node.port;
  {
    cluster::Snapshot s = snapshotOf(100, "");
    s.Nodes[1].HTTPPort = other.port;
    cl.setSnapshot(s);
    cl.candidates[idOf(1)] = {"127.0.0.1"};
  }

  if (!wsOnly) {
    LoadResult bare;
    {
      bench::BareServer b;
      bare = load(b.port(), "/");
    }
    LoadResult status = load(port, "/api/status");
    LoadResult clusterRes = load(port, "/api/cluster");
    LoadResult forwarded = load(port, "/api/" + idOf(1).String() + "/status");
    print("bare", bare, 0);
    print("status", status, bare.rps);
    print("cluster", clusterRes, bare.rps);
    print("forwarded", forwarded, status.rps);
  }

  // Fan-out: every client reads on its own thread; a round changes the
  // snapshot and notes when each client holds the new one.
  std::vector<std::unique_ptr<api::testing::WSClient>> clients;
  for (int i = 0; i < kWSClients; i++) {
    clients.push_back(std::make_unique<api::testing::WSClient>(port));
    if (clients.back()->status() != 101 || !clients.back()->readText()) {
      std::fprintf(stderr, "api_load: websocket client %d failed\n", i);
      return 1;
    }
  }
  std::vector<double> fan;
  for (int round = 0; round < kWSRounds; round++) {
    std::string tag = " r" + std::to_string(round);
    std::string want = "\"name\":\"Room 0" + tag + "\"";
    std::vector<Clock::time_point> got(kWSClients);
    std::vector<std::thread> readers;
    auto changed = Clock::now();
    for (int i = 0; i < kWSClients; i++) {
      readers.emplace_back([&, i] {
        while (auto m = clients[i]->readText()) {
          if (m->find(want) != std::string::npos) {
            got[i] = Clock::now();
            return;
          }
        }
      });
    }
    changed = Clock::now();
    cl.setSnapshot(snapshotOf(100, tag));
    cl.change();
    for (auto& t : readers)
      t.join();
    for (auto t : got) {
      double ms = std::chrono::duration<double, std::milli>(t - changed).count() - 250.0;
      fan.push_back(ms);
    }
  }
  std::sort(fan.begin(), fan.end());
  std::printf("api.ws_fanout.p50_ms %.2f ms\n", fan[fan.size() / 2]);
  std::printf("api.ws_fanout.p99_ms %.2f ms\n", fan[fan.size() * 99 / 100]);

  clients.clear();
  return 0;
}
