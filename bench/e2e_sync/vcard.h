// A virtual sound card for measurement: it consumes samples at its own crystal
// rate, 48000 × (1 + ppm) per second of the system's monotonic clock, from a
// buffer of fixed latency, blocks a write while that buffer is full, reports
// its queue, and notes the monotonic time at which every click leaves the
// buffer (the centre of its energy). Monotonic times are comparable across
// processes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/sink/device/device.h"

namespace velmora::e2e {

class VirtualCard final : public sink::device::Sink,
                          public sink::device::DelayReporter,
                          public sink::device::LatencyReporter,
                          public sink::device::Interrupter {
 public:
  // clickLog: a file that receives one line "steady-ns" per click onset, or "".
  VirtualCard(double ppm, int64_t latencyNs, const std::string& clickLog);
  ~VirtualCard() override;

  errs::Status Write(std::span<const uint8_t> frame) override;
  errs::Status Close() override;
  std::optional<int64_t> Delay() override;
  int64_t ConfiguredLatencyNs() override { return latencyNs_; }
  void Interrupt() override;

  uint64_t underruns();

 private:
  int64_t consumedAt(int64_t t) const;  // samples taken by steady time t
  void catchUpLocked(int64_t now);
  // Keeps a sample for the part of a click's window before its onset.
  void remember(int64_t idx, int16_t l);

  const double rate_;
  const int64_t latencyNs_;
  const int64_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool interrupted_ = false;
  bool started_ = false;
  int64_t startNs_ = 0;
  int64_t base_ = 0;
  int64_t written_ = 0;
  uint64_t underruns_ = 0;
  int quietRun_ = 1 << 20;  // samples below the click threshold so far
  // The click being measured: samples left in its window, the window's
  // first sample's time, and its energy and energy-weighted time (from that
  // one). The last samples and their times, for the part of the window
  // before the onset.
  int clickLeft_ = 0;
  double clickAt_ = 0, clickEnergy_ = 0, clickMoment_ = 0;
  std::vector<std::pair<int64_t, int16_t>> recent_;  // sample index, left channel
  size_t recentNext_ = 0;
  std::FILE* log_ = nullptr;
};

// Steady (monotonic) clock in ns, the time base shared by all processes.
int64_t SteadyNow();

// Reads "key value" lines (what e2e_node prints when it ends) until end of file.
std::map<std::string, double> ReadKV(int fd);

}  // namespace velmora::e2e
