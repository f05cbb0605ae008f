#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sink/gain.h"
#include "internal/sink/resampler.h"
#include "internal/sink/servo.h"

namespace velmora::sink {
namespace {

using Frame = std::vector<uint8_t>;

Frame makeFrame(auto left, auto right) {
  Frame f(kFrameBytes);
  for (int j = 0; j < kFrameSamples; j++) {
    auto put = [&](int idx, int16_t v) {
      f[2 * idx] = static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF);
      f[2 * idx + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
    };
    put(2 * j, static_cast<int16_t>(left(j)));
    put(2 * j + 1, static_cast<int16_t>(right(j)));
  }
  return f;
}

int16_t at(std::span<const uint8_t> f, int idx) {
  return static_cast<int16_t>(f[2 * idx] | (f[2 * idx + 1] << 8));
}

TEST(Resampler, UnityRatioIsTransparent) {
  resampler r;
  EXPECT_EQ(r.inputAvail(), 0);
  Frame a = makeFrame([](int j) { return j * 7 - 3000; }, [](int j) { return -j * 11; });
  Frame b = makeFrame([](int j) { return 1000 + j; }, [](int j) { return j % 50; });
  r.feed(a);
  r.feed(b);
  EXPECT_EQ(r.inputAvail(), 2 * kFrameSamples);
  auto out = r.process(1.0);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), a.begin()));
  out = r.process(1.0);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), b.begin()));
  EXPECT_EQ(r.consumedSamples(), 2 * kFrameSamples);
  EXPECT_EQ(r.sampleStats(), std::make_pair(0.0, 0.0));
}

TEST(Resampler, ShiftStartsTheFirstFrameLaterOrBehindSilence) {
  struct Case {
    double shift;
    int firstIn;  // input sample of the first frame heard at output 100 (-1: silence)
  } cases[] = {{0, 100}, {250, 350}, {-100, 0}, {-300, -1}};
  for (const auto& c : cases) {
    resampler r;
    r.shift(c.shift);
    Frame a = makeFrame([](int j) { return j + 1; }, [](int j) { return -j - 1; });
    r.feed(a);
    r.feed(a);
    auto out = r.process(1.0);
    EXPECT_EQ(at(out, 2 * 100), c.firstIn + 1) << c.shift;
    EXPECT_EQ(at(out, 2 * 100 + 1), -c.firstIn - 1) << c.shift;
    // The consumed count counts the frame's own samples.
    EXPECT_EQ(r.consumedSamples(), c.shift + kFrameSamples) << c.shift;
    // Once primed, a shift changes nothing; a reset forgets it.
    r.shift(500);
    out = r.process(1.0);
    EXPECT_EQ(r.consumedSamples(), c.shift + 2 * kFrameSamples) << c.shift;
    r.reset();
    r.feed(a);
    EXPECT_EQ(at(r.process(1.0), 0), 1) << c.shift;
  }
}

TEST(Resampler, JumpSkipsInputOrPlaysSilenceWhilePlaying) {
  struct Case {
    double jump;
    int at200;  // input sample (of the running count) heard at output 200; -1 silence
  } cases[] = {{0, 1160}, {300, 1460}, {-100, 1060}, {-300, -1}, {2000, 3160}};
  for (const auto& c : cases) {
    resampler r;
    int next = 0;
    auto feed = [&] {
      const int first = next;
      r.feed(makeFrame([&](int j) { return (first + j) % 30000 + 1; }, [](int) { return 0; }));
      next += kFrameSamples;
    };
    feed();
    feed();
    r.process(1.0);  // input 0..959 heard
    r.jump(c.jump);
    while (r.inputAvail() <= 970)
      feed();
    auto out = r.process(1.0);
    EXPECT_EQ(at(out, 2 * 200), c.at200 < 0 ? 0 : c.at200 % 30000 + 1) << c.jump;
    EXPECT_EQ(r.consumedSamples(), 2 * kFrameSamples + c.jump) << c.jump;
  }
}

TEST(Resampler, AJumpIsBoundedToHalfASecond) {
  // A clock estimate that moved by seconds must not make the playout insert
  // or skip seconds of input (gigabytes, for a wild estimate): half a second
  // at most, either way.
  for (double wild : {-3e12, 3e12}) {
    resampler r;
    r.feed(makeFrame([](int) { return 1; }, [](int) { return 0; }));
    r.feed(makeFrame([](int) { return 1; }, [](int) { return 0; }));
    r.process(1.0);
    const double before = r.consumedSamples();
    r.jump(wild);
    EXPECT_EQ(r.consumedSamples() - before, wild < 0 ? -24000 : 24000) << wild;
    EXPECT_LE(r.inputAvail(), 24000 + 2 * kFrameSamples) << wild;
  }
}

TEST(Resampler, CountsSamplesAddedAndRemoved) {
  struct Case {
    double ratio, injected, dropped;
  } cases[] = {{1.0001, 0, 96}, {0.9999, 96, 0}};
  for (const auto& c : cases) {
    resampler r;
    Frame f = makeFrame([](int j) { return j; }, [](int j) { return -j; });
    r.feed(f);
    r.feed(f);
    for (int i = 0; i < 1000; i++) {
      r.feed(f);
      r.process(c.ratio);
      // The history is trimmed: never more than a few frames are kept.
      ASSERT_LT(r.inputAvail(), 4 * kFrameSamples);
    }
    auto [inj, drop] = r.sampleStats();
    EXPECT_NEAR(inj, c.injected, 1e-6) << c.ratio;
    EXPECT_NEAR(drop, c.dropped, 1e-6) << c.ratio;
    // A reset forgets the input but not the totals.
    r.reset();
    EXPECT_EQ(r.inputAvail(), 0);
    EXPECT_NEAR(r.sampleStats().first + r.sampleStats().second, 96, 1e-6);
  }
}

TEST(Resampler, InterpolatesSmoothlyAndClamps) {
  resampler r;
  // A ramp stays a ramp at a fractional read position.
  Frame ramp = makeFrame([](int j) { return j * 10; }, [](int j) { return j * 10; });
  r.feed(ramp);
  r.feed(ramp);
  auto out = r.process(0.5);
  // Away from the primed start the kernel sees four ramp points.
  EXPECT_EQ(at(out, 2 * 3), 15);  // halfway between 10 and 20
  EXPECT_EQ(at(out, 2 * 5), 25);
  // Next to it the repeated first sample bends the curve: 4.375 rounds to 4.
  EXPECT_EQ(at(out, 2 * 1), 4);
  // Overshoot of the cubic kernel at a full-scale step is clamped.
  resampler s;
  Frame step = makeFrame([](int j) { return j < 480 ? -32768 : 32767; },
                         [](int j) { return j < 480 ? -32768 : 32767; });
  s.feed(step);
  s.feed(step);
  out = s.process(0.999);
  // Unclamped, the overshoot would wrap around to the other end of the
  // range: clamped, the edge rises monotonically from floor to ceiling.
  EXPECT_EQ(at(out, 0), -32768);
  EXPECT_EQ(at(out, 2 * (kFrameSamples - 1)), 32767);
  for (int j = 1; j < kFrameSamples; j++)
    ASSERT_GE(at(out, 2 * j), at(out, 2 * (j - 1))) << j;
}

TEST(RateServo, SlewsTowardClampedCorrection) {
  rateServo s(servoConfig{});
  const int64_t dt = 20'000'000;
  int64_t t = 1'000'000'000;
  // The first observation only records its time.
  EXPECT_EQ(s.observe(10'000'000, t, true), 1.0);
  int reachedAt = -1;
  for (int i = 1; i <= 60; i++) {
    t += dt;
    double r = s.observe(10'000'000, t, true);
    if (i < 50) {
      EXPECT_NEAR(r, 1 - i * 6e-6, 1e-12) << i;
    }
    if (reachedAt < 0 && r == 1 - 300e-6) reachedAt = i;
  }
  EXPECT_EQ(reachedAt, 50);
  EXPECT_NEAR(s.ratePPM(), -300, 1e-6);
  EXPECT_EQ(s.phaseErr(), 10'000'000);

  // Same timestamp, or invalid: nothing changes.
  double before = s.currentRatio();
  EXPECT_EQ(s.observe(-50'000'000, t, true), before);
  EXPECT_EQ(s.observe(-50'000'000, t + dt, false), before);
  EXPECT_EQ(s.phaseErr(), 10'000'000);

  s.reset();
  EXPECT_EQ(s.currentRatio(), 1.0);
  EXPECT_EQ(s.phaseErr(), 0);
  EXPECT_EQ(s.observe(-1'000'000, 5, true), 1.0);
}

TEST(RateServo, AveragesOverItsWindow) {
  rateServo s(servoConfig{.Kp = 0.05, .N = 4, .ClampPPM = 300, .SlewPPM = 1e6, .Ki = 0});
  int64_t t = 0;
  s.observe(0, t, true);
  for (int64_t e : {4'000'000, 0, 0, 0})
    s.observe(e, t += 20'000'000, true);
  EXPECT_EQ(s.phaseErr(), 1'000'000);
  // The oldest entry leaves the window.
  s.observe(0, t += 20'000'000, true);
  EXPECT_EQ(s.phaseErr(), 0);
  EXPECT_EQ(s.currentRatio(), 1.0);
  s.observe(-4'000'000, t += 20'000'000, true);
  EXPECT_NEAR(s.currentRatio(), 1 + 0.05 * 0.001, 1e-12);  // late output reads faster
}

// A sound card whose crystal runs fast by d: the output drifts early at d - c
// seconds per second, where c = 1 - ratio is the servo's correction.
TEST(RateServo, ConvergesAgainstADriftingCrystal) {
  struct Case {
    double driftPPM;
  } cases[] = {{200}, {-200}, {50}, {-50}, {0}};
  for (const auto& c : cases) {
    rateServo s(servoConfig{});
    const double d = c.driftPPM * 1e-6;
    double e = 0;  // seconds, positive = early
    int64_t t = 0;
    double worst = 0;
    for (int i = 0; i < 30'000; i++) {  // ten minutes of frames
      const double ratio = s.observe(static_cast<int64_t>(e * 1e9), t, true);
      e += ((1 + d) * ratio - 1) * 0.02;
      t += 20'000'000;
      if (i > 25'000) worst = std::max(worst, std::abs(e));
    }
    EXPECT_NEAR(s.currentRatio(), 1 / (1 + d), 1e-6) << c.driftPPM;
    EXPECT_LT(worst, 20e-6) << c.driftPPM;  // the last 100 s stay within 20 µs
  }
}

// A re-anchor changes what the output is compared with, not the crystal:
// after rebase the servo goes on at the rate it had found instead of
// searching for it again from zero while the room drifts.
TEST(RateServo, RebaseKeepsTheRateItFound) {
  struct Case {
    const char* name;
    servoConfig cfg;
  } cases[] = {{"designed", servoConfig{}}, {"locking", lockingServo()}};
  for (const auto& c : cases) {
    rateServo s(c.cfg);
    const double d = 200e-6;
    double e = 0;
    int64_t t = 0;
    auto run = [&](int frames) {
      double worst = 0;
      for (int i = 0; i < frames; i++) {
        const double ratio = s.observe(static_cast<int64_t>(e * 1e9), t, true);
        worst = std::max(worst, std::abs(ratio * (1 + d) - 1));
        e += ((1 + d) * ratio - 1) * 0.02;
        t += 20'000'000;
      }
      return worst;
    };
    run(30'000);
    ASSERT_NEAR(s.currentRatio(), 1 / (1 + d), 1e-6) << c.name;
    s.rebase();
    e = 0;                                // the new anchor starts on time
    EXPECT_LT(run(500), 2e-6) << c.name;  // ten seconds within 2 ppm of the rate
    EXPECT_LT(std::abs(e), 20e-6) << c.name;
  }
}

// A relative servo takes as its reference the phase the output was primed
// at: the acquisition's line taken back to the first observation. Only a
// line that measured a crystal's walk may be taken back that far; one fitted
// to a few writes after the clock came back would throw the reference far
// off on its slope, and the room would be steered there.
TEST(RateServo, ARelativeReferenceIsThePrimedPhaseOnlyWhereTheFitHoldsIt) {
  constexpr int64_t kMs = 1'000'000;
  constexpr int64_t kFrame = 20 * kMs;
  struct Case {
    const char* name;
    int64_t resumeAt;               // no observation between the first and this
    double walk;                    // of the output against the master, s/s
    std::vector<int64_t> lateness;  // of the first writes after resuming
    int64_t want;                   // the reference
  } cases[] = {
      {"every write, crystal walking", 0, 150e-6, {}, 5 * kMs},
      {"every write, crystal walking back", 0, -150e-6, {}, 5 * kMs},
      {"clock back after acquisition time", 3600 * kMs, 0, {kMs, kMs / 2, 0}, 5 * kMs},
      // A slope the ratio could hold, but over three writes.
      {"clock back, slope in range", 3600 * kMs, 0, {15'000, 10'000, 5'000}, 5 * kMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rateServo s(lockingServo());
    s.setRelative(true);
    s.reset();
    s.observe(5 * kMs, 0, true);
    size_t i = 0;
    for (int64_t t = std::max(kFrame, c.resumeAt); t <= 4000 * kMs; t += kFrame, i++) {
      const int64_t late = i < c.lateness.size() ? c.lateness[i] : 0;
      const double phase = 5e6 + c.walk * static_cast<double>(t);
      s.observe(static_cast<int64_t>(phase) - late, t, true);
      if (!s.acquiring()) break;
    }
    ASSERT_FALSE(s.acquiring());
    EXPECT_NEAR(static_cast<double>(s.referenceNs()), static_cast<double>(c.want), 100'000);
  }
}

// Acquisition holds the ratio while it measures the crystal, and the phase
// walks meanwhile (by 120 us at 100 ppm). That walk is taken out by a pull-in
// within a few seconds and without overshoot: left to the loop, whose gains
// are tuned against noise, it took over five seconds and overshot by a fifth
// for ten more, and two rooms on crystals either side sat 50 us apart.
TEST(RateServo, APullInRemovesTheWalkOfAcquisitionWithoutOvershoot) {
  struct Case {
    double driftPPM;
    bool relative;
    int64_t settledBy;  // ns after the first observation
    double within;      // seconds, from then on
  } cases[] = {
      {100, false, 5'000'000'000, 5e-6}, {-100, false, 5'000'000'000, 5e-6},
      {50, false, 5'000'000'000, 5e-6},  {200, false, 5'000'000'000, 10e-6},
      {150, true, 8'000'000'000, 40e-6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.driftPPM << " ppm, relative " << c.relative);
    rateServo s(lockingServo());
    s.setRelative(c.relative);
    s.reset();
    const double d = c.driftPPM * 1e-6;
    double e = 0;  // seconds early, against the phase primed at
    int64_t t = 0;
    double worst = 0, overshoot = 0;
    for (int i = 0; i < 1500; i++) {
      const double ratio = s.observe(static_cast<int64_t>(e * 1e9), t, true);
      e += ((1 + d) * ratio - 1) * 0.02;
      t += 20'000'000;
      if (t >= c.settledBy) worst = std::max(worst, std::abs(e));
      overshoot = std::max(overshoot, -e * (d > 0 ? 1 : -1));
    }
    EXPECT_LT(worst, c.within);
    if (!c.relative) {
      EXPECT_LT(overshoot, 5e-6);
    }
  }
}

// The pull-in and the loop together change the ratio no faster than the slew
// limit: not while the loop slews to the acquired ratio, nor where the pull
// comes to its end.
TEST(RateServo, APullInKeepsToTheSlewLimit) {
  for (double ppm : {50.0, 100.0, -100.0, 200.0}) {
    SCOPED_TRACE(ppm);
    const servoConfig cfg = lockingServo();
    rateServo s(cfg);
    s.reset();
    double e = 0, prev = 1, worst = 0;
    int64_t t = 0;
    for (int i = 0; i < 500; i++) {
      const double ratio = s.observe(static_cast<int64_t>(e * 1e9), t, true);
      worst = std::max(worst, std::abs(ratio - prev));
      prev = ratio;
      e += ((1 + ppm * 1e-6) * ratio - 1) * 0.02;
      t += 20'000'000;
    }
    EXPECT_LE(worst, cfg.SlewPPM * 1e-6 * 0.02 + 1e-12);
  }
}

// The clock estimate learns the master's rate in the first seconds, often
// while the servo measures its crystal: a fit across the move would acquire
// a ratio off by part of it, which the integral takes many seconds to find.
TEST(RateServo, AcquisitionStartsOverWhenTheClockEstimatesRateMoves) {
  constexpr int64_t kFrame = 20'000'000;
  const servoConfig cfg = lockingServo();
  struct Case {
    const char* name;
    std::function<double(int64_t t, int i)> rate;  // the estimate's, at write i
    double within;                                 // seconds, from 8 s on
  } cases[] = {
      {"moves at 0.7 s", [](int64_t t, int) { return t >= 700'000'000 ? 22e-6 : 0; }, 5e-6},
      {"moves at 1.0 s", [](int64_t t, int) { return t >= 1'000'000'000 ? 22e-6 : 0; }, 5e-6},
      // A rate that never settles must not hold the ratio for good.
      {"moves every other write", [](int64_t, int i) { return (i / 2) % 2 ? 4e-6 : 0; }, 20e-6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rateServo s(cfg);
    s.reset();
    const double d = 100e-6;
    double e = 0;  // against the estimate, as the playout measures it
    int64_t t = 0;
    double worst = 0;
    bool acquiredInTime = false;
    for (int i = 0; i < 1500; i++) {
      const double rate = c.rate(t, i);
      s.setMasterRate(rate);
      const double ratio = s.observe(static_cast<int64_t>(e * 1e9), t, true);
      if (t == cfg.SettleNs + 3 * cfg.AcquireNs + kFrame) acquiredInTime = !s.acquiring();
      e += ((1 + d) * ratio - (1 + rate)) * 0.02;
      t += kFrame;
      if (t >= 8'000'000'000) worst = std::max(worst, std::abs(e));
    }
    EXPECT_TRUE(acquiredInTime);
    EXPECT_LT(worst, c.within);
  }
}

TEST(RateServo, IntegralTermRemovesSteadyErrorWithoutWindingUp) {
  servoConfig cfg{.Kp = 0.05, .N = 1, .ClampPPM = 300, .SlewPPM = 1e6, .Ki = 0.01};
  rateServo s(cfg);
  int64_t t = 0;
  s.observe(0, t, true);
  // A constant 1 ms error: 50 ppm from the proportional term, plus 0.01 ×
  // 1 ms × 10 s = 100 ppm from the integral after ten seconds.
  for (int i = 0; i < 500; i++)
    s.observe(1'000'000, t += 20'000'000, true);
  EXPECT_NEAR(s.ratePPM(), -150, 0.01);
  // Saturated for a long time, the integral holds no more than the clamp...
  for (int i = 0; i < 50'000; i++)
    s.observe(1'000'000, t += 20'000'000, true);
  EXPECT_NEAR(s.ratePPM(), -300, 1e-6);
  // ...so the correction leaves the clamp as soon as the error turns: only
  // the proportional part changes sign at once (300 - 50 ppm).
  s.observe(-1'000'000, t += 20'000'000, true);
  EXPECT_NEAR(s.ratePPM(), -250, 0.5);
}

TEST(Gain, RampsOverOneFrameAndLeavesUnityAlone) {
  Frame full = makeFrame([](int) { return 32767; }, [](int) { return -32768; });
  gainStage g(1.0);
  Frame f = full;
  g.apply(f);
  EXPECT_EQ(f, full);

  g.setTarget(0.0);
  g.apply(f);
  EXPECT_EQ(at(f, 0), 32767);
  EXPECT_EQ(at(f, 1), -32768);
  EXPECT_EQ(at(f, 2 * 959), static_cast<int16_t>(std::round(32767.0 / 960)));
  EXPECT_EQ(at(f, 2 * 959 + 1), static_cast<int16_t>(std::round(-32768.0 / 960)));

  gainStage half(0.5);
  f = full;
  half.apply(f);
  EXPECT_EQ(at(f, 0), 16384);  // 16383.5 away from zero
  EXPECT_EQ(at(f, 1), -16384);
  EXPECT_EQ(half.currentTarget(), 0.5);
}

TEST(Channel, Modes) {
  Frame f = makeFrame([](int) { return 1; }, [](int) { return 2; });
  struct Case {
    std::string text, shown;
    int16_t left, right;
  } cases[] = {{"stereo", "stereo", 1, 2},
               {"x", "stereo", 1, 2},
               {"L", "L", 1, 1},
               {"R", "R", 2, 2},
               {"r", "stereo", 1, 2}};
  for (const auto& c : cases) {
    channelStage ch(c.text);
    Frame g = f;
    ch.apply(g);
    EXPECT_EQ(ch.current(), c.shown);
    for (int j = 0; j < kFrameSamples; j++) {
      ASSERT_EQ(at(g, 2 * j), c.left) << c.text;
      ASSERT_EQ(at(g, 2 * j + 1), c.right) << c.text;
    }
  }
}

}  // namespace
}  // namespace velmora::sink
