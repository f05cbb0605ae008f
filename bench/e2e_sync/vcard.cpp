/*
 * Models a sound card whose consumption depends only on the steady clock: consumedAt counts
 * samples taken since startNs_ at rate_, offset by base_. Write blocks until the buffer has room
 * for a frame, then passes the left channel to a ClickTimer. It maps each click's fractional
 * sample index back to steady nanoseconds on the same line. An underrun restarts that line at the
 * current time. ClickTimer opens a window on a loud onset after a quiet run, low-pass filters the
 * window and returns its energy centroid. The KV readers parse whitespace-separated "key value"
 * text from a descriptor.
 */
#include "bench/e2e_sync/vcard.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <sstream>

#include <unistd.h>

namespace velmora::e2e {

namespace {
constexpr double kRate = 48000;
constexpr double kLowBandHz = 4000;
}  // namespace

// kCut is 2 × 4000 / 48000 = 1/6 of Nyquist. At j = 0 the sinc takes its limit, kCut. The Hann
// denominator is kTaps + 1, so the outermost of the 33 taps are not zero.
ClickTimer::ClickTimer() {
  // A windowed sinc, zero-phase so that the band keeps the click where it
  // is: flat to 2 kHz, 34 dB or more down from 6 kHz, where interpolation
  // reshapes the noise by its read position.
  constexpr double kCut = 2 * kLowBandHz / kRate;
  for (int j = -kTaps; j <= kTaps; j++) {
    const double sinc = j == 0 ? kCut : std::sin(M_PI * kCut * j) / (M_PI * j);
    const double hann = 0.5 + 0.5 * std::cos(M_PI * j / (kTaps + 1));
    taps_[static_cast<size_t>(j + kTaps)] = sinc * hann;
  }
  window_.reserve(kBefore + kAfter);
}

// quietRun_ is kept, so a click right after a gap still needs its quiet run first.
void ClickTimer::forget() {
  recentLen_ = recentNext_ = 0;
  windowLeft_ = 0;
}

std::optional<double> ClickTimer::add(int64_t index, int16_t v) {
  if (std::abs(v) >= kThreshold) {
    // A loud sample opens a window only after 480 or more quiet samples and while no window is
    // open. Later loud samples of the same click only reset quietRun_.
    if (quietRun_ >= kQuiet && windowLeft_ == 0) {
      window_.clear();
      // The ring is copied oldest first, for example from slot 10 onward when it is full and
      // recentNext_ is 10. The onset sample itself is not in the ring yet and is appended at the
      // push below.
      for (int k = 0; k < recentLen_; k++)
        window_.push_back(
            recent_[static_cast<size_t>((recentNext_ + kBefore - recentLen_ + k) % kBefore)]);
      windowFirst_ = index - recentLen_;
      // The onset counts among the kAfter samples, so a full window holds at most 192 + 288 = 480
      // samples.
      windowLeft_ = kAfter;
    }
    quietRun_ = 0;
  } else {
    quietRun_++;
  }
  recent_[static_cast<size_t>(recentNext_)] = v;
  recentNext_ = (recentNext_ + 1) % kBefore;
  recentLen_ = std::min(recentLen_ + 1, kBefore);
  if (windowLeft_ == 0) return std::nullopt;
  window_.push_back(v);
  // The measurement runs only when the window's last sample arrives.
  if (--windowLeft_ > 0) return std::nullopt;
  // Outside the window the stream counts as silent: it is quiet there.
  const auto n = static_cast<int64_t>(window_.size());
  double energy = 0, moment = 0;
  for (int64_t k = 0; k < n; k++) {
    double low = 0;
    for (int j = -kTaps; j <= kTaps; j++) {
      // The filter is applied with zero padding outside the window. The centroid moment / energy
      // is an offset from windowFirst_, for example 200.0 when all low-band energy sits at k =
      // 200.
      if (k - j >= 0 && k - j < n)
        low += taps_[static_cast<size_t>(j + kTaps)] * window_[static_cast<size_t>(k - j)];
    }
    energy += low * low;
    moment += low * low * static_cast<double>(k);
  }
  // A window that filters to all zeros yields no click.
  if (energy <= 0) return std::nullopt;
  return static_cast<double>(windowFirst_) + moment / energy;
}

bool ClickTimer::addQuiet(std::span<const int16_t> v) {
  // If a window is open or any sample is loud, nothing changes, and the caller falls back to add
  // sample by sample.
  if (windowLeft_ > 0) return false;
  bool loud = false;
  for (int16_t x : v)
    loud |= std::abs(x) >= kThreshold;
  if (loud) return false;
  const auto n = static_cast<int>(v.size());
  // The clamp keeps quietRun_ from overflowing across long silences.
  quietRun_ = std::min(quietRun_, 1 << 20) + n;
  // Only the last kBefore samples can matter to the ring, so earlier ones are skipped. recentLen_
  // still grows by n, capped at kBefore.
  for (int k = std::max(0, n - kBefore); k < n; k++) {
    recent_[static_cast<size_t>(recentNext_)] = v[static_cast<size_t>(k)];
    recentNext_ = (recentNext_ + 1) % kBefore;
  }
  recentLen_ = std::min(recentLen_ + n, kBefore);
  return true;
}

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

std::map<std::string, double> parseKV(const std::string& text) {
  std::map<std::string, double> kv;
  std::istringstream in(text);
  std::string k;
  double v;
  // Parsing stops at the first token pair whose value is not a number. A repeated key keeps its
  // last value.
  while (in >> k >> v)
    kv[k] = v;
  return kv;
}

}  // namespace

std::map<std::string, double> ReadKV(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  // Reads until end of file, or until an error, which ends reading as end of file would.
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  return parseKV(text);
}

std::map<std::string, double> ReadKVLines(int fd, int n) {
  // A byte at a time: what follows the n-th line belongs to a later reader.
  std::string text;
  char c;
  // Stops after the n-th newline or at end of file. With n of 0 or less, nothing is read.
  while (n > 0 && ::read(fd, &c, 1) == 1) {
    text.push_back(c);
    if (c == '\n') n--;
  }
  return parseKV(text);
}

// For example, ppm 100 gives 48004.8 samples per second, and 40 ms of latency gives a capacity of
// 1920 samples. If the log cannot be opened, log_ stays null and clicks are not timed.
VirtualCard::VirtualCard(double ppm, int64_t latencyNs, const std::string& clickLog)
    : rate_(kRate * (1 + ppm * 1e-6)),
      latencyNs_(latencyNs),
      capacity_(static_cast<int64_t>(std::llround(static_cast<double>(latencyNs) * kRate / 1e9))) {
  if (!clickLog.empty()) log_ = std::fopen(clickLog.c_str(), "w");
}

VirtualCard::~VirtualCard() {
  Close();
  if (log_) std::fclose(log_);
}

int64_t VirtualCard::consumedAt(int64_t t) const {
  // floor counts only whole samples taken by time t.
  return base_ + static_cast<int64_t>(std::floor(static_cast<double>(t - startNs_) * rate_ / 1e9));
}

void VirtualCard::catchUpLocked(int64_t now) {
  // If the card would have taken more than was written, it ran dry. The line restarts at now from
  // written_, so consumption resumes with the next sample written.
  if (consumedAt(now) > written_) {
    underruns_++;
    startNs_ = now;
    base_ = written_;
    // What came before the gap is timed on the old start: no part of a
    // click measured after it.
    clicks_.forget();
  }
}

errs::Status VirtualCard::Write(std::span<const uint8_t> frame) {
  // Only a whole device frame is accepted.
  if (frame.size() != sink::device::kFrameBytes) return errs::Fail(errs::Error("vcard: bad frame"));
  std::unique_lock lock(mu_);
  if (closed_) return errs::Fail(errs::Error("vcard: closed"));
  int64_t now = SteadyNow();
  // The first write starts the clock, so the card consumes nothing before it.
  if (!started_) {
    started_ = true;
    startNs_ = now;
  }
  catchUpLocked(now);
  // Room for one more frame once the card has consumed enough.
  const int64_t need = written_ - (capacity_ - sink::device::kFrameSamples);
  // The frame fits once consumption reaches need. For example, with capacity 1920 and 1920 samples
  // written, need equals kFrameSamples, so the card must first take one frame's worth.
  if (need > consumedAt(now)) {
    const auto at = startNs_ + static_cast<int64_t>(std::ceil((need - base_) * 1e9 / rate_));
    // The deadline is converted to a steady_clock time point from nanoseconds since its epoch, the
    // same base as SteadyNow. Reaching the deadline is the normal way out, since the predicate is
    // only for closing and interruption.
    cv_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)),
                   [&] { return closed_ || interrupted_; });
    if (closed_) return errs::Fail(errs::Error("vcard: closed"));
    if (interrupted_) {
      // An interrupt ends only the one write that sees it.
      interrupted_ = false;
      return errs::Fail(errs::Error("vcard: interrupted"));
    }
  }
  // The samples of this frame leave the buffer in order from the moment the
  // card has consumed everything written before them.
  std::array<int16_t, sink::device::kFrameSamples> left;
  for (size_t j = 0; log_ && j < left.size(); j++)
    left[j] = static_cast<int16_t>(frame[4 * j] | (frame[4 * j + 1] << 8));
  const bool quiet = !log_ || clicks_.addQuiet(left);
  for (int j = 0; !quiet && j < sink::device::kFrameSamples; j++) {
    const int16_t l = left[static_cast<size_t>(j)];
    // Indices continue from written_ across frames, which keeps them consecutive for ClickTimer
    // between gaps.
    if (const auto at = clicks_.add(written_ + j, l)) {
      const double ns =
          static_cast<double>(startNs_) + (*at - static_cast<double>(base_)) * 1e9 / rate_;
      std::fprintf(log_, "%lld\n", static_cast<long long>(std::llround(ns)));
      std::fflush(log_);
    }
  }
  written_ += sink::device::kFrameSamples;
  return {};
}

errs::Status VirtualCard::Close() {
  std::lock_guard lock(mu_);
  // This wakes a blocked writer, and every later write fails.
  closed_ = true;
  cv_.notify_all();
  return {};
}

void VirtualCard::Interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  cv_.notify_all();
}

std::optional<int64_t> VirtualCard::Delay() {
  std::lock_guard lock(mu_);
  // Before the first write the queue is reported as empty.
  if (!started_) return 0;
  const int64_t now = SteadyNow();
  catchUpLocked(now);
  // The sample count is converted at the nominal 48000 rather than rate_. catchUpLocked here can
  // itself register an underrun.
  return static_cast<int64_t>(static_cast<double>(written_ - consumedAt(now)) * 1e9 / kRate);
}

uint64_t VirtualCard::underruns() {
  std::lock_guard lock(mu_);
  return underruns_;
}

}  // namespace velmora::e2e
