// clock_sim: how close the follower's estimate gets to the master's clock.
//
// The path cases feed the real estimator with the samples of a simulated
// network path (seeded, simulated time): one-way delays of 100-500 us plus
// 50 us of jitter, an optional asymmetry, 1 % of probes held up by 20 ms, and
// master/player drift of 0, 20 or 100 ppm; and a quiet path (30-40 us, 5 us of
// jitter, nothing held up) at 50 ppm. The probe schedule is the
// follower's: a burst of 8 probes 40 ms apart, then rounds of probes each
// second whose replies go into the ring as one sample (more probes in the
// rounds that first fill the ring). The error is sampled every 20 ms (the
// playout's frame period) over 60 s; ".after10s" leaves out the first ten
// seconds. As a reference, the mean offset of all samples in the ring is
// scored on the same data. The ".long" cases run ten minutes, so that the
// rate the estimator keeps over many turns of its ring shows (".after60s").
// CLOCK_SEEDS=n runs n paths per case instead of 8. CLOCK_TRACE (set) prints
// every path's error (us) and rate error (ppm) once a second on standard
// error.
//
// The loopback figures use the real clock and real sockets: the time from
// SetMaster to the first usable conversion, the error then (the true offset
// is 0), and the cost of one MasterToLocal on a full ring.
//
// Output: one "name value unit" line per figure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/clock/payload.h"
#include "internal/clock/sample.h"
#include "internal/stream/mux.h"
#include "internal/timebase/timebase.h"

namespace {

using namespace velmora;
using timebase::kMicrosecond;
using timebase::kMillisecond;
using timebase::kSecond;

void print(const std::string& name, double value, const char* unit) {
  std::printf("%s %.3f %s\n", name.c_str(), value, unit);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

struct PathCase {
  const char* name;
  double driftPPM;  // master runs this much faster than the player
  double asymUs;    // extra one-way delay toward the master
  double seconds = 60;
  int perRound = clock::Follower::kProbesPerRound;  // probes a second, merged into one sample
  // The probes of the rounds that first fill the ring.
  int startPerRound = clock::Follower::kStartProbesPerRound;
  double warmPPM = 0;  // the drift changes by this much half-way (a crystal warming up)
  // The path: one-way delays uniform in [baseLoUs, baseHiUs], normal jitter,
  // and the share of probes held up by 20 ms.
  double baseLoUs = 100, baseHiUs = 500, jitterUs = 50, heldUp = 0.01;
};

struct PathResult {
  std::vector<double> errUs;        // |estimate - true offset|
  std::vector<double> naiveErrUs;   // |mean of ring - true offset|
  std::vector<double> steadyErrUs;  // errUs from 10 s on, once the ring is full of history
  std::vector<double> lateErrUs;    // errUs after the first minute (long cases)
  double acquireMs = 0;
};

// One run of the model. Local time is the true time; the master's clock is
// offset by 3.2 s and runs at (1 + drift).
PathResult simulate(const PathCase& c, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> base(c.baseLoUs, c.baseHiUs);
  std::normal_distribution<double> jitter(0.0, c.jitterUs);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double offset0 = 3.2e9;
  const double rate = 1.0 + c.driftPPM * 1e-6;
  const double half = c.seconds * 1e9 / 2;
  auto master = [&](double t) {
    return offset0 + t * rate + std::max(0.0, t - half) * c.warmPPM * 1e-6;
  };
  auto oneWayNs = [&](double extraUs) {
    double us = base(rng) + jitter(rng) + extraUs;
    if (unit(rng) < c.heldUp) us += 20'000.0;
    return std::max(us, 20.0) * 1e3;
  };

  struct InFlight {
    double t1, t2, t3, t4;
  };
  // A burst probe is round 0; a periodic one sent at t belongs to round
  // floor(t), which closes when the next round begins.
  auto roundOf = [](double t1) { return t1 < 1e9 ? uint64_t{0} : static_cast<uint64_t>(t1 / 1e9); };
  auto closing = [](double t) { return static_cast<uint64_t>(std::max(0.0, t / 1e9 - 1)); };
  std::vector<InFlight> exchanges;
  // The probe schedule of a follower just pointed at its master.
  std::vector<double> sendTimes;
  for (int i = 0; i < clock::Follower::kBurstProbes; i++)
    sendTimes.push_back(i * static_cast<double>(clock::Follower::kBurstGap));
  auto probesOf = [&](uint64_t round) {
    return round <= clock::Follower::kStartRounds ? c.startPerRound : c.perRound;
  };
  for (uint64_t r = 1; static_cast<double>(r) < c.seconds; r++) {
    const int n = probesOf(r);
    for (int i = 0; i < n; i++)
      sendTimes.push_back(static_cast<double>(r) * 1e9 + i * 1e9 / n);
  }
  for (double t1 : sendTimes) {
    const double arrive = t1 + oneWayNs(c.asymUs);
    const double leave = arrive + 10e3;  // the server's own time to answer
    const double back = leave + oneWayNs(0);
    exchanges.push_back({t1, master(arrive), master(leave), back});
  }
  std::sort(exchanges.begin(), exchanges.end(),
            [](const InFlight& a, const InFlight& b) { return a.t4 < b.t4; });

  PathResult r;
  clock::estimator est;
  clock::roundFilter rounds(c.perRound);
  std::deque<double> ring;  // the naive reference keeps the same 30 samples
  auto keep = [&](std::optional<clock::sample> s) {
    if (!s) return;
    est.add(*s);
    ring.push_back(static_cast<double>(s->offset));
    if (ring.size() > clock::estimator::kRing) ring.pop_front();
  };
  size_t next = 0;
  bool acquired = false;
  for (double t = 0; t < c.seconds * 1e9; t += 20e6) {
    while (next < exchanges.size() && exchanges[next].t4 <= t) {
      const auto& x = exchanges[next++];
      keep(rounds.close(closing(x.t4)));
      auto s = clock::newSample(std::llround(x.t1), std::llround(x.t2), std::llround(x.t3),
                                std::llround(x.t4));
      if (!s) continue;
      rounds.expect(probesOf(roundOf(x.t1)));
      keep(rounds.offer(roundOf(x.t1), *s));
    }
    keep(rounds.close(closing(t)));
    if (est.len() < clock::Follower::kMinSamples) continue;
    if (!acquired) {
      acquired = true;
      r.acquireMs = t / 1e6;
    }
    const double truth = master(t) - t;
    const double err =
        std::abs(static_cast<double>(est.estimate()->offsetAt(std::llround(t))) - truth) / 1e3;
    r.errUs.push_back(err);
    if (std::getenv("CLOCK_TRACE") && std::fmod(t, 1e9) < 1)
      std::fprintf(stderr, "trace %s %llu %.0f %.1f %.2f\n", c.name,
                   static_cast<unsigned long long>(seed), t / 1e9,
                   (static_cast<double>(est.estimate()->offsetAt(std::llround(t))) - truth) / 1e3,
                   est.estimate()->rate * 1e6 - c.driftPPM);
    if (t >= 10e9) r.steadyErrUs.push_back(err);
    if (t >= (c.warmPPM != 0 ? half + 60e9 : 60e9)) r.lateErrUs.push_back(err);
    double mean = 0;
    for (double o : ring)
      mean += o;
    mean /= static_cast<double>(ring.size());
    r.naiveErrUs.push_back(std::abs(mean - truth) / 1e3);
  }
  return r;
}

void pathCases() {
  // CLOCK_SEEDS runs more paths per case: a p99 over eight paths is decided
  // by the worst stretch of one or two of them.
  uint64_t seeds = 8;
  if (const char* e = std::getenv("CLOCK_SEEDS"); e && std::atoi(e) > 0)
    seeds = static_cast<uint64_t>(std::atoi(e));
  const PathCase cases[] = {
      {"drift0", 0, 0},
      {"drift20", 20, 0},
      {"drift100", 100, 0},
      {"asym100", 0, 100},
      // Ten minutes: rates kept over many turns of the ring.
      {"drift0.long", 0, 0, 600},
      {"drift100.long", 100, 0, 600},
      // One probe a second, every reply into the ring (the schedule before
      // rounds of probes).
      {"drift0.r1", 0, 0, 60, 1, 1},
      {"drift100.r1", 100, 0, 60, 1, 1},
      // The drift moves by 20 ppm half-way through ten minutes; after60s is
      // the error from a minute after the change on.
      {"warm20.long", 0, 0, 600, clock::Follower::kProbesPerRound,
       clock::Follower::kStartProbesPerRound, 20},
      // A quiet path (a wired network, or one host) between clocks 50 ppm
      // apart: what the first seconds cost.
      {"quiet50", 50, 0, 60, clock::Follower::kProbesPerRound,
       clock::Follower::kStartProbesPerRound, 0, 30, 40, 5, 0},
  };
  for (const auto& c : cases) {
    PathResult all;
    // Several seeds, so that one lucky path does not decide the figure.
    for (uint64_t seed = 1; seed <= seeds; seed++) {
      PathResult r = simulate(c, seed * 7919 + static_cast<uint64_t>(c.driftPPM));
      all.errUs.insert(all.errUs.end(), r.errUs.begin(), r.errUs.end());
      all.naiveErrUs.insert(all.naiveErrUs.end(), r.naiveErrUs.begin(), r.naiveErrUs.end());
      all.steadyErrUs.insert(all.steadyErrUs.end(), r.steadyErrUs.begin(), r.steadyErrUs.end());
      all.lateErrUs.insert(all.lateErrUs.end(), r.lateErrUs.begin(), r.lateErrUs.end());
      all.acquireMs = std::max(all.acquireMs, r.acquireMs);
    }
    const std::string n = std::string("clock.") + c.name;
    const double p50 = percentile(all.errUs, 0.5);
    const double p99 = percentile(all.errUs, 0.99);
    print(n + ".err_median", p50, "us");
    print(n + ".err_p99", p99, "us");
    print(n + ".after10s.err_p99", percentile(all.steadyErrUs, 0.99), "us");
    if (!all.lateErrUs.empty())
      print(n + ".after60s.err_p99", percentile(all.lateErrUs, 0.99), "us");
    print(n + ".mean_all.err_p99", percentile(all.naiveErrUs, 0.99), "us");
    print(n + ".err_p99_vs_mean_all", p99 / percentile(all.naiveErrUs, 0.99), "ratio");
  }
}

netx::Socket loopbackUDP() {
  netx::Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

void loopback() {
  timebase::RealTime time;
  const auto quiet = logging::Logger::Discard();
  stream::Mux masterMux(loopbackUDP(), time, quiet);
  stream::Mux playerMux(loopbackUDP(), time, quiet);
  clock::Server server(masterMux, time, quiet);
  server.Start();
  masterMux.Run();
  playerMux.Run();
  const auto master = netx::Endpoint::Loopback4(static_cast<uint16_t>(masterMux.LocalPort()));

  std::vector<double> acquireMs, errUs;
  for (int trial = 0; trial < 7; trial++) {
    clock::Follower f(playerMux, time, quiet, 3600 * kSecond);
    f.Start();
    const int64_t start = time.Now();
    f.SetMaster(master, 1);
    const int64_t giveUp = start + 5 * kSecond;
    while (!f.MasterToLocal(0) && time.Now() < giveUp)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    const int64_t at = time.Now();
    if (!f.MasterToLocal(0)) {
      std::fprintf(stderr, "clock_sim: no sync on loopback within 5 s\n");
      continue;
    }
    acquireMs.push_back(static_cast<double>(at - start) / 1e6);
    errUs.push_back(std::abs(static_cast<double>(f.Stats().OffsetNs)) / 1e3);
    (void)f.Close();
  }
  const double acquire = percentile(acquireMs, 0.5);
  print("clock.loopback.sync_acquire", acquire, "ms");
  // The fifth probe of the burst leaves 160 ms after SetMaster.
  print("clock.loopback.sync_acquire_vs_schedule",
        acquire / (4.0 * static_cast<double>(clock::Follower::kBurstGap) / 1e6), "ratio");
  print("clock.loopback.err_median", percentile(errUs, 0.5), "us");
  print("clock.loopback.err_max", percentile(errUs, 1.0), "us");
}

// Answers every probe at once, so that a follower fills its ring quickly
// without a network.
class EchoConn final : public stream::PacketConn {
 public:
  explicit EchoConn(timebase::TimeSource& time) : time_(time) {}
  void Register(uint8_t type, stream::Handler h) override {
    if (type == stream::TypeClockReply) reply_ = std::move(h);
  }
  errs::Result<size_t> WriteTo(std::span<const uint8_t> msg, const netx::Endpoint& to) override {
    auto p = clock::decodePacket(msg);
    if (p && reply_) {
      p->Type = stream::TypeClockReply;
      p->T2 = p->T1 + 1000 + static_cast<int64_t>(p->Seq % 7) * 100;
      p->T3 = p->T2 + 5000;
      auto b = clock::encodePacket(*p);
      reply_(b, to, time_.Now());
    }
    return msg.size();
  }

 private:
  timebase::TimeSource& time_;
  stream::Handler reply_;
};

// Keeps the measured loops from being optimised away.
volatile int64_t gSink;

void conversionCost() {
  timebase::RealTime time;
  EchoConn conn(time);
  clock::Follower f(conn, time, logging::Logger::Discard(), kMillisecond);
  f.Start();
  f.SetMaster(netx::Endpoint::Loopback4(9), 1);
  while (f.Stats().Samples < clock::estimator::kRing)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (void)f.Close();  // stops the probes; the estimate stays

  constexpr int kCalls = 2'000'000;
  auto measure = [](auto&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    int64_t sink = 0;
    for (int i = 0; i < kCalls; i++)
      sink += fn(i);
    const auto t1 = std::chrono::steady_clock::now();
    gSink = sink;
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kCalls;
  };
  const double cost = measure([&](int i) { return *f.MasterToLocal(i * 20 * kMillisecond); });
  const double mono = measure([](int) { return timebase::MonoNow(); });
  print("clock.master_to_local.cost", cost, "ns");
  print("clock.mono_now.cost", mono, "ns");
  print("clock.master_to_local.cost_vs_mono_now", cost / mono, "ratio");
}

}  // namespace

int main() {
  pathCases();
  loopback();
  conversionCost();
  return 0;
}
