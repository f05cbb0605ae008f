// Starts one master and N players as separate processes on loopback, plays a
// click train, optionally through a relay that drops a share of the audio
// datagrams, and measures how close the players' virtual sound cards play
// each click. Prints `name value unit` lines:
//   e2e.n<N>.<codec>.loss<P>.first_audio     ms from session start to the first click (max)
//   ….first_click_missed                       players whose first click came a period late
//   ….skew_p50 / skew_p99 / skew_max           us between players' click times after settling
//   ….clicks_compared / clicks_after_loss      clicks measured; clicks left out because a
//                                              player never received their frame or the one
//                                              before it
//   ….repaired / lost / card_underruns / late_frames   frames, summed over players
//   ….cpu_player / rss_player / cpu_master / rss_master   CPU s per minute of audio, MiB
//
//   e2e_sync [FILTER]   E2E_SECONDS (default 30) sets the length of each run,
//                       E2E_SETTLE (default 10) the seconds left out of the skew,
//                       E2E_LOG (a level) sets the nodes' log level,
//                       E2E_COALESCE_MS the players' stream socket
//                       coalescing interval (0: a read per datagram),
//                       E2E_TRACE (set) prints each compared click's offsets of
//                       players 1.. against player 0 (us) on standard error.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/e2e_sync/relay.h"
#include "bench/e2e_sync/vcard.h"
#include "internal/netx/netx.h"
#include "internal/proc/proc.h"

namespace {

using namespace velmora;

std::vector<int64_t> readClicks(const std::string& path) {
  std::vector<int64_t> out;
  std::ifstream in(path);
  long long v;
  while (in >> v)
    out.push_back(v);
  return out;
}

struct Case {
  int players;
  std::string codec;
  int lossPct;
  int clockPPM = 0;   // players' own clocks spread over ±clockPPM against the master's
  bool tool = false;  // output through the tool backend and the stand-in tool
  std::string name() const {
    std::string n =
        "e2e.n" + std::to_string(players) + "." + codec + ".loss" + std::to_string(lossPct);
    if (clockPPM > 0) n += ".clk" + std::to_string(clockPPM);
    if (tool) n += ".tool";
    return n;
  }
};

// The first time (since t0) after which every skew stays below limitUs; the
// end of the run when the last one does not.
double convergeMs(const std::vector<std::pair<int64_t, double>>& skews, double limitUs,
                  int64_t t0) {
  int64_t lastBad = t0;
  for (const auto& [t, us] : skews)
    if (us >= limitUs) lastBad = t;
  if (!skews.empty() && lastBad == skews.back().first) return INFINITY;
  return static_cast<double>(lastBad - t0) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

void run(const Case& c, int seconds, int64_t settleNs) {
  const std::string tmp = "/tmp/velmora-e2e-" + std::to_string(::getpid());
  std::system(("mkdir -p " + tmp).c_str());
  proc::Options mo;
  mo.path = E2E_NODE;
  mo.args = {"master",
             "--uri",
             "calib:click?hz=2&level=0.5",
             "--codec",
             c.codec,
             "--wait-clients",
             std::to_string(c.players),
             "--seconds",
             std::to_string(seconds)};
  mo.out = proc::Stream::Pipe;
  mo.err = proc::Stream::Inherit;
  auto m = proc::Child::Start(mo);
  if (!m) {
    std::fprintf(stderr, "e2e_sync: %s\n", m.error().Text().c_str());
    return;
  }
  // The master binds ports of the system's choosing and says which.
  auto ports = e2e::ReadKVLines((*m)->StdoutFd(), 2);
  if (ports["stream_port"] <= 0 || ports["source_port"] <= 0) {
    std::fprintf(stderr, "e2e_sync: the master did not say its ports\n");
    return;
  }
  const int streamPort = static_cast<int>(ports["stream_port"]);
  const netx::Endpoint master =
      netx::Endpoint::Loopback4(static_cast<uint16_t>(ports["source_port"]));

  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> uni(0, 1);
  std::unique_ptr<e2e::Relay> relay;
  if (c.lossPct > 0) {
    relay = std::make_unique<e2e::Relay>(
        master, c.players, [&](uint8_t, uint64_t) { return uni(rng) * 100 < c.lossPct; });
  }
  std::vector<std::unique_ptr<proc::Child>> players;
  std::vector<std::string> logs;
  // The stand-in answers to the tool backend's "aplay" on PATH.
  std::optional<std::vector<std::string>> env;
  if (c.tool) {
    std::system(("ln -sf " + std::string(E2E_TOOL) + " " + tmp + "/aplay").c_str());
    env = proc::Environ();
    bool set = false;
    for (auto& e : *env) {
      if (e.rfind("PATH=", 0) == 0) {
        e = "PATH=" + tmp + ":" + e.substr(5);
        set = true;
      }
    }
    if (!set) env->push_back("PATH=" + tmp);
  }
  for (int i = 0; i < c.players; i++) {
    // Crystals spread over ±100 ppm.
    const double ppm = c.players == 1 ? 0 : -100 + 200.0 * i / (c.players - 1);
    // Player clocks alternate fast and slow, independent of the crystals.
    const double clockPPM = (i % 2 == 0 ? 1 : -1) * c.clockPPM * (1 - 0.5 * (i / 2 % 2));
    const netx::Endpoint src = relay ? relay->Front(i) : master;
    logs.push_back(tmp + "/clicks-" + std::to_string(i));
    proc::Options po;
    po.path = E2E_NODE;
    po.args = {"player",
               "--clock",
               "127.0.0.1:" + std::to_string(streamPort),
               "--source",
               src.String(),
               "--ppm",
               std::to_string(ppm),
               "--click-log",
               logs.back(),
               "--lost-log",
               tmp + "/lost-" + std::to_string(i),
               "--seconds",
               std::to_string(seconds + 3),
               "--clock-ppm",
               std::to_string(clockPPM),
               "--output",
               c.tool ? "tool" : "card"};
    po.env = env;
    po.out = proc::Stream::Pipe;
    po.err = proc::Stream::Inherit;
    auto p = proc::Child::Start(po);
    if (!p) {
      std::fprintf(stderr, "e2e_sync: %s\n", p.error().Text().c_str());
      return;
    }
    players.push_back(std::move(*p));
  }
  const int64_t started = e2e::SteadyNow();
  auto mkv = e2e::ReadKV((*m)->StdoutFd());
  (*m)->Wait();
  std::vector<std::map<std::string, double>> pkv;
  for (auto& p : players) {
    pkv.push_back(e2e::ReadKV(p->StdoutFd()));
    p->Wait();
  }

  // Clicks are matched by time to those of player 0 (clicks are 500 ms apart).
  std::vector<std::vector<int64_t>> clicks;
  for (const auto& l : logs)
    clicks.push_back(readClicks(l));
  double firstAudio = 0;
  int64_t earliest = INT64_MAX;
  for (const auto& cl : clicks) {
    if (!cl.empty()) {
      firstAudio = std::max(firstAudio, static_cast<double>(cl.front() - started) / 1e6);
      earliest = std::min(earliest, cl.front());
    }
  }
  // Players whose first click came a click period or more after the
  // earliest player's: they started playing after that click's onset was
  // due (or skipped it while priming), so first_audio counts the next one.
  int missedFirst = 0;
  for (size_t i = 0; i < clicks.size(); i++) {
    const auto& cl = clicks[i];
    if (cl.empty() || cl.front() - earliest >= 250'000'000) missedFirst++;
    if (std::getenv("E2E_TRACE") && !cl.empty()) {
      std::fprintf(stderr, "first_click player %zu at %.1f ms, late frames %.0f\n", i,
                   static_cast<double>(cl.front() - started) / 1e6,
                   i < pkv.size() && pkv[i].count("late") ? pkv[i].at("late") : -1);
    }
  }
  // The deadlines of the frames each player never received. A click whose
  // frame, or the one before it, a player lost is no measure of sync (the
  // window below says that because clicks start on frame boundaries: 2 Hz
  // is 25 frames): PCM
  // plays silence there (the click is missing and not matched), Opus
  // conceals the gap, and the click it then decodes starts milliseconds
  // off. Such clicks are left out and counted.
  std::vector<int64_t> lostAt;
  for (int i = 0; i < c.players; i++) {
    auto l = readClicks(tmp + "/lost-" + std::to_string(i));
    lostAt.insert(lostAt.end(), l.begin(), l.end());
  }
  auto nearLoss = [&](int64_t t) {
    return std::ranges::any_of(
        lostAt, [t](int64_t d) { return d >= t - 30'000'000 && d <= t + 10'000'000; });
  };
  int excluded = 0;
  std::vector<double> skews;
  std::vector<std::pair<int64_t, double>> timeline;  // every click's skew
  if (!clicks.empty()) {
    for (int64_t t : clicks[0]) {
      if (nearLoss(t)) {
        if (t - started >= settleNs) excluded++;
        continue;
      }
      int64_t lo = t, hi = t;
      bool all = true;
      for (size_t i = 1; i < clicks.size(); i++) {
        auto it = std::min_element(clicks[i].begin(), clicks[i].end(), [&](int64_t a, int64_t b) {
          return std::llabs(a - t) < std::llabs(b - t);
        });
        if (it == clicks[i].end() || std::llabs(*it - t) > 200'000'000) {
          all = false;
          break;
        }
        lo = std::min(lo, *it);
        hi = std::max(hi, *it);
      }
      if (!all) continue;
      if (std::getenv("E2E_TRACE")) {
        std::fprintf(stderr, "trace %.2f", static_cast<double>(t - started) / 1e9);
        for (size_t i = 1; i < clicks.size(); i++) {
          auto it = std::min_element(clicks[i].begin(), clicks[i].end(), [&](int64_t a, int64_t b) {
            return std::llabs(a - t) < std::llabs(b - t);
          });
          std::fprintf(stderr, " %.0f", static_cast<double>(*it - t) / 1e3);
        }
        std::fprintf(stderr, "\n");
      }
      timeline.push_back({t, static_cast<double>(hi - lo) / 1e3});
      if (t - started >= settleNs) skews.push_back(static_cast<double>(hi - lo) / 1e3);
    }
  }
  double repaired = 0, lost = 0, cpuP = 0, rssP = 0, underruns = 0, late = 0;
  for (const auto& kv : pkv) {
    late += kv.count("late") ? kv.at("late") : 0;
    repaired += kv.count("recovered") ? kv.at("recovered") : 0;
    lost += kv.count("lost") ? kv.at("lost") : 0;
    underruns += kv.count("underruns") ? kv.at("underruns") : 0;
    cpuP = std::max(cpuP, kv.count("cpu_s") ? kv.at("cpu_s") : 0);
    rssP = std::max(rssP, kv.count("rss_mib") ? kv.at("rss_mib") : 0);
  }
  const double minutes = std::max(1e-9, (mkv.count("audio_s") ? mkv.at("audio_s") : seconds) / 60);
  const std::string n = c.name();
  std::printf("%s.first_audio %.1f ms\n", n.c_str(), firstAudio);
  std::printf("%s.first_click_missed %d players\n", n.c_str(), missedFirst);
  std::printf("%s.skew_p50 %.1f us\n", n.c_str(), percentile(skews, 0.5));
  std::printf("%s.skew_p99 %.1f us\n", n.c_str(), percentile(skews, 0.99));
  std::printf("%s.skew_max %.1f us\n", n.c_str(), percentile(skews, 1.0));
  std::printf("%s.clicks_compared %zu count\n", n.c_str(), skews.size());
  std::printf("%s.clicks_after_loss %d count\n", n.c_str(), excluded);
  // From the first click heard everywhere.
  const int64_t t0 = timeline.empty() ? started : timeline.front().first;
  std::printf("%s.converge_1ms %.1f ms\n", n.c_str(), convergeMs(timeline, 1000, t0));
  std::printf("%s.converge_100us %.1f ms\n", n.c_str(), convergeMs(timeline, 100, t0));
  std::printf("%s.repaired %.0f frames\n", n.c_str(), repaired);
  std::printf("%s.lost %.0f frames\n", n.c_str(), lost);
  std::printf("%s.card_underruns %.0f count\n", n.c_str(), underruns);
  std::printf("%s.late_frames %.0f frames\n", n.c_str(), late);
  std::printf("%s.cpu_player %.3f s_per_min\n", n.c_str(), cpuP / minutes);
  std::printf("%s.rss_player %.1f MiB\n", n.c_str(), rssP);
  std::printf("%s.cpu_master %.3f s_per_min\n", n.c_str(),
              (mkv.count("cpu_s") ? mkv.at("cpu_s") : 0) / minutes);
  std::printf("%s.rss_master %.1f MiB\n", n.c_str(), mkv.count("rss_mib") ? mkv.at("rss_mib") : 0);
  std::fflush(stdout);
  std::system(("rm -rf " + tmp).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string filter = argc > 1 ? argv[1] : "";
  const int seconds = std::getenv("E2E_SECONDS") ? std::atoi(std::getenv("E2E_SECONDS")) : 30;
  const int settle = std::getenv("E2E_SETTLE") ? std::atoi(std::getenv("E2E_SETTLE")) : 10;
  std::vector<Case> cases;
  for (int n : {2, 8}) {
    for (const char* codec : {"pcm", "opus"}) {
      for (int loss : {0, 2}) {
        cases.push_back({n, codec, loss});
        cases.push_back({n, codec, loss, 50});
      }
    }
  }
  cases.push_back({2, "pcm", 0, 0, true});
  cases.push_back({4, "pcm", 0, 50, true});
  for (const auto& c : cases) {
    if (c.name().find(filter) == std::string::npos) continue;
    run(c, seconds, settle * 1'000'000'000LL);
  }
  return 0;
}
