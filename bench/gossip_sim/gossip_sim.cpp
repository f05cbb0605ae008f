// The gossip layer on the simulated network (fake clock, 1–3 ms latency):
// for N members and a datagram loss rate, how fast a broadcast reaches every
// member, how fast a stopped member is declared dead by all, whether live
// members are ever declared dead, and what the protocol costs in bytes.
//
//   gossip_sim [--quick] [--seconds=S]
//
// S (default 600) is the quiet stretch of simulated time, without
// broadcasts, over which traffic and false deaths are measured (a quarter of
// it for N = 200); --quick runs a few trials of each kind only.
//
// Lines: gossip.n<N>.loss<P>.<figure> <value> <unit>. Beside the broadcast
// rounds stands the dissemination bound of a push epidemic with fan-out f,
// log_{f+1}(n) + ln(n)/f rounds, and their ratio.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "bench/support/stats.h"
#include "internal/gossip/sim_cluster.h"

using namespace velmora;
using namespace velmora::gossip;
using timebase::kMillisecond;
using timebase::kSecond;

namespace {

using benchsupport::percentile;

struct Scenario {
  int n;
  int lossPct;
  int broadcasts;
  int kills;
  int64_t quietNs;  // steady run without broadcasts: traffic and false deaths
};

void run(const Scenario& sc, uint64_t seed) {
  SimNetwork::Options net{.LatencyNs = 1 * kMillisecond,
                          .JitterNs = 2 * kMillisecond,
                          .Loss = sc.lossPct / 100.0,
                          .Seed = seed};
  SimCluster c(sc.n, net, seed);
  const Config lan = DefaultLANConfig();
  const double gossipSec = static_cast<double>(lan.GossipIntervalNs) / kSecond;
  const std::string prefix =
      "gossip.n" + std::to_string(sc.n) + ".loss" + std::to_string(sc.lossPct);
  auto line = [&](const char* fig, double v, const char* unit) {
    std::printf("%s.%s %.4g %s\n", prefix.c_str(), fig, v, unit);
    std::fflush(stdout);
  };

  // Arrival times per broadcast id and member.
  std::map<uint64_t, std::map<int, int64_t>> arrivals;
  for (int i = 0; i < sc.n; i++) {
    c.members[i]->onMsg = [&arrivals, &c, i](std::span<const uint8_t> m) {
      if (m.size() != 8) return;
      uint64_t id;
      std::memcpy(&id, m.data(), 8);
      arrivals[id].emplace(i, c.time.Now());
    };
  }

  const int64_t t0 = c.time.Now();
  c.JoinAllThroughFirst();
  const bool converged = c.RunUntil([&] { return c.Agree(); }, 120 * kSecond, 50 * kMillisecond);
  line("converge", static_cast<double>(c.time.Now() - t0) / kSecond, converged ? "s" : "s(not)");
  const int64_t steadyFrom = c.time.Now();
  const uint64_t bytesFrom = c.net.TotalBytesSent();

  std::mt19937_64 rng(seed);
  std::map<int, int64_t> killed;  // member → when it was stopped
  auto live = [&](int i) { return !killed.contains(i); };

  // Broadcasts, one at a time from a random member.
  std::vector<double> reachSec;
  int missed2s = 0, neverAll = 0;
  for (int b = 0; b < sc.broadcasts; b++) {
    const int src = std::uniform_int_distribution<int>(0, sc.n - 1)(rng);
    const uint64_t id = (static_cast<uint64_t>(seed) << 32) | static_cast<uint64_t>(b + 1);
    std::vector<uint8_t> msg(8);
    std::memcpy(msg.data(), &id, 8);
    const int64_t sent = c.time.Now();
    c.members[src]->queue.QueueBroadcast(KeyedBroadcast("b" + std::to_string(b), msg));
    const bool all = c.RunUntil([&] { return static_cast<int>(arrivals[id].size()) == sc.n - 1; },
                                20 * kSecond, 5 * kMillisecond);
    if (!all) {
      neverAll++;
      missed2s++;
      continue;
    }
    int64_t last = 0;
    for (auto& [m, at] : arrivals[id])
      last = std::max(last, at - sent);
    reachSec.push_back(static_cast<double>(last) / kSecond);
    if (last > 2 * kSecond) missed2s++;
    c.Run(1 * kSecond);
  }
  const double p50 = percentile(reachSec, 0.5), p99 = percentile(reachSec, 0.99);
  const int f = lan.GossipNodes;
  const double bound = std::log(sc.n) / std::log(f + 1.0) + std::log(sc.n) / f;
  line("reach_p50", p50, "s");
  line("reach_p99", p99, "s");
  line("reach_rounds_p50", p50 / gossipSec, "rounds");
  line("reach_rounds_p99", p99 / gossipSec, "rounds");
  line("reach_rounds_bound", bound, "rounds");
  line("reach_rounds_p50_vs_bound", p50 / gossipSec / bound, "ratio");
  line("reach_over_2s", missed2s, "broadcasts");
  line("reach_never", neverAll, "broadcasts");
  line("broadcasts", sc.broadcasts, "count");
  uint64_t repaired = 0;
  for (auto& m : c.members)
    repaired += m->layer->GetStats().UserRepaired;
  line("reach_by_repair", static_cast<double>(repaired) / sc.broadcasts, "members_per_broadcast");

  const int64_t quietFrom = c.time.Now();
  const uint64_t quietBytesFrom = c.net.TotalBytesSent();
  c.Run(sc.quietNs);
  line("bytes_per_member_quiet",
       static_cast<double>(c.net.TotalBytesSent() - quietBytesFrom) / sc.n /
           (static_cast<double>(c.time.Now() - quietFrom) / kSecond),
       "B/s");

  // Stopped members, one at a time: until every live member holds it dead.
  std::vector<double> detectSec;
  for (int k = 0; k < sc.kills; k++) {
    int victim;
    do {
      victim = std::uniform_int_distribution<int>(1, sc.n - 1)(rng);
    } while (killed.contains(victim));
    killed[victim] = c.time.Now();
    c.net.SetDown(c.members[victim]->ep, true);
    const int64_t down = c.time.Now();
    const bool ok = c.RunUntil(
        [&] {
          for (int i = 0; i < sc.n; i++) {
            if (!live(i)) continue;
            auto s = c.StateAt(i, victim);
            if (s && (*s == NodeState::Alive || *s == NodeState::Suspect)) return false;
          }
          return true;
        },
        120 * kSecond, 50 * kMillisecond);
    if (ok) detectSec.push_back(static_cast<double>(c.time.Now() - down) / kSecond);
  }
  line("detect_p50", percentile(detectSec, 0.5), "s");
  line("detect_p99", percentile(detectSec, 0.99), "s");
  line("detect_missed", sc.kills - static_cast<int>(detectSec.size()), "members");

  // A member declared dead while it was still running, by a member that is
  // still on the network, is a false death (a stopped member, cut off, soon
  // holds everyone else dead); so is one declared dead before it was stopped
  // itself. Each member and incarnation counts once however many others hear
  // of it.
  std::set<std::pair<std::string, uint32_t>> falseDeaths;
  for (int i = 0; i < sc.n; i++) {
    for (const auto& e : c.members[i]->events) {
      if (e.kind != SimMember::Event::Leave || e.node.State != NodeState::Dead) continue;
      if (!live(i) && e.atNs >= killed[i]) continue;
      const auto it = std::find_if(c.members.begin(), c.members.end(),
                                   [&](auto& m) { return m->name == e.node.Name; });
      const int who = static_cast<int>(it - c.members.begin());
      if (live(who) || e.atNs < killed[who]) falseDeaths.insert({e.node.Name, e.node.Incarnation});
    }
  }
  const double hours = static_cast<double>(c.time.Now() - steadyFrom) / timebase::kHour;
  line("false_dead", static_cast<double>(falseDeaths.size()), "incidents");
  line("false_dead_rate", static_cast<double>(falseDeaths.size()) / (sc.n * hours),
       "per_member_hour");
  line("member_hours", sc.n * hours, "h");
  line("bytes_per_member_all",
       static_cast<double>(c.net.TotalBytesSent() - bytesFrom) / sc.n /
           (static_cast<double>(c.time.Now() - steadyFrom) / kSecond),
       "B/s");
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int64_t quietSec = 600;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) quietSec = std::atoll(argv[i] + 10);
  }
  if (quick) quietSec = std::min<int64_t>(quietSec, 60);
  for (int n : {10, 50, 200}) {
    for (int loss : {0, 5}) {
      // The big cluster costs four times as much per simulated second: it
      // gets a quarter of the quiet time and fewer trials.
      const bool big = n >= 200;
      Scenario sc{n, loss, quick ? 10 : (big ? 30 : 100), quick ? 1 : (big ? 3 : 5),
                  (big ? quietSec / 4 : quietSec) * kSecond};
      run(sc, static_cast<uint64_t>(n * 100 + loss + 1));
    }
  }
}
