// The output contract of the player: a Sink takes canonical frames, and may
// offer optional capabilities that callers discover with Query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/errs/errs.h"
#include "internal/timebase/timebase.h"

namespace velmora::sink::device {

// A canonical frame: 20 ms of 48 kHz stereo S16LE, 960 sample pairs.
inline constexpr size_t kFrameBytes = 3840;
inline constexpr int kFrameSamples = 960;
inline constexpr int64_t kFrameNs = 20 * timebase::kMillisecond;

// Every sink tolerates Close (and its capability calls) from another thread
// while a Write is in progress; the blocked Write then returns an error.
class Sink {
 public:
  virtual ~Sink() = default;
  // frame is one canonical frame; any other size is refused.
  virtual errs::Status Write(std::span<const uint8_t> frame) = 0;
  virtual errs::Status Close() = 0;

  // Applied by Query to what a wrapper currently delegates to. Returns
  // nullptr, or a pointer to the asked-for interface that shares ownership
  // of the object it belongs to.
  using Caster = std::shared_ptr<void> (*)(const std::shared_ptr<Sink>&);
  // Wrappers override this to let Query see the sink they currently forward
  // to; plain sinks have nothing to offer.
  virtual std::shared_ptr<void> As(Caster cast) {
    (void)cast;
    return nullptr;
  }
};

// Counters of an output; Rotations, Resting and BackoffMs are filled only by
// the resilient backend.
struct DeviceStats {
  std::string Kind;
  int64_t QueueNs = 0;
  bool QueueValid = false;
  int64_t ConfiguredLatencyNs = 0;
  uint64_t FramesWritten = 0;
  uint64_t WriteErrors = 0;
  uint64_t Underruns = 0;
  uint64_t Rotations = 0;
  bool Resting = false;
  int64_t BackoffMs = 0;

  bool operator==(const DeviceStats&) const = default;
};

class DelayReporter {
 public:
  virtual ~DelayReporter() = default;
  // Audio queued in the device and not yet audible, in ns; nullopt when the
  // device cannot tell right now.
  virtual std::optional<int64_t> Delay() = 0;
};

class LatencyReporter {
 public:
  virtual ~LatencyReporter() = default;
  // The buffer latency the device was opened with, in ns (0: unknown).
  virtual int64_t ConfiguredLatencyNs() = 0;
};

class Preparer {
 public:
  virtual ~Preparer() = default;
  // Opens the output now when it opens lazily on its first write, so that
  // what it reports (its latency above all) holds before that write. It may
  // block as an open does; it writes nothing.
  virtual void Prepare() = 0;
};

class Flusher {
 public:
  virtual ~Flusher() = default;
  // Drops queued audio; the sink takes new frames afterwards.
  virtual void Flush() = 0;
};

class Interrupter {
 public:
  virtual ~Interrupter() = default;
  // Makes a Write blocked in another thread return: the device stalled, and
  // an output may count it as a failure or restart itself. A shutdown
  // closes the sink instead, which ends such a write without either.
  virtual void Interrupt() = 0;
};

class StatsReporter {
 public:
  virtual ~StatsReporter() = default;
  virtual device::DeviceStats DeviceStats() = 0;
};

class DeviceSelector {
 public:
  virtual ~DeviceSelector() = default;
  // Switches to the named device ("" for the default); true when accepted.
  virtual bool SetPreferred(const std::string& device) = 0;
};

class ActiveReporter {
 public:
  virtual ~ActiveReporter() = default;
  // cb receives the backend kind ("alsa", "exec", …) of every output that
  // opens (on a write, or on Prepare); it is called outside the sink's locks.
  virtual void OnActive(std::function<void(const std::string& kind)> cb) = 0;
};

class Reviver {
 public:
  virtual ~Reviver() = default;
  // Ends any rest and retries the outputs from the first on the next Write
  // or Prepare.
  virtual void Revive() = 0;
};

namespace detail {
template <class T>
std::shared_ptr<void> castTo(const std::shared_ptr<Sink>& s) {
  return std::dynamic_pointer_cast<T>(s);
}
}  // namespace detail

// Query finds capability T on s: s itself when it implements T, otherwise
// what s's As hook offers (the output a wrapper currently plays on). The
// result shares ownership of the object that implements T, so it stays valid
// memory even if a wrapper replaces its output meanwhile; calls on an output
// that has been closed since do nothing or fail. nullptr when not offered.
template <class T>
std::shared_ptr<T> Query(const std::shared_ptr<Sink>& s) {
  if (!s) return nullptr;
  if (auto t = std::dynamic_pointer_cast<T>(s)) return t;
  return std::static_pointer_cast<T>(s->As(&detail::castTo<T>));
}

}  // namespace velmora::sink::device
