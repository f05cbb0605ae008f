// The "file" backend: appends raw PCM (no header) to a file at real-time pace.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "internal/sink/device/device.h"
#include "internal/sink/device/registry.h"
#include "internal/timebase/timebase.h"

namespace velmora::sink::device::file {

class Backend final : public Sink, public Interrupter, public StatsReporter {
 public:
  ~Backend() override;

  errs::Status Write(std::span<const uint8_t> frame) override;
  // Permanent: every later Write fails with "file: closed".
  void Interrupt() override;
  errs::Status Close() override;
  device::DeviceStats DeviceStats() override;

 private:
  friend errs::Result<std::shared_ptr<Backend>> newBackend(const std::string&,
                                                           timebase::TimeSource&);
  Backend(std::string path, int fd, timebase::TimeSource& now)
      : path_(std::move(path)), now_(now), fd_(fd) {}

  const std::string path_;
  timebase::TimeSource& now_;
  std::stop_source done_;

  std::mutex mu_;
  int fd_;  // -1 once closed
  bool started_ = false;
  int64_t start_ = 0;
  uint64_t frames_ = 0;
  uint64_t paced_ = 0;  // frames of the current pacing run
  uint64_t writeErr_ = 0;
};

// Opens path for appending, creating it with mode 0644.
errs::Result<std::shared_ptr<Backend>> newBackend(const std::string& path,
                                                  timebase::TimeSource& now);

// Registers the "file" factory; its argument is the path.
void Register(Registry& reg);

}  // namespace velmora::sink::device::file
