// Volume and channel selection applied to canonical frames in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::sink {

// Applies a gain with a linear ramp over one frame whenever the target
// changes. The target may be set from any thread; apply runs on one.
class gainStage {
 public:
  explicit gainStage(double gain);
  void apply(std::span<uint8_t> frame);
  void setTarget(double g) { target_.store(g, std::memory_order_relaxed); }
  double currentTarget() const { return target_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> target_;
  double current_;
};

// Stereo, or both channels carrying the left ("L") or right ("R") input.
class channelStage {
 public:
  explicit channelStage(std::string_view text) { set(text); }
  void apply(std::span<uint8_t> frame) const;
  void set(std::string_view text) { mode_.store(parseChannel(text), std::memory_order_relaxed); }
  // "stereo", "L" or "R".
  std::string current() const;
  static int32_t parseChannel(std::string_view text);

 private:
  std::atomic<int32_t> mode_{0};
};

}  // namespace velmora::sink
