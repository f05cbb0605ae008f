/*
 * Implements the file backend, which appends whole frames to a file at real-time pace. newBackend
 * opens the path; Write first computes, under mu_, when this frame is due from the pacing run's
 * start_ and paced_ count, sleeps outside the lock on the injected time source, then writes under
 * the lock. Interrupt and Close stop the stop source, which wakes any sleeping writer and fails
 * every later Write. The fd_, counters and pacing fields are shared under mu_.
 */
#include "internal/sink/device/file/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace velmora::sink::device::file {

namespace {

const errs::Kind ErrClosed{"file: closed"};

// See the null sink: a writer that stopped for longer than this starts a new
// pacing run rather than bursting through the gap.
constexpr int64_t kResyncNs = timebase::kSecond;

}  // namespace

errs::Result<std::shared_ptr<Backend>> newBackend(const std::string& path,
                                                  timebase::TimeSource& now) {
  if (path.empty()) return errs::Fail(errs::Error("file backend: empty path"));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errs::Fail(errs::Wrap(errs::Sys("open", path, errno), "file backend"));
  return std::shared_ptr<Backend>(new Backend(path, fd, now));
}

Backend::~Backend() {
  if (fd_ >= 0) ::close(fd_);
}

errs::Status Backend::Write(std::span<const uint8_t> frame) {
  if (frame.size() != kFrameBytes) {
    return errs::Fail(errs::Errorf("file: frame {} bytes, want {}", frame.size(), kFrameBytes));
  }
  if (done_.stop_requested()) return errs::Fail(ErrClosed);
  std::optional<int64_t> deadline;
  {
    std::lock_guard lock(mu_);
    int64_t now = now_.Now();
    // A new run starts on the first write or when the frame is more than a second past its due
    // time. For example, with start_ 0 and 3 frames paced, the frame is due at 60 ms: a write at
    // 1.1 s restarts the run, while one at 0.5 s keeps the run with an already-passed deadline.
    if (!started_ || now - (start_ + static_cast<int64_t>(paced_) * kFrameNs) > kResyncNs) {
      started_ = true;
      start_ = now;
      paced_ = 0;
    } else {
      deadline = start_ + static_cast<int64_t>(paced_) * kFrameNs;
    }
  }
  // The sleep is outside the lock so Interrupt, Close and stats are not held up; false means the
  // stop source fired.
  if (deadline && !now_.SleepUntil(*deadline, done_.get_token())) {
    return errs::Fail(ErrClosed);
  }

  std::lock_guard lock(mu_);
  // Close may have closed the file while this write slept.
  if (fd_ < 0) return errs::Fail(ErrClosed);
  size_t off = 0;
  while (off < frame.size()) {
    ssize_t n = ::write(fd_, frame.data() + off, frame.size() - off);
    // A write interrupted by a signal is retried, and short writes loop until the whole frame is
    // out.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writeErr_++;
      // A zero-byte write sets no errno, so it is reported as EIO.
      return errs::Fail(errs::Sys("write", path_, n < 0 ? errno : EIO));
    }
    off += static_cast<size_t>(n);
  }
  frames_++;
  // Only written frames advance the schedule, so a failed write does not push later deadlines
  // forward.
  paced_++;
  return {};
}

void Backend::Interrupt() {
  done_.request_stop();
}

errs::Status Backend::Close() {
  // Stopping first wakes a sleeping writer, so Close need not wait out its pacing sleep for the
  // lock.
  Interrupt();
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  // EINTR from close is not reported, and fd_ is already -1 in every case, so the descriptor is
  // never closed twice.
  if (rc != 0 && errno != EINTR) return errs::Fail(errs::Sys("close", path_, errno));
  return {};
}

DeviceStats Backend::DeviceStats() {
  std::lock_guard lock(mu_);
  device::DeviceStats st;
  st.Kind = "file";
  st.FramesWritten = frames_;
  st.WriteErrors = writeErr_;
  return st;
}

void Register(Registry& reg) {
  reg.Register("file",
               [&time = reg.Time()](const std::string& path,
                                    logging::Logger) -> errs::Result<std::shared_ptr<Sink>> {
                 auto b = newBackend(path, time);
                 if (!b) return errs::Fail(b.error());
                 return std::shared_ptr<Sink>(std::move(*b));
               });
}

}  // namespace velmora::sink::device::file
