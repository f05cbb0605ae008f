// Runs the real playout in simulated time against simulated sound cards whose
// crystals drift, and measures from what the cards actually output how close
// each stays to the master's timeline, and how close two rooms stay to each
// other. Prints `name value unit` lines.
//
//   playout_sim            every scenario
//   playout_sim FILTER     only scenarios whose name contains FILTER
//
// Scenarios named ".clk+50" and ".clk-50" run the player's clock that far off
// the master's, with an estimate that learns the rate after two seconds as a
// follower does (see OffsetClock).
// Scenarios named ".pi" run the servo with an integral term for comparison
// with the default, proportional one (PLAYOUT_SIM_KP and PLAYOUT_SIM_KI set
// its gains; 0.2 and 0.01 by default).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "internal/sink/sink.h"

namespace {

using namespace velmora;
constexpr int64_t kMs = timebase::kMillisecond;
constexpr int64_t kSec = timebase::kSecond;
constexpr double kRate = 48000;

// The master's timeline against the local one: shifted by a constant, and
// when the player's clock runs off the master's, drifting by clockPPM. The
// estimate is perfect when the clock does not drift; when it does, it
// learns as a follower does: until 2 s it has the offset of its first
// exchanges (at 160 ms) and no rate, from then on it is refitted once a
// second with the true offset and rate. So only the playout is measured,
// and how it takes the estimate's changes.
class OffsetClock : public contracts::Clock {
 public:
  OffsetClock(timebase::TimeSource& t, int64_t offset, double clockPPM = 0)
      : t_(t), offset_(offset), t0_(t.Now()), rate_(clockPPM * 1e-6) {}
  std::optional<int64_t> MasterNow() const override { return LocalToMaster(t_.Now()); }
  std::optional<int64_t> MasterToLocal(int64_t m) const override {
    const auto [at, rate] = fit();
    const int64_t atMaster = truth(at);
    return at + std::llround(static_cast<double>(m - atMaster) / (1 + rate));
  }
  std::optional<int64_t> LocalToMaster(int64_t l) const override {
    const auto [at, rate] = fit();
    return truth(at) + std::llround(static_cast<double>(l - at) * (1 + rate));
  }
  // The master's true time at local time l.
  int64_t truth(int64_t l) const {
    return l + offset_ + std::llround(rate_ * static_cast<double>(l - t0_));
  }

 private:
  // The local time the estimate is exact at, and its rate.
  std::pair<int64_t, double> fit() const {
    const int64_t since = t_.Now() - t0_;
    if (rate_ == 0 || since < 0) return {t0_, rate_};
    if (since < 2 * kSec) return {t0_ + 160 * kMs, 0.0};
    return {t0_ + since / kSec * kSec, rate_};
  }
  timebase::TimeSource& t_;
  int64_t offset_;
  const int64_t t0_;
  const double rate_;
};

// Master sample index m is written into the audio itself: left carries m
// modulo 65536, right m / 128 modulo 65536, both offset by 32768. The
// resampler's cubic kernel reproduces straight lines exactly, so what a card
// outputs can be decoded back to the (fractional) master sample it plays.
int16_t leftOf(int64_t m) {
  return static_cast<int16_t>((m % 65536) - 32768);
}
int16_t rightOf(int64_t m) {
  return static_cast<int16_t>((m / 128) % 65536 - 32768);
}

std::vector<uint8_t> rampFrame(int64_t firstSample) {
  std::vector<uint8_t> f(sink::kFrameBytes);
  for (int j = 0; j < sink::kFrameSamples; j++) {
    const auto l = static_cast<uint16_t>(leftOf(firstSample + j));
    const auto r = static_cast<uint16_t>(rightOf(firstSample + j));
    f[4 * j] = l & 0xFF;
    f[4 * j + 1] = l >> 8;
    f[4 * j + 2] = r & 0xFF;
    f[4 * j + 3] = r >> 8;
  }
  return f;
}

// A sound card with its own crystal: it consumes 48000 × (1 + drift) samples
// per second of local time from a buffer of the configured latency, blocks a
// write while the buffer is full, and plays silence when it runs dry.
class SimCard : public sink::device::Sink,
                public sink::device::DelayReporter,
                public sink::device::LatencyReporter {
 public:
  // wakeMs: after each write the writing thread is woken up to wakeMs late,
  // as a scheduler would, which makes the playout's observations noisy.
  SimCard(timebase::FakeTime& t, double driftPPM, int64_t latencyNs, int wakeMs, uint64_t seed)
      : t_(t),
        rate_(kRate * (1 + driftPPM * 1e-6)),
        latencyNs_(latencyNs),
        capacity_(static_cast<int64_t>(std::llround(latencyNs * kRate / 1e9))),
        wakeNs_(wakeMs * kMs),
        rng_(seed) {}

  errs::Status Write(std::span<const uint8_t> f) override {
    std::unique_lock lock(mu_);
    if (!started_) {
      started_ = true;
      startNs_ = t_.Now();
    }
    catchUp();
    // Wait for room for one more frame.
    while (written_ - consumedAt(t_.Now()) > capacity_ - sink::kFrameSamples) {
      const int64_t need = written_ - (capacity_ - sink::kFrameSamples);
      const int64_t at = startNs_ + static_cast<int64_t>(std::ceil((need - base_) * 1e9 / rate_));
      lock.unlock();
      if (!t_.SleepUntil(std::max(at, t_.Now() + 1), stop_.get_token())) {
        return errs::Fail(errs::Error("card closed"));
      }
      lock.lock();
    }
    for (int j = 0; j < sink::kFrameSamples; j++) {
      samples_.push_back({static_cast<int16_t>(f[4 * j] | (f[4 * j + 1] << 8)),
                          static_cast<int16_t>(f[4 * j + 2] | (f[4 * j + 3] << 8))});
    }
    written_ += sink::kFrameSamples;
    if (wakeNs_ > 0) {
      const auto late = static_cast<int64_t>(std::uniform_real_distribution<double>(0, 1)(rng_) *
                                             static_cast<double>(wakeNs_));
      lock.unlock();
      t_.SleepUntil(t_.Now() + late, stop_.get_token());
    }
    return {};
  }
  errs::Status Close() override {
    stop_.request_stop();
    return {};
  }
  std::optional<int64_t> Delay() override {
    std::lock_guard lock(mu_);
    if (!started_) return 0;
    catchUp();
    return static_cast<int64_t>((written_ - consumedAt(t_.Now())) * 1e9 / kRate);
  }
  int64_t ConfiguredLatencyNs() override { return latencyNs_; }

  // The master sample audible at local time t, averaged over the next
  // millisecond of output to beat the 16-bit rounding; nullopt while the card
  // plays silence or a wrap of the encoding.
  std::optional<double> audibleMaster(int64_t t) {
    std::lock_guard lock(mu_);
    if (!started_) return std::nullopt;
    catchUp();
    const int64_t idx = consumedAt(t);
    while (!samples_.empty() && firstIdx_ < idx - 64) {
      samples_.pop_front();
      firstIdx_++;
    }
    constexpr int kWindow = 48;
    if (idx < firstIdx_ || idx + kWindow > firstIdx_ + static_cast<int64_t>(samples_.size())) {
      return std::nullopt;
    }
    double sum = 0;
    double prev = 0;
    for (int k = 0; k < kWindow; k++) {
      auto [l, r] = samples_[static_cast<size_t>(idx + k - firstIdx_)];
      if (l == 0 && r == 0) return std::nullopt;  // silence
      const double coarse = (r + 32768.0) * 128;
      const double fine = l + 32768.0;
      double m = fine + 65536.0 * std::round((coarse - fine) / 65536.0);
      if (k > 0 && std::abs(m - prev - 1) > 0.5) return std::nullopt;  // a gap or a wrap
      prev = m;
      sum += m - k;
    }
    return sum / kWindow;
  }
  uint64_t underruns() const { return underruns_; }

 private:
  // Samples the card has taken from its buffer by local time t.
  int64_t consumedAt(int64_t t) const {
    return base_ + static_cast<int64_t>(std::floor((t - startNs_) * rate_ / 1e9));
  }
  // A card that ran dry played silence meanwhile: restart its count at what
  // was written, as a real card's pointer would after an underrun.
  void catchUp() {
    const int64_t now = t_.Now();
    if (consumedAt(now) > written_) {
      underruns_++;
      startNs_ = now;
      base_ = written_;
    }
  }

  timebase::FakeTime& t_;
  const double rate_;
  const int64_t latencyNs_;
  const int64_t capacity_;
  std::mutex mu_;
  bool started_ = false;
  int64_t startNs_ = 0;
  int64_t base_ = 0;
  int64_t written_ = 0;
  std::deque<std::pair<int16_t, int16_t>> samples_;
  int64_t firstIdx_ = 0;
  uint64_t underruns_ = 0;
  const int64_t wakeNs_;
  std::mt19937_64 rng_;
  std::stop_source stop_;
};

struct Scenario {
  double driftPPM;
  int latencyMs;
  int jitterMs;
  double lossPct;
  int wakeMs = 0;
  // The player's clock against the master's, learnt by the estimate (see
  // OffsetClock); 0: a perfect estimate.
  double clockPPM = 0;
  // "" runs the playout's default servo; "p" the proportional servo without
  // an integral term; "fast" higher gains (PLAYOUT_SIM_KP, PLAYOUT_SIM_KI).
  std::string servo = "";

  std::string name() const {
    std::string n = "playout.drift" + std::string(driftPPM > 0 ? "+" : "") +
                    std::to_string(static_cast<int>(driftPPM)) + ".lat" + std::to_string(latencyMs);
    if (jitterMs > 0) n += ".jit" + std::to_string(jitterMs);
    if (lossPct > 0) n += ".loss" + std::to_string(static_cast<int>(lossPct));
    if (wakeMs > 0) n += ".wake" + std::to_string(wakeMs);
    if (clockPPM != 0)
      n += ".clk" + std::string(clockPPM > 0 ? "+" : "") +
           std::to_string(static_cast<int>(clockPPM));
    if (!servo.empty()) n += "." + servo;
    return n;
  }
};

double envOr(const char* name, double def) {
  const char* v = std::getenv(name);
  return v ? std::atof(v) : def;
}
double fastKp() {
  return envOr("PLAYOUT_SIM_KP", 0.2);
}
double fastKi() {
  return envOr("PLAYOUT_SIM_KI", 0.01);
}

constexpr int64_t kRunNs = 150 * kSec;  // simulated length of a scenario
constexpr int64_t kTailNs = 60 * kSec;  // the steady-state window measured
constexpr int64_t kMeasureEveryNs = 10 * kMs;
constexpr int64_t kBufferNs = 300 * kMs;

struct Player {
  std::shared_ptr<SimCard> card;
  std::unique_ptr<sink::Playout> playout;
};

struct Series {
  std::vector<std::pair<int64_t, double>> phaseNs;  // (time since first push, error)
};

double seconds(int64_t ns) {
  return static_cast<double>(ns) / 1e9;
}

// The first time after which |error| stays below limit; inf when it never does.
double convergence(const Series& s, double limitNs) {
  int64_t lastBad = 0;
  bool any = false;
  for (const auto& [t, e] : s.phaseNs) {
    any = true;
    if (std::abs(e) >= limitNs) lastBad = t;
  }
  if (!any || (!s.phaseNs.empty() && lastBad == s.phaseNs.back().first)) {
    return std::numeric_limits<double>::infinity();
  }
  return seconds(lastBad);
}

void print(const std::string& name, double v, const char* unit) {
  if (std::isinf(v)) {
    std::printf("%s inf %s\n", name.c_str(), unit);
  } else {
    std::printf("%s %.3f %s\n", name.c_str(), v, unit);
  }
}

void run(const Scenario& sc) {
  const auto wallStart = std::chrono::steady_clock::now();
  timebase::FakeTime time(1'700'000'000 * kSec);
  const int64_t offset = 123'456'789;  // master minus local
  OffsetClock clock(time, offset, sc.clockPPM);

  // Player 0 drifts by +drift, player 1 by -drift; both get the same frames.
  Player players[2];
  for (int i = 0; i < 2; i++) {
    players[i].card =
        std::make_shared<SimCard>(time, i == 0 ? sc.driftPPM : -sc.driftPPM, sc.latencyMs * kMs,
                                  sc.wakeMs, static_cast<uint64_t>(i + 1));
    sink::PlayoutConfig cfg;
    cfg.Out = players[i].card;
    cfg.Clock = &clock;
    cfg.BufferMs = static_cast<int>(kBufferNs / kMs);
    cfg.Volume = 1;
    cfg.Now = &time;
    if (sc.servo == "p") cfg.Servo = sink::servoConfig{.Ki = 0};
    if (sc.servo == "fast") cfg.Servo = sink::servoConfig{.Kp = fastKp(), .Ki = fastKi()};
    players[i].playout = std::make_unique<sink::Playout>(std::move(cfg));
    players[i].playout->Reset(1);
  }

  // The master starts its session now; frame n carries PTS start + n × 20 ms
  // and leaves 50 ms before it, reaching the players after 1 ms plus jitter.
  std::mt19937_64 rng(static_cast<uint64_t>(sc.driftPPM * 1000 + sc.latencyMs * 7 +
                                            sc.jitterMs * 13 + sc.lossPct * 17));
  std::uniform_real_distribution<double> uni(0, 1);
  const int64_t t0 = time.Now();
  const int64_t startPTS = t0 + offset + 50 * kMs;
  struct Arrival {
    int64_t at;
    uint64_t seq;
  };
  std::vector<Arrival> arrivals;
  for (uint64_t n = 0;; n++) {
    const int64_t sent = t0 + static_cast<int64_t>(n) * sink::kFrameNs;
    if (sent > t0 + kRunNs) break;
    if (uni(rng) * 100 < sc.lossPct) continue;
    const auto jitter = static_cast<int64_t>(uni(rng) * sc.jitterMs * kMs);
    arrivals.push_back({sent + kMs + jitter, n});
  }
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const Arrival& a, const Arrival& b) { return a.at < b.at; });

  Series series[2];
  std::vector<std::pair<int64_t, double>> skew;
  size_t next = 0;
  int64_t nextMeasure = t0;
  const int64_t end = t0 + kRunNs;
  while (time.Now() < end) {
    time.WaitForIdle(4);
    int64_t t = std::min({time.NextDeadline(), nextMeasure, end});
    if (next < arrivals.size()) t = std::min(t, arrivals[next].at);
    time.Set(t);
    for (; next < arrivals.size() && arrivals[next].at <= t; next++) {
      const uint64_t seq = arrivals[next].seq;
      const auto frame = rampFrame(static_cast<int64_t>(seq) * sink::kFrameSamples);
      const int64_t pts = startPTS + static_cast<int64_t>(seq) * sink::kFrameNs;
      for (auto& p : players)
        p.playout->Push(1, seq, pts, frame);
    }
    if (t >= nextMeasure) {
      nextMeasure += kMeasureEveryNs;
      // Which master instant each card plays now, against where the master's
      // timeline says the audio should be (its clock minus the buffer).
      const int64_t scheduled = clock.truth(t) - kBufferNs;
      double audible[2];
      bool ok[2];
      for (int i = 0; i < 2; i++) {
        auto m = players[i].card->audibleMaster(t);
        ok[i] = m.has_value();
        if (!ok[i]) continue;
        audible[i] = static_cast<double>(startPTS) + *m * 1e9 / kRate;
        series[i].phaseNs.push_back({t - t0, audible[i] - static_cast<double>(scheduled)});
      }
      if (ok[0] && ok[1] && t - t0 >= kRunNs - kTailNs) {
        skew.push_back({t - t0, audible[0] - audible[1]});
      }
    }
  }
  time.WaitForIdle(4);
  auto stats = players[0].playout->Stats();
  for (auto& p : players) {
    p.card->Close();
    p.playout->Close();
  }

  const std::string n = sc.name();
  const Series& s = series[0];
  double sumSq = 0, maxAbs = 0;
  int count = 0;
  for (const auto& [t, e] : s.phaseNs) {
    if (t < kRunNs - kTailNs) continue;
    sumSq += e * e;
    maxAbs = std::max(maxAbs, std::abs(e));
    count++;
  }
  double skewSq = 0, skewMax = 0;
  for (const auto& [t, d] : skew) {
    skewSq += d * d;
    skewMax = std::max(skewMax, std::abs(d));
  }
  const double minutes = seconds(kRunNs) / 60;
  print(n + ".converge_1ms", convergence(s, 1e6), "s");
  print(n + ".converge_100us", convergence(s, 1e5), "s");
  print(n + ".phase_rms", count ? std::sqrt(sumSq / count) / 1e3 : NAN, "us");
  print(n + ".phase_max", maxAbs / 1e3, "us");
  print(n + ".skew_rms", skew.empty() ? NAN : std::sqrt(skewSq / skew.size()) / 1e3, "us");
  print(n + ".skew_max", skewMax / 1e3, "us");
  print(n + ".injected_per_min", static_cast<double>(stats.SamplesInjected) / minutes, "samples");
  print(n + ".dropped_per_min", static_cast<double>(stats.SamplesDropped) / minutes, "samples");
  print(n + ".late_frames", static_cast<double>(stats.LateDrop), "frames");
  print(n + ".silence_frames", static_cast<double>(stats.Silence), "frames");
  print(n + ".card_underruns", static_cast<double>(players[0].card->underruns()), "count");
  print(n + ".wall",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count(), "s");
  std::fflush(stdout);
}

}  // namespace

// The per-frame work of the play loop: resampling at a ratio off 1, a gain
// below 1 and a channel selection, against copying one frame.
void frameCost() {
  constexpr int kFrames = 20000;
  sink::resampler rs;
  sink::gainStage gain(0.8);
  sink::channelStage channel("L");
  std::vector<uint8_t> out(sink::kFrameBytes);
  const auto in = rampFrame(0);
  rs.feed(in);
  rs.feed(in);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; i++) {
    rs.feed(in);
    auto produced = rs.process(1.0001);
    std::copy(produced.begin(), produced.end(), out.begin());
    gain.apply(out);
    channel.apply(out);
  }
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
      kFrames;
  std::vector<uint8_t> copy(sink::kFrameBytes);
  const auto cstart = std::chrono::steady_clock::now();
  volatile uint8_t sink = 0;
  for (int i = 0; i < kFrames; i++) {
    std::copy(in.begin(), in.end(), copy.begin());
    sink = sink + copy[static_cast<size_t>(i) % copy.size()];
  }
  const double copyUs =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - cstart).count() /
      kFrames;
  std::printf("playout.frame_cost %.3f us\n", us);
  std::printf("playout.frame_cost.vs_copy %.1f ratio\n", us / copyUs);
  std::printf("playout.frame_cost.share_of_frame %.5f ratio\n", us / 20000.0);
}

int main(int argc, char** argv) {
  const std::string filter = argc > 1 ? argv[1] : "";
  if (std::string("playout.frame_cost").find(filter) != std::string::npos) frameCost();
  std::vector<Scenario> scenarios;
  const double drifts[] = {0, 50, -50, 200, -200, 300, -300};
  for (double d : drifts) {
    for (int lat : {20, 40, 100})
      scenarios.push_back({d, lat, 0, 0});
  }
  for (double d : drifts) {
    scenarios.push_back({d, 40, 5, 0});
    scenarios.push_back({d, 40, 0, 1});
    scenarios.push_back({d, 40, 5, 1});
  }
  for (double d : drifts) {
    scenarios.push_back({d, 40, 0, 0, 2});
    // The servo without its integral term, for comparison, and with higher gains.
    scenarios.push_back({d, 40, 0, 0, 0, 0, "p"});
    scenarios.push_back({d, 40, 0, 0, 2, 0, "p"});
    scenarios.push_back({d, 40, 0, 0, 0, 0, "fast"});
    scenarios.push_back({d, 40, 0, 0, 2, 0, "fast"});
  }
  // Player clocks off the master's, learnt while playing, with crystals as
  // far apart as two ordinary ones are (together well within the clamp).
  for (double d : {100.0, -100.0}) {
    for (double c : {50.0, -50.0}) {
      Scenario sc{d, 40, 0, 0, 0, c};
      scenarios.push_back(sc);
      sc.wakeMs = 2;
      scenarios.push_back(sc);
    }
  }
  for (const auto& sc : scenarios) {
    if (sc.name().find(filter) == std::string::npos) continue;
    run(sc);
  }
  return 0;
}
