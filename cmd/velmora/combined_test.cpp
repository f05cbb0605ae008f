/*
 * Tests the master's status helpers and the local player's disable handling. The first test places
 * two player reports on either side of the freshness limit and checks that roomDelays keeps only
 * the recent one, while playbackStatuses lists both with their ages. The ApplyDisabled tests use a
 * fixture whose registry counts null-backend opens. They check that the local playout swaps to the
 * null backend and back only when "playback" changes, that each new backend kind is reported, and
 * that the output is kept when the null open fails.
 */
#include "cmd/velmora/combined.h"

#include <gtest/gtest.h>

#include "internal/sink/device/null/null.h"

namespace velmora::cmd {
namespace {

constexpr int64_t kMs = timebase::kMillisecond;

TEST(PlayerStatuses, OldReportsAreListedButGiveNoRoomDelay) {
  const id::ID fresh = id::New(), old = id::New();
  const int64_t now = 100 * timebase::kSecond;
  std::map<id::ID, source::PlaybackStatus> st;
  st[fresh].Status.DeviceDelayNs = 40 * kMs;
  st[fresh].Status.PhaseErrNs = 3 * kMs;
  st[fresh].Status.Calibrated = true;
  st[fresh].Status.Playing = true;
  st[fresh].Status.RatePPMx1000 = -12500;
  st[fresh].Status.Buffered = 14;
  // At an age of exactly 3 s the report still counts, so the freshness comparison is inclusive;
  // the old report is 1 ms past it.
  st[fresh].LastSeen = now - kRoomDelayMaxAgeNs;  // exactly at the limit: still fresh
  st[old].Status.DeviceDelayNs = 10 * kMs;
  st[old].LastSeen = now - kRoomDelayMaxAgeNs - kMs;

  auto delays = roomDelays(st, now);
  ASSERT_EQ(delays.size(), 1u);
  ASSERT_TRUE(delays.contains(fresh));
  // The expected 37 ms is the 40 ms device delay less the 3 ms phase error.
  EXPECT_EQ(delays[fresh].SetpointNs, 37 * kMs);
  EXPECT_TRUE(delays[fresh].Calibrated);
  EXPECT_TRUE(delays[fresh].Playing);

  auto listed = playbackStatuses(st, now);
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& s : listed) {
    if (s.NodeID == fresh) {
      // The ages are in milliseconds: 3 s for the fresh report and 3 s plus 1 ms for the old one.
      EXPECT_EQ(s.AgeMs, 3000);
      // RatePPMx1000 carries thousandths of a ppm, so -12500 is listed as -12.5.
      EXPECT_DOUBLE_EQ(s.RatePPM, -12.5);
      EXPECT_EQ(s.Buffered, 14);
    } else {
      EXPECT_EQ(s.NodeID, old);
      EXPECT_EQ(s.AgeMs, 3001);
      EXPECT_EQ(s.DeviceDelayNs, 10 * kMs);
    }
  }
}

// Every conversion answers nullopt, so the playout built on it never has a master time; these
// tests only open, swap and close outputs.
class noClock final : public contracts::Clock {
 public:
  std::optional<int64_t> MasterNow() const override { return std::nullopt; }
  std::optional<int64_t> MasterToLocal(int64_t) const override { return std::nullopt; }
  std::optional<int64_t> LocalToMaster(int64_t) const override { return std::nullopt; }
};

// Counts the outputs opened through a registry of its own: "null" and the
// configured "spec" backend.
struct swapFixture {
  timebase::FakeTime time;
  sink::device::Registry reg{time};
  int nullOpens = 0;
  // Makes the "null" factory return an error, for the test where disabling cannot open the null
  // backend.
  bool nullFails = false;
  noClock clk;
  std::unique_ptr<sink::Playout> playout;
  playerHandle h;

  swapFixture() {
    reg.Register("null", [this](const std::string&, logging::Logger) {
      nullOpens++;
      if (nullFails) {
        return errs::Result<std::shared_ptr<sink::device::Sink>>(
            errs::Fail(errs::Error("null: refused")));
      }
      return errs::Result<std::shared_ptr<sink::device::Sink>>(
          std::make_shared<sink::device::null::Null>(time, false));
    });
    reg.Register("spec", [this](const std::string&, logging::Logger) {
      return errs::Result<std::shared_ptr<sink::device::Sink>>(
          std::make_shared<sink::device::null::Null>(time, false));
    });
    sink::PlayoutConfig pc;
    pc.Out = std::make_shared<sink::device::null::Null>(time, false);
    pc.Clock = &clk;
    pc.Now = &time;
    playout = std::make_unique<sink::Playout>(std::move(pc));
    // The handle borrows the playout that the fixture owns; the destructor closes it.
    h.sink = playout.get();
    h.disabled = std::make_shared<disableState>();
    // The handle starts on the configured "spec" backend, so re-enabling has an output spec to
    // restore from.
    h.outputSpec = "spec:x";
    h.outputDev = "default";
    h.backendName = "spec";
  }
  ~swapFixture() { (void)playout->Close(); }
};

TEST(ApplyDisabled, PlaybackSwapsToNullAndBackOnlyOnChange) {
  swapFixture f;
  std::vector<std::string> reported;
  f.h.reportBackend = [&](const std::string& kind) { reported.push_back(kind); };
  // Registered because the output spec is switched to a "file:" spec below, so re-enabling opens
  // through this factory and reports "file".
  f.reg.Register("file", [&f](const std::string&, logging::Logger) {
    return errs::Result<std::shared_ptr<sink::device::Sink>>(
        std::make_shared<sink::device::null::Null>(f.time, false));
  });
  f.h.outputSpec = "file:out.raw";
  std::string logged;
  logging::Logger log(logging::Level::Info, [&](std::string_view l) { logged += l; });

  applyDisabled(f.h, f.reg, {"opus"}, log);
  EXPECT_TRUE(f.h.disabled->has("opus"));
  EXPECT_EQ(f.nullOpens, 0) << "opus alone swaps nothing";

  applyDisabled(f.h, f.reg, {"opus", "playback"}, log);
  EXPECT_EQ(f.nullOpens, 1);
  EXPECT_NE(logged.find("playback disabled; sink swapped to null backend"), std::string::npos);
  applyDisabled(f.h, f.reg, {"playback"}, log);
  // Sending "playback" again opens nothing new, but the list is still published, which drops
  // "opus".
  EXPECT_EQ(f.nullOpens, 1) << "the same playback setting twice swaps once";
  EXPECT_FALSE(f.h.disabled->has("opus"));

  EXPECT_EQ(reported, std::vector<std::string>{"null"});

  applyDisabled(f.h, f.reg, {}, log);
  // The configured output comes back wrapped in a resilient backend, which
  // opens its device at the first write.
  EXPECT_NE(logged.find("playback re-enabled; sink swapped back"), std::string::npos) << logged;
  // No warning was logged, so reopening the configured output raised no error.
  EXPECT_EQ(logged.find("level=WARN"), std::string::npos) << logged;
  EXPECT_FALSE(f.h.disabled->has("playback"));
  // The cluster learns which output plays again.
  EXPECT_EQ(reported, (std::vector<std::string>{"null", "file"}));
}

TEST(ApplyDisabled, AFailedNullOpenKeepsTheOutputButPublishesTheSet) {
  swapFixture f;
  f.nullFails = true;
  std::string logged;
  logging::Logger log(logging::Level::Info, [&](std::string_view l) { logged += l; });
  applyDisabled(f.h, f.reg, {"playback"}, log);
  EXPECT_TRUE(f.h.disabled->has("playback"));
  EXPECT_NE(logged.find("playback disable: null backend open failed"), std::string::npos);
  // Nothing was swapped, so the playout keeps its previous output.
  EXPECT_EQ(logged.find("sink swapped"), std::string::npos);
}

}  // namespace
}  // namespace velmora::cmd
