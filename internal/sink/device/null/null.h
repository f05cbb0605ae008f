// The "null" backend: discards audio at real-time pace. It is the last resort
// of every automatic choice and the resilient backend's discard sink.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>

#include "internal/sink/device/device.h"
#include "internal/sink/device/registry.h"
#include "internal/timebase/timebase.h"

namespace velmora::sink::device::null {

class Null final : public Sink, public Interrupter, public StatsReporter {
 public:
  // With pace, each Write returns when its frame would have finished playing
  // on a device started at the first Write.
  explicit Null(timebase::TimeSource& now, bool pace = true) : now_(now), pace_(pace) {}

  errs::Status Write(std::span<const uint8_t> frame) override;
  // Both end pacing at once; later writes return at once without counting.
  void Interrupt() override;
  errs::Status Close() override;
  device::DeviceStats DeviceStats() override;
  uint64_t Written();

 private:
  timebase::TimeSource& now_;
  const bool pace_;
  std::stop_source done_;

  std::mutex mu_;
  uint64_t written_ = 0;
  bool started_ = false;
  int64_t start_ = 0;
  int64_t n_ = 0;  // frames paced since start_
  bool closed_ = false;
};

// New makes a pacing null sink.
std::shared_ptr<Null> New(timebase::TimeSource& now);

// Registers the "null" factory (its argument is ignored; it never fails).
void Register(Registry& reg);

}  // namespace velmora::sink::device::null
