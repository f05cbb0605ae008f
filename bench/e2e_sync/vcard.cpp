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
// A click is a sample above this after at least kQuiet samples below it.
// Its time is the centre of its energy over a window from kBefore samples
// before that one to kAfter samples after it: a lossy codec spreads a little
// of a click ahead of it, and where that, or the click's own first samples,
// cross a threshold varies by whole samples between decoders and resampling
// ratios, while the centre of the energy moves by a fraction of one.
constexpr int kThreshold = 8000;
constexpr int kQuiet = 480;
constexpr int kBefore = 192;  // 4 ms
constexpr int kAfter = 288;   // 6 ms: the 2 ms click and what a codec spreads after it
}  // namespace

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::map<std::string, double> ReadKV(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  std::map<std::string, double> kv;
  std::istringstream in(text);
  std::string k;
  double v;
  while (in >> k >> v)
    kv[k] = v;
  return kv;
}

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
  return base_ + static_cast<int64_t>(std::floor(static_cast<double>(t - startNs_) * rate_ / 1e9));
}

void VirtualCard::catchUpLocked(int64_t now) {
  if (consumedAt(now) > written_) {
    underruns_++;
    startNs_ = now;
    base_ = written_;
    // What came before the gap is timed on the old start: no part of a
    // click measured after it.
    recent_.clear();
    recentNext_ = 0;
  }
}

errs::Status VirtualCard::Write(std::span<const uint8_t> frame) {
  if (frame.size() != sink::device::kFrameBytes) return errs::Fail(errs::Error("vcard: bad frame"));
  std::unique_lock lock(mu_);
  if (closed_) return errs::Fail(errs::Error("vcard: closed"));
  int64_t now = SteadyNow();
  if (!started_) {
    started_ = true;
    startNs_ = now;
  }
  catchUpLocked(now);
  // Room for one more frame once the card has consumed enough.
  const int64_t need = written_ - (capacity_ - sink::device::kFrameSamples);
  if (need > consumedAt(now)) {
    const auto at = startNs_ + static_cast<int64_t>(std::ceil((need - base_) * 1e9 / rate_));
    cv_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)),
                   [&] { return closed_ || interrupted_; });
    if (closed_) return errs::Fail(errs::Error("vcard: closed"));
    if (interrupted_) {
      interrupted_ = false;
      return errs::Fail(errs::Error("vcard: interrupted"));
    }
  }
  // This runs in the player's process for every frame and stands for
  // hardware, so a frame without a click costs only a scan: its samples are
  // looked at one by one only while a click is being measured or one
  // starts in it.
  std::array<int16_t, sink::device::kFrameSamples> left;
  bool loud = false;
  for (int j = 0; j < sink::device::kFrameSamples; j++) {
    left[static_cast<size_t>(j)] = static_cast<int16_t>(frame[4 * j] | (frame[4 * j + 1] << 8));
    loud |= std::abs(left[static_cast<size_t>(j)]) >= kThreshold;
  }
  if (!loud && clickLeft_ == 0) {
    quietRun_ = std::min(quietRun_ + sink::device::kFrameSamples, 1 << 20);
    for (int j = sink::device::kFrameSamples - kBefore; j < sink::device::kFrameSamples; j++)
      remember(written_ + j, left[static_cast<size_t>(j)]);
    written_ += sink::device::kFrameSamples;
    return {};
  }
  // The samples of this frame leave the buffer in order from the moment the
  // card has consumed everything written before them.
  for (int j = 0; j < sink::device::kFrameSamples; j++) {
    const int16_t l = left[static_cast<size_t>(j)];
    const int64_t idx = written_ + j;
    // Times only where a click is measured: this runs for every sample.
    auto timeOf = [&](int64_t k) {
      return static_cast<double>(startNs_) + static_cast<double>(k - base_) * 1e9 / rate_;
    };
    if (std::abs(l) >= kThreshold) {
      if (quietRun_ >= kQuiet && clickLeft_ == 0 && log_) {
        clickLeft_ = kAfter;
        clickAt_ = timeOf(idx);
        clickEnergy_ = clickMoment_ = 0;
        for (const auto& [k, v] : recent_) {
          const double e = static_cast<double>(v) * v;
          clickEnergy_ += e;
          clickMoment_ += e * (timeOf(k) - clickAt_);
        }
      }
      quietRun_ = 0;
    } else {
      quietRun_++;
    }
    remember(idx, l);
    if (clickLeft_ > 0) {
      const double e = static_cast<double>(l) * l;
      clickEnergy_ += e;
      clickMoment_ += e * (timeOf(idx) - clickAt_);
      if (--clickLeft_ == 0) {
        std::fprintf(log_, "%lld\n",
                     static_cast<long long>(std::llround(clickAt_ + clickMoment_ / clickEnergy_)));
        std::fflush(log_);
      }
    }
  }
  written_ += sink::device::kFrameSamples;
  return {};
}

void VirtualCard::remember(int64_t idx, int16_t l) {
  if (recent_.size() < kBefore) {
    recent_.emplace_back(idx, l);
  } else {
    recent_[recentNext_] = {idx, l};
    recentNext_ = (recentNext_ + 1) % kBefore;
  }
}

errs::Status VirtualCard::Close() {
  std::lock_guard lock(mu_);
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
  if (!started_) return 0;
  const int64_t now = SteadyNow();
  catchUpLocked(now);
  return static_cast<int64_t>(static_cast<double>(written_ - consumedAt(now)) * 1e9 / kRate);
}

uint64_t VirtualCard::underruns() {
  std::lock_guard lock(mu_);
  return underruns_;
}

}  // namespace velmora::e2e
