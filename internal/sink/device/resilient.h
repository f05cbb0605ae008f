// The resilient backend: one Sink over an ordered chain of output candidates
// that keeps the player writing whatever happens to the outputs. A failing
// output is closed and the next candidate opened; when every candidate keeps
// failing it rests (2 s, doubling up to 60 s) while a pacing discard sink
// absorbs the audio.
//
// Opening and closing an output can block (a busy device, a player tool
// that takes its time to exit): neither runs under the backend's lock, so
// Interrupt, Close and the capability calls never wait for them.
#pragma once

#include <atomic>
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
                        public Preparer,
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
  // Opens the first candidate that opens unless an output is open, the
  // chain rests or it is closed.
  void Prepare() override;
  void Flush() override;
  void Interrupt() override;
  device::DeviceStats DeviceStats() override;
  bool SetPreferred(const std::string& device) override;
  void OnActive(std::function<void(const std::string& kind)> cb) override;
  void Revive() override;

 private:
  std::shared_ptr<Sink> activeCopy();
  // The output to write to, opened when none is and the chain does not
  // rest: nullptr means the discard sink, or a closed backend. Called and
  // returning with the lock held; releases it around opens. The kind of an
  // output that became active lands in kind, for the OnActive callback.
  std::shared_ptr<Sink> currentLocked(std::unique_lock<std::mutex>& lock,
                                      std::function<void(const std::string&)>& report,
                                      std::string& kind);
  // Opens the first candidate that opens, from idx_, releasing the lock
  // around each open; nullptr when none did or the chain changed meanwhile.
  std::shared_ptr<Sink> openActive(std::unique_lock<std::mutex>& lock);
  void advanceLocked();
  void enterRestLocked();
  // Moves the active output to retired_, to be closed once the lock is
  // released (closeRetired).
  void closeActiveLocked();
  void closeRetired(std::unique_lock<std::mutex>& lock);
  void clearRestLocked();
  // Log lines are noted under the lock and written once it is released: a
  // slow log sink must not hold up the writer and every capability call.
  template <class F>
  void noteLocked(F&& tell);
  void tellNotes();
  struct TellOnExit {
    Resilient* r;
    ~TellOnExit() { r->tellNotes(); }
  };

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
  std::vector<std::shared_ptr<Sink>> retired_;
  bool opening_ = false;
  // Bumped by every change of the chain (SetPreferred, Revive, Close): an
  // open under way for the old chain is thrown away.
  uint64_t chainGen_ = 0;
  // A write that fails while a flush runs lost its frame to the flush; the
  // output is not failing.
  std::atomic<uint64_t> flushes_{0};
  std::vector<std::function<void()>> notes_;
  std::atomic<bool> notesPending_{false};
};

}  // namespace velmora::sink::device
