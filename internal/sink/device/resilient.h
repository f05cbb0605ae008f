// The resilient backend: one Sink over an ordered chain of output candidates
// that keeps the player writing whatever happens to the outputs. A failing
// output is closed and the next candidate opened; when every candidate keeps
// failing it rests (2 s, doubling up to 60 s) while a pacing discard sink
// absorbs the audio.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/sink/device/device.h"
#include "internal/sink/device/registry.h"
#include "internal/timebase/timebase.h"

namespace velmora::sink::device {

inline const errs::Kind ErrBackendClosed{"device: backend closed"};

class Resilient final : public Sink,
                        public DelayReporter,
                        public LatencyReporter,
                        public Flusher,
                        public Interrupter,
                        public StatsReporter,
                        public DeviceSelector,
                        public ActiveReporter,
                        public Reviver {
 public:
  static constexpr int64_t kInitialBackoffNs = 2 * timebase::kSecond;
  static constexpr int64_t kMaxBackoffNs = 60 * timebase::kSecond;
  static constexpr int64_t kStableNs = 2 * timebase::kSecond;

  // reg opens the candidates (and rebuilds them on SetPreferred) and must
  // outlive the backend; discard takes the audio while nothing plays and
  // should pace like a device. log should carry "comp".
  Resilient(const Registry& reg, std::vector<Candidate> cands, std::shared_ptr<Sink> discard,
            timebase::TimeSource& now, const logging::Logger& log);
  ~Resilient() override;

  // Never fails because of an output: a failing output is replaced and the
  // frame is lost. Fails only after Close or when the discard sink fails.
  errs::Status Write(std::span<const uint8_t> frame) override;
  errs::Status Close() override;
  std::shared_ptr<void> As(Caster cast) override;

  std::optional<int64_t> Delay() override;
  int64_t ConfiguredLatencyNs() override;
  void Flush() override;
  void Interrupt() override;
  device::DeviceStats DeviceStats() override;
  bool SetPreferred(const std::string& device) override;
  void OnActive(std::function<void(const std::string& kind)> cb) override;
  void Revive() override;

 private:
  std::shared_ptr<Sink> activeCopy();
  void openFromLocked();
  void advanceLocked();
  void enterRestLocked();
  void closeActiveLocked();
  void clearRestLocked();

  const Registry& reg_;
  timebase::TimeSource& now_;
  logging::Logger log_;
  std::shared_ptr<Sink> discard_;

  std::mutex mu_;
  std::vector<Candidate> cands_;
  size_t idx_ = 0;
  std::shared_ptr<Sink> active_;
  int64_t since_ = 0;
  int fails_ = 0;
  int64_t backoff_ = kInitialBackoffNs;
  std::optional<int64_t> restAt_;
  bool closed_ = false;
  uint64_t rotations_ = 0;
  bool resting_ = false;
  std::function<void(const std::string&)> onActive_;
  std::string pendingReport_;
};

}  // namespace velmora::sink::device
