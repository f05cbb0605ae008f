/*
 * Tests localPlayer against fakes that append every call they receive, as text, to one shared log.
 * Each test can then check both which calls reached the clock, subscriber and sink and in what
 * order. fullSink adds the optional equalize and channel interfaces to plainSink, so one test can
 * show that those calls are skipped when absent. Other tests check how Status copies and clamps
 * the sink's stats, how clock stats override them, and how channel modes map.
 */
#include "internal/playback/player.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::playback {
namespace {

constexpr int64_t kMs = 1'000'000;

// Records every call, in order, as text.
struct calls {
  std::vector<std::string> log;
};

class fakeClock final : public Clock {
 public:
  explicit fakeClock(calls& c) : c_(c) {}
  void SetMaster(const netx::Endpoint& ep, uint32_t gen) override {
    c_.log.push_back("SetMaster " + ep.String() + " " + std::to_string(gen));
  }

 private:
  calls& c_;
};

class fakeSub final : public Subscriber {
 public:
  explicit fakeSub(calls& c) : c_(c) {}
  errs::Status Subscribe(const netx::Endpoint& ep, uint32_t gen, stream::Transport tr) override {
    c_.log.push_back("Subscribe " + ep.String() + " " + std::to_string(gen) + " " +
                     std::string(stream::String(tr)));
    return errs::Fail(errs::Error("dial failed"));  // must not stop the attach
  }
  void Unsubscribe() override { c_.log.push_back("Unsubscribe"); }

 private:
  calls& c_;
};

class plainSink : public contracts::Sink {
 public:
  explicit plainSink(calls& c) : c_(c) {}
  void Push(uint32_t, uint64_t, int64_t, std::span<const uint8_t>) override {}
  void Reset(uint32_t gen) override { c_.log.push_back("Reset " + std::to_string(gen)); }
  void Disarm() override { c_.log.push_back("Disarm"); }
  // std::to_string prints six decimals, so a gain of 0.4 is logged as 0.400000.
  void SetGain(double v) override { c_.log.push_back("SetGain " + std::to_string(v)); }
  void SetDelayOffset(int64_t ns) override {
    c_.log.push_back("SetDelayOffset " + std::to_string(ns));
  }
  contracts::SinkStats Stats() override { return stats; }
  errs::Status Close() override { return {}; }

  contracts::SinkStats stats;

 protected:
  calls& c_;
};

// Inherits plainSink's logging and adds the two optional interfaces, so the player's dynamic_cast
// finds them.
class fullSink final : public plainSink,
                       public contracts::EqualizeDelaySetter,
                       public contracts::ChannelSetter {
 public:
  using plainSink::plainSink;
  void SetEqualizeDelay(int64_t ns) override {
    c_.log.push_back("SetEqualizeDelay " + std::to_string(ns));
  }
  void SetChannel(const std::string& ch) override { c_.log.push_back("SetChannel " + ch); }
};

struct playerFixture : ::testing::Test {
  calls c;
  fakeClock clk{c};
  fakeSub sub{c};
  fullSink sink{c};
  id::ID self = id::New();
  // The clockStats here is empty, so Status keeps the sink's Synced and leaves offset and RTT at
  // 0.
  localPlayer p{self, clk, sub, sink, nullptr};
};

TEST_F(playerFixture, AttachPointsClockThenArmsThenSubscribesAndDetachUndoes) {
  auto src = netx::Endpoint::Loopback4(9200), clock = netx::Endpoint::Loopback4(9090);
  // Uses Gen 0 with the failing fakeSub: the attach still completes, Playing turns true, and
  // Detach unsubscribes before disarming.
  p.Attach(Attach{src, clock, 0, stream::Codec::PCM, stream::Transport::TCP, 300});
  EXPECT_TRUE(p.Status().Playing);
  p.Detach();
  EXPECT_FALSE(p.Status().Playing);
  EXPECT_EQ(c.log,
            (std::vector<std::string>{"SetMaster 127.0.0.1:9090 0", "Reset 0",
                                      "Subscribe 127.0.0.1:9200 0 tcp", "Unsubscribe", "Disarm"}));
}

TEST_F(playerFixture, SettingsReachThePlayout) {
  p.SetDelay(-200);
  p.SetEqualize(0);
  // -30 is raised to 0, so this call logs the same line as the one before it.
  p.SetEqualize(-30);
  p.SetEqualize(40);
  p.SetChannel(1);
  p.SetChannel(2);
  // Mode 7 is neither left nor right, so it maps to stereo.
  p.SetChannel(7);
  // 250 is capped at 100, which gives gain 1.0.
  p.SetVolume(250, false);
  EXPECT_EQ(p.LastVolPct(), 100);
  // Muting sends gain 0 yet keeps 40 as the last volume, and the unmute below restores it as 0.4.
  p.SetVolume(40, true);
  EXPECT_TRUE(p.Muted());
  EXPECT_EQ(p.LastVolPct(), 40);
  p.SetVolume(40, false);
  EXPECT_EQ(c.log, (std::vector<std::string>{
                       "SetDelayOffset " + std::to_string(-200 * kMs), "SetEqualizeDelay 0",
                       "SetEqualizeDelay 0", "SetEqualizeDelay " + std::to_string(40 * kMs),
                       "SetChannel L", "SetChannel R", "SetChannel stereo", "SetGain 1.000000",
                       "SetGain 0.000000", "SetGain 0.400000"}));
}

TEST(LocalPlayer, OptionalPlayoutOperationsAreSkippedWhenAbsent) {
  calls c;
  fakeClock clk{c};
  fakeSub sub{c};
  plainSink sink{c};
  localPlayer p(id::New(), clk, sub, sink, nullptr);
  p.SetEqualize(100);
  p.SetChannel(1);
  // SetCap does nothing on a local player, so the log stays empty along with the two skipped
  // optional calls.
  p.SetCap(3, true);
  EXPECT_TRUE(c.log.empty());
}

TEST_F(playerFixture, StatusCopiesAndClampsThePlayoutStats) {
  // Worked cases: 70000 buffered caps at 65535 and -4 rises to 0. Rates are multiplied by 1000 and
  // truncated toward zero, so -3.9999 gives -3999, and out-of-range rates stop at the int32
  // limits.
  struct tc {
    int buffered;
    double ratePPM;
    uint16_t wantBuffered;
    int32_t wantRate;
  } cases[] = {
      {70'000, 12.3456, 65535, 12345},
      {-4, -3.9999, 0, -3999},
      {120, 1e12, 120, INT32_MAX},
      {0, -1e12, 0, INT32_MIN},
  };
  for (const auto& t : cases) {
    sink.stats = contracts::SinkStats{.Played = 5,
                                      .Silence = 6,
                                      .LateDrop = 7,
                                      .Synced = true,
                                      .RatePPM = t.ratePPM,
                                      .Buffered = t.buffered,
                                      .DeviceDelayNs = 40 * kMs,
                                      .PhaseErrNs = -kMs,
                                      .Calibrated = true,
                                      .SamplesInjected = 8,
                                      .SamplesDropped = 9};
    auto s = p.Status();
    EXPECT_EQ(s.Buffered, t.wantBuffered) << t.buffered;
    EXPECT_EQ(s.RatePPMx1000, t.wantRate) << t.ratePPM;
    EXPECT_EQ(s.NodeID, self);
    EXPECT_TRUE(s.Synced);
    EXPECT_EQ(s.Played, 5u);
    EXPECT_EQ(s.Silence, 6u);
    EXPECT_EQ(s.Late, 7u);
    EXPECT_EQ(s.DeviceDelayNs, 40 * kMs);
    EXPECT_EQ(s.PhaseErrNs, -kMs);
    EXPECT_TRUE(s.Calibrated);
    EXPECT_EQ(s.SamplesInjected, 8u);
    EXPECT_EQ(s.SamplesDropped, 9u);
    // Status does not set LastSeq, so it keeps its zero default.
    EXPECT_EQ(s.LastSeq, 0u);
  }
}

TEST(LocalPlayer, ClockStatsOverrideSyncAndFillOffsetAndRTT) {
  calls c;
  fakeClock clk{c};
  fakeSub sub{c};
  fullSink sink{c};
  sink.stats.Synced = true;
  // The clock reports not synced while the sink reports synced; the clock's answer wins.
  localPlayer p(id::New(), clk, sub, sink, [] { return ClockStats{-1234, 567, false}; });
  auto s = p.Status();
  EXPECT_FALSE(s.Synced);
  EXPECT_EQ(s.OffsetNs, -1234);
  EXPECT_EQ(s.RTTNs, 567);
}

TEST(ChanMode, TextAndByteMapBothWays) {
  EXPECT_EQ(chanModeByte("L"), 1);
  EXPECT_EQ(chanModeByte("R"), 2);
  // Lower-case l is not matched, and any unknown byte such as 200 maps back to stereo.
  EXPECT_EQ(chanModeByte("l"), 0);
  EXPECT_EQ(chanModeByte("stereo"), 0);
  EXPECT_EQ(chanModeByte(""), 0);
  EXPECT_EQ(chanModeString(1), "L");
  EXPECT_EQ(chanModeString(2), "R");
  EXPECT_EQ(chanModeString(0), "stereo");
  EXPECT_EQ(chanModeString(200), "stereo");
}

}  // namespace
}  // namespace velmora::playback
