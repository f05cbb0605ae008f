// A virtual sound card for measurement: it consumes samples at its own crystal
// rate, 48000 × (1 + ppm) per second of the system's monotonic clock, from a
// buffer of fixed latency, blocks a write while that buffer is full, reports
// its queue, and notes the monotonic time at which every click leaves the
// buffer (the centre of the energy of its low band). Monotonic times are
// comparable across processes.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/sink/device/device.h"

namespace velmora::e2e {

// Finds clicks in one channel of a stream of samples and times each by the
// centre of the energy of its band below 4 kHz, in samples of the stream.
//
// A click is a burst of noise up to the Nyquist frequency. How much of its
// upper band an interpolating resampler keeps depends on the fractional
// position it reads at, so the centre of the full band's energy moved by up
// to six samples (125 us) between two players that read the same click a
// fraction of a sample apart, by an amount each click's own noise decides:
// now and then one click showed the rooms that far apart, and the next was
// back in line. The low band comes through at any read position, and its
// centre follows the stream's to within two hundredths of a sample.
class ClickTimer {
 public:
  ClickTimer();
  // The next sample and its index in the stream (indices consecutive since
  // the last forget). Returns the centre of a click, as a fractional index,
  // with the sample that completes its window.
  std::optional<double> add(int64_t index, int16_t v);
  // The same for a run of samples if none of them is loud and no window is
  // open, at the cost of a scan (the card stands for hardware, and runs in
  // the player's process); false, with nothing taken, otherwise.
  bool addQuiet(std::span<const int16_t> v);
  // A gap in the stream: no click is measured across it.
  void forget();

  // A click is a sample at least this loud after at least kQuiet quieter
  // ones; it is measured over a window from kBefore samples before that
  // sample to kAfter after it. A lossy codec spreads a little of a click
  // ahead of it, and where that, or the click's own first samples, cross a
  // threshold varies by whole samples between decoders and resampling
  // ratios: the window takes all of it in whichever sample crosses.
  static constexpr int kThreshold = 8000;
  static constexpr int kQuiet = 480;
  static constexpr int kBefore = 192;  // 4 ms
  static constexpr int kAfter = 288;   // 6 ms: the 2 ms click and what a codec spreads after it
  static constexpr int kTaps = 16;     // each side of the low-pass filter's centre

 private:
  std::array<double, 2 * kTaps + 1> taps_;
  int quietRun_ = 1 << 20;  // samples below the threshold so far
  // The last kBefore samples, for the part of a window before its onset.
  std::array<int16_t, kBefore> recent_{};
  int recentLen_ = 0;
  int recentNext_ = 0;
  // The window being measured: its samples so far, its first sample's
  // index, and how many samples it still needs.
  std::vector<int16_t> window_;
  int64_t windowFirst_ = 0;
  int windowLeft_ = 0;
};

class VirtualCard final : public sink::device::Sink,
                          public sink::device::DelayReporter,
                          public sink::device::LatencyReporter,
                          public sink::device::Interrupter {
 public:
  // clickLog: a file that receives one line "steady-ns" per click, or "".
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
  ClickTimer clicks_;  // of the left channel
  std::FILE* log_ = nullptr;
};

// Steady (monotonic) clock in ns, the time base shared by all processes.
int64_t SteadyNow();

// Reads "key value" lines (what e2e_node prints when it ends) until end of file.
std::map<std::string, double> ReadKV(int fd);
// Reads n such lines and no further, so that the rest is left for ReadKV;
// fewer when the file ends first.
std::map<std::string, double> ReadKVLines(int fd, int n);

}  // namespace velmora::e2e
