// The Playout: a player's clocked output. Frames pushed with presentation
// times on the master's clock wait in a jitter buffer; the device is started
// so that the first is heard at its deadline and then fed continuously through
// the rate servo and resampler, so that the device keeps pace with the master.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/contracts/clock.h"
#include "internal/contracts/sink.h"
#include "internal/contracts/types.h"
#include "internal/errs/errs.h"
#include "internal/logging/logging.h"
#include "internal/sink/device/device.h"
#include "internal/sink/gain.h"
#include "internal/sink/jitter.h"
#include "internal/sink/resampler.h"
#include "internal/sink/servo.h"
#include "internal/timebase/timebase.h"

namespace velmora::sink {

inline const errs::Kind ErrBusy{"sink: busy (session active or tone already playing)"};

inline constexpr int64_t kFrameNs = 20 * timebase::kMillisecond;

struct PlayoutConfig {
  std::shared_ptr<device::Sink> Out;  // required
  contracts::Clock* Clock = nullptr;  // required; must outlive the playout
  int BufferMs = 0;                   // default 300
  std::function<void()> Restart;      // called on the first starvation
  logging::Logger Log = logging::Logger::Discard();
  double Volume = 0;                    // clamped to 0..1
  int DelayMs = 0;                      // clamped to -500..500
  std::string Channel;                  // "L", "R", else stereo
  int JitterCap = 0;                    // default 256
  int64_t WatchdogNs = 0;               // starvation period, default 2 s
  timebase::TimeSource* Now = nullptr;  // default: the real clock
  servoConfig Servo{0, 0, 0, 0};        // Kp <= 0: the defaults
};

class Playout final : public contracts::Sink,
                      public contracts::ArmedGenReporter,
                      public contracts::EqualizeDelaySetter,
                      public contracts::ChannelSetter {
 public:
  explicit Playout(PlayoutConfig cfg);
  ~Playout() override;
  Playout(const Playout&) = delete;
  Playout& operator=(const Playout&) = delete;

  // Takes a copy of one decoded frame of session gen.
  void Push(uint32_t gen, uint64_t seq, int64_t ptsMaster,
            std::span<const uint8_t> payload) override;
  // Arms the playout for a session generation.
  void Reset(uint32_t gen) override;
  void Disarm() override;
  std::pair<uint32_t, bool> ArmedGen() override;

  void SetGain(double volume) override;
  void SetChannel(const std::string& text) override;
  void SetDelayOffset(int64_t ns) override;
  void SetEqualizeDelay(int64_t ns) override;
  void SwapBackend(std::shared_ptr<device::Sink> out);
  bool PreferOutputDevice(const std::string& device);

  // Whether frame seq of session gen can no longer be played in time (its
  // slot has been played, or its deadline less the device's lead has
  // passed), so that a receiver waiting for it should move on.
  // aheadNs is how long the caller may go before it asks again (a reader
  // that coalesces its reads): a frame that will have expired by then is
  // given up now, or the frames waiting behind it would come too late.
  bool Expired(uint32_t gen, uint64_t seq, int64_t aheadNs = 0);

  contracts::SinkStats Stats() override;
  // Plays a 440 Hz tone for d (outside (0, 5 s]: 1 s) while no session is armed.
  errs::Status TestTone(int64_t durationNs);
  errs::Status Close() override;

 private:
  struct Caps {
    std::shared_ptr<device::DelayReporter> delay;
    std::shared_ptr<device::LatencyReporter> latency;
    std::shared_ptr<device::Flusher> flush;
    std::shared_ptr<device::Interrupter> interrupt;
    std::shared_ptr<device::Preparer> prepare;
  };
  static Caps queryCaps(const std::shared_ptr<device::Sink>& out);

  void loop(std::stop_token stop);
  void writeWatchdog(std::stop_token stop);
  void tone(int frames, std::stop_token stop);

  // Each of these is called with mu_ held by lock and may release it.
  void prime(std::unique_lock<std::mutex>& lock, std::stop_token stop);
  void playOne(std::unique_lock<std::mutex>& lock);
  void observe();
  std::function<void()> checkStarvation();
  void disarmLocked();
  // Drops the device's queue if a disarm asked for it; on the loop thread
  // only, between writes, so a flush never lands on a write in flight.
  bool flushIfPending(std::unique_lock<std::mutex>& lock);
  // What the loop has to say, noted under mu_ and told after releasing it.
  // Writes in a row whose phase error was at least the step size, and its
  // sign.
  int stepRun_ = 0;
  int stepSign_ = 0;
  // The last step taken on an output that reports its delay: when, and its
  // sign (0: none since priming).
  int64_t lastStepAt_ = 0;
  int lastStepSign_ = 0;
  struct Notes {
    bool starved = false;       // the first starvation: a RESTART is requested
    bool stillStarved = false;  // the second: disarmed
    bool underrun = false;
    size_t buffered = 0;
    bool clamp = false;
    bool stats = false;
    contracts::SinkStats s;
    int64_t clampSeconds = 0;
    int64_t devLatNs = 0;
    bool reportsDelay = false;
    std::optional<int64_t> stepNs;  // the phase error stepped out
    bool stepRelative = false;      // taken as a new reference instead
  };
  void tell(const Notes& n);
  void reanchorLocked();
  std::optional<int64_t> deadlineLocked(uint64_t seq) const;
  // How far ahead of the master's schedule the next input sample is heard
  // when the device holds heldNs at local time t; empty without a clock.
  std::optional<int64_t> phaseLocked(int64_t t, int64_t heldNs) const;
  // The same at the local time whose master time is masterNs.
  int64_t phaseAtLocked(int64_t masterNs, int64_t heldNs) const;
  // Whether a delay report can be true (see observe).
  bool believableLocked(int64_t reportedNs) const;

  // The loop's wake-up: at most one pending, so many pushes cause one turn.
  void post();
  void waitWake(int64_t deadline, std::stop_token stop);

  timebase::TimeSource& now_;
  std::unique_ptr<timebase::TimeSource> ownedTime_;
  contracts::Clock* clock_;
  logging::Logger log_;
  std::function<void()> restart_;
  int64_t watchdogNs_;
  gainStage gain_;
  channelStage channel_;
  // The tone's own ramp: the tone and the play loop run on different threads.
  gainStage toneGain_;

  std::mutex mu_;
  jitterBuffer jb_;
  rateServo servo_;
  resampler rs_;
  uint32_t gen_ = 0;
  bool armed_ = false;
  bool closed_ = false;
  bool toneBusy_ = false;
  contracts::SinkStats stats_;
  int64_t lastPkt_ = 0;
  int64_t lastServoLog_ = 0;
  int64_t lastUnderrunLog_ = 0;
  uint64_t originSeq_ = 0;
  int64_t originPTS_ = 0;
  bool originSet_ = false;
  bool dacPrimed_ = false;
  int64_t fedAnchorPTS_ = 0;
  double fedAnchorCon_ = 0;
  bool restartHit_ = false;
  bool flushPending_ = false;
  Notes notes_;
  // Bumped by every change that invalidates a priming in progress: arming,
  // disarming, re-anchoring, swapping the output.
  uint64_t epoch_ = 0;
  // The epoch and frame that priming last waited for the deadline of.
  std::optional<std::pair<uint64_t, uint64_t>> primeWait_;
  int64_t clampSince_ = 0;  // when the servo reached its clamp, 0 when it is not there
  bool clampWarned_ = false;
  std::shared_ptr<device::Sink> out_;
  Caps caps_;
  int64_t bufferNs_;
  int64_t delayOffsetNs_;
  int64_t equalizeDelayNs_ = 0;
  int64_t deviceLatencyNs_ = 0;
  std::vector<uint8_t> silence_;
  std::vector<uint8_t> frame_;  // the loop's output frame

  std::atomic<int64_t> writeStartNs_{0};

  std::mutex wakeMu_;
  bool wakePending_ = false;
  std::stop_source wakeSource_;

  std::once_flag closeOnce_;
  errs::Status closeResult_;
  std::jthread loopThread_;
  std::jthread watchdogThread_;
  std::jthread toneThread_;  // guarded by mu_
};

}  // namespace velmora::sink
