// Real mDNS stacks in network namespaces on one bridge (needs root): how
// long after a node starts another node reports it, and how many packets an
// idle node sends.
//
//   discovery [--starts=N] [--idle-seconds=S]
//
// An observer runs throughout; a second node is started N times (default 20),
// each time with a new ID, and the time from its start to the observer's
// report is taken. Then both nodes idle for S seconds (default 39, three
// browse cycles) and the packets each sends on its link are counted: when
// idle these are its mDNS queries, answers and announcements, over IPv4 and
// IPv6. The browse cycle (13 s) is the reference for the report times.
//
// Lines: discovery.<figure> <value> <unit>.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/stats.h"
#include "internal/discovery/discovery.h"
#include "internal/discovery/netns.h"

using namespace velmora;
using namespace velmora::discovery;
using timebase::kSecond;

namespace {

using benchsupport::percentile;

void line(const char* fig, double v, const char* unit) {
  std::printf("discovery.%s %.4g %s\n", fig, v, unit);
  std::fflush(stdout);
}

Config nodeConfig(bool master) {
  Config c;
  c.ID = id::New();
  c.Version = "bench";
  c.Name = master ? "observer" : "started";
  c.Master = master;
  c.Playback = !master;
  if (master) {
    c.GossipPort = 7946;
    c.HTTPPort = 8080;
    c.StreamPort = 9090;
    c.SourcePort = 9200;
  } else {
    c.ControlPort = 9300;
  }
  c.Log =
      logging::Logger(logging::Level::Warn, logging::StderrWriter()).With({"comp", "discovery"});
  return c;
}

// Creates and runs a node from a thread inside namespace i, so that its
// stack's sockets and threads live there.
std::unique_ptr<Discovery> startIn(const NetnsLAN& lan, int i, Config c) {
  std::unique_ptr<Discovery> d;
  std::thread([&] {
    if (auto st = lan.Enter(i); !st) {
      std::fprintf(stderr, "discovery: %s\n", st.error().Text().c_str());
      return;
    }
    d = std::make_unique<Discovery>(std::move(c));
    d->Run();
  }).join();
  return d;
}

// -1 when the statistics cannot be read. The caller returns from main, so
// that the namespaces are removed on the way out.
long txPackets(const NetnsLAN& lan, int i) {
  auto n = lan.TxPackets(i);
  if (!n) {
    std::fprintf(stderr, "discovery: %s\n", n.error().Text().c_str());
    return -1;
  }
  return *n;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 20;
  int idleSeconds = 39;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--starts=", 9) == 0) {
      starts = std::atoi(argv[i] + 9);
    } else if (std::strncmp(argv[i], "--idle-seconds=", 15) == 0) {
      idleSeconds = std::atoi(argv[i] + 15);
    } else {
      std::fprintf(stderr, "usage: discovery [--starts=N] [--idle-seconds=S]\n");
      return 2;
    }
  }
  if (starts < 1 || idleSeconds < 1) {
    std::fprintf(stderr, "discovery: --starts and --idle-seconds must be positive\n");
    return 2;
  }
  auto lan = NetnsLAN::Create("vmdb", 2);
  if (!lan) {
    std::fprintf(stderr, "discovery: needs network namespaces (root, iproute2): %s\n",
                 lan.error().Text().c_str());
    return 1;
  }
  auto observer = startIn(**lan, 0, nodeConfig(true));
  if (!observer) return 1;

  timebase::RealTime clock;
  std::vector<double> reportS;
  for (int n = 0; n < starts; n++) {
    Config c = nodeConfig(false);
    const id::ID want = c.ID;
    const int64_t t0 = clock.Now();
    auto node = startIn(**lan, 1, std::move(c));
    if (!node) return 1;
    timebase::Deadline bound(clock, 60 * kSecond);
    bool found = false;
    while (auto p = observer->Peers().Pop(bound.Token())) {
      if (p->ID == want) {
        found = true;
        break;
      }
    }
    if (!found) {
      std::fprintf(stderr, "discovery: start %d was not reported within 60 s\n", n);
      return 1;
    }
    reportS.push_back(static_cast<double>(clock.Now() - t0) / kSecond);
    node->Close();
  }
  const double cycleS = static_cast<double>(kQueryTimeoutNs + kRetryDelayNs) / kSecond;
  line("start_to_report_p50", percentile(reportS, 0.50), "s");
  line("start_to_report_p99", percentile(reportS, 0.99), "s");
  line("start_to_report_max", percentile(reportS, 1.0), "s");
  line("start_to_report_p50_per_cycle", percentile(reportS, 0.50) / cycleS, "ratio");

  // A fresh pair, past its start-up announcements and probes, then idle.
  auto idle = startIn(**lan, 1, nodeConfig(false));
  if (!idle) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long before[2] = {txPackets(**lan, 0), txPackets(**lan, 1)};
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const long after[2] = {txPackets(**lan, 0), txPackets(**lan, 1)};
  if (std::min({before[0], before[1], after[0], after[1]}) < 0) return 1;
  const double perMin = 60.0 / idleSeconds;
  line("idle_packets_per_min_master", (after[0] - before[0]) * perMin, "packets/min");
  line("idle_packets_per_min_playback", (after[1] - before[1]) * perMin, "packets/min");
  line("idle_packets_per_min_per_node", (after[0] - before[0] + after[1] - before[1]) * perMin / 2,
       "packets/min");
  idle->Close();
  observer->Close();
  return 0;
}
