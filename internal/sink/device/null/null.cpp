#include "internal/sink/device/null/null.h"

namespace velmora::sink::device::null {

// A writer further behind its schedule than this has not been writing (the
// resilient backend only uses its discard sink while resting): pacing starts
// over instead of letting the writer burst through the gap unpaced.
static constexpr int64_t kResyncNs = timebase::kSecond;

errs::Status Null::Write(std::span<const uint8_t> frame) {
  if (frame.size() != kFrameBytes) {
    return errs::Fail(errs::Errorf("null: frame {} bytes, want {}", frame.size(), kFrameBytes));
  }
  std::unique_lock lock(mu_);
  if (closed_) return {};
  if (pace_) {
    int64_t now = now_.Now();
    if (!started_ || now - (start_ + n_ * kFrameNs) > kResyncNs) {
      started_ = true;
      start_ = now;
      n_ = 0;
    }
    n_++;
    int64_t deadline = start_ + n_ * kFrameNs;
    lock.unlock();
    now_.SleepUntil(deadline, done_.get_token());
    lock.lock();
  }
  written_++;
  return {};
}

void Null::Interrupt() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  done_.request_stop();
}

errs::Status Null::Close() {
  Interrupt();
  return {};
}

DeviceStats Null::DeviceStats() {
  std::lock_guard lock(mu_);
  device::DeviceStats st;
  st.Kind = "null";
  st.FramesWritten = written_;
  return st;
}

uint64_t Null::Written() {
  std::lock_guard lock(mu_);
  return written_;
}

std::shared_ptr<Null> New(timebase::TimeSource& now) {
  return std::make_shared<Null>(now);
}

void Register(Registry& reg) {
  reg.Register("null",
               [&time = reg.Time()](const std::string&, logging::Logger)
                   -> errs::Result<std::shared_ptr<Sink>> { return New(time); });
}

}  // namespace velmora::sink::device::null
