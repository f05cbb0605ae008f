/*
 * Implements the node's own Player and the adapters it uses. A localPlayer turns each control
 * operation into calls on three borrowed parts: a Clock pointed at the master, a Subscriber that
 * fetches frames, and the contracts::Sink that plays them out. The sink's optional equalize and
 * channel operations are used only when it offers them. Status merges the sink's stats, the
 * atomically kept flags and, when given, the clock's stats into one wire payload.
 */
#include "internal/playback/player.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/clock/clock.h"
#include "internal/stream/client.h"
#include "internal/timebase/timebase.h"

namespace velmora::playback {

// Matching is exact and case-sensitive, so "l" or an empty string gives stereo.
uint8_t chanModeByte(std::string_view channel) {
  if (channel == "L") return kChanLeft;
  if (channel == "R") return kChanRight;
  return kChanStereo;
}

std::string chanModeString(uint8_t mode) {
  switch (mode) {
    case kChanLeft: return "L";
    case kChanRight: return "R";
    default: return "stereo";
  }
}

namespace {

class followerClock final : public Clock {
 public:
  explicit followerClock(clock::Follower& f) : f_(f) {}
  void SetMaster(const netx::Endpoint& endpoint, uint32_t gen) override {
    f_.SetMaster(endpoint, gen);
  }

 private:
  clock::Follower& f_;
};

class clientSubscriber final : public Subscriber {
 public:
  explicit clientSubscriber(stream::Client& c) : c_(c) {}
  errs::Status Subscribe(const netx::Endpoint& addr, uint32_t gen, stream::Transport tr) override {
    return c_.Subscribe(addr, gen, tr);
  }
  void Unsubscribe() override { c_.Unsubscribe(); }

 private:
  stream::Client& c_;
};

// A rate in ppm × 1000 as the status carries it: truncated, and held inside
// the 32-bit field instead of wrapping (or worse, for a NaN).
int32_t ratePPMx1000(double ppm) {
  const double v = ppm * 1000;
  // NaN is the only value unequal to itself, so a NaN rate reports 0.
  if (!(v == v)) return 0;
  constexpr double lo = std::numeric_limits<int32_t>::min();
  constexpr double hi = std::numeric_limits<int32_t>::max();
  // Clamped first, then truncated toward zero: 12.3456 ppm gives 12345.6, sent as 12345; 1e12 ppm
  // stops at INT32_MAX.
  return static_cast<int32_t>(std::clamp(v, lo, hi));
}

}  // namespace

std::unique_ptr<Clock> FollowerClock(clock::Follower& f) {
  return std::make_unique<followerClock>(f);
}

std::unique_ptr<Subscriber> ClientSubscriber(stream::Client& c) {
  return std::make_unique<clientSubscriber>(c);
}

ClockStatsFunc FollowerClockStats(clock::Follower& f) {
  // Captures f by reference, so the follower must outlive the returned function; Synced means
  // MasterNow can produce a master time.
  return [&f] {
    const auto st = f.Stats();
    return ClockStats{st.OffsetNs, st.RTTNs, f.MasterNow().has_value()};
  };
}

localPlayer::localPlayer(id::ID self, Clock& clock, Subscriber& sub, contracts::Sink& sink,
                         ClockStatsFunc clockStats)
    : self_(self),
      clock_(clock),
      sub_(sub),
      sink_(sink),
      eq_(dynamic_cast<contracts::EqualizeDelaySetter*>(&sink)),
      chan_(dynamic_cast<contracts::ChannelSetter*>(&sink)),
      clockStats_(std::move(clockStats)) {}

void localPlayer::Attach(const playback::Attach& a) {
  clock_.SetMaster(a.Clock, a.Gen);
  // The tests pin this order: clock pointed at the master, then the sink reset for the generation,
  // then the subscription.
  sink_.Reset(a.Gen);
  // Not acted on: a failed TCP dial leaves the client unsubscribed until the
  // next changed attach, and the statuses show the master an empty buffer.
  (void)sub_.Subscribe(a.Source, a.Gen, a.Transport);
  // Set even when the subscription failed, so the status still reports playing.
  playing_.store(true);
}

void localPlayer::Detach() {
  sub_.Unsubscribe();
  sink_.Disarm();
  playing_.store(false);
}

void localPlayer::SetChannel(uint8_t mode) {
  if (chan_) chan_->SetChannel(chanModeString(mode));
}

void localPlayer::SetDelay(int ms) {
  // Widened to 64 bits before multiplying so large values cannot overflow int: -200 ms becomes
  // -200,000,000 ns.
  sink_.SetDelayOffset(static_cast<int64_t>(ms) * timebase::kMillisecond);
}

void localPlayer::SetEqualize(int ms) {
  // A negative value means no equalization: -30 becomes 0.
  if (eq_) eq_->SetEqualizeDelay(static_cast<int64_t>(std::max(ms, 0)) * timebase::kMillisecond);
}

void localPlayer::SetVolume(uint8_t percent, bool mute) {
  // Values over 100 are capped at 100. The volume is remembered even while muted, so 40 muted and
  // then unmuted restores gain 0.4.
  percent = std::min<uint8_t>(percent, 100);
  lastVolPct_.store(percent);
  muted_.store(mute);
  sink_.SetGain(mute ? 0.0 : percent / 100.0);
}

stream::StatusPayload localPlayer::Status() {
  const contracts::SinkStats st = sink_.Stats();
  stream::StatusPayload s;
  s.NodeID = self_;
  s.Playing = playing_.load();
  s.Synced = st.Synced;
  // The sink's count is held in 16 bits: 70000 reports 65535, and negatives report 0.
  s.Buffered = static_cast<uint16_t>(std::clamp(st.Buffered, 0, 65535));
  s.RatePPMx1000 = ratePPMx1000(st.RatePPM);
  s.Played = st.Played;
  s.Silence = st.Silence;
  s.Late = st.LateDrop;
  s.DeviceDelayNs = st.DeviceDelayNs;
  s.PhaseErrNs = st.PhaseErrNs;
  s.Calibrated = st.Calibrated;
  s.SamplesInjected = st.SamplesInjected;
  s.SamplesDropped = st.SamplesDropped;
  // With an empty clockStats, offset and RTT stay zero and the sink's Synced is kept; otherwise
  // the clock's Synced replaces it.
  if (clockStats_) {
    const ClockStats c = clockStats_();
    s.OffsetNs = c.OffsetNs;
    s.RTTNs = c.RTTNs;
    s.Synced = c.Synced;
  }
  return s;
}

std::unique_ptr<Player> NewLocal(id::ID self, Clock& clock, Subscriber& sub, contracts::Sink& sink,
                                 ClockStatsFunc clockStats) {
  return std::make_unique<localPlayer>(self, clock, sub, sink, std::move(clockStats));
}

}  // namespace velmora::playback
