#include "internal/sink/servo.h"

#include <algorithm>

namespace velmora::sink {

rateServo::rateServo(servoConfig cfg) : cfg_(cfg), buf_(static_cast<size_t>(std::max(1, cfg.N))) {}

void rateServo::reset() {
  have_ = false;
  lastT_ = 0;
  ratio_ = 1;
  phaseErrNs_ = 0;
  integral_ = 0;
  bufSum_ = 0;
  bufLen_ = 0;
  bufPos_ = 0;
  std::fill(buf_.begin(), buf_.end(), 0.0);
}

void rateServo::pushFilter(double errSeconds) {
  const int n = static_cast<int>(buf_.size());
  if (bufLen_ == n) {
    bufSum_ -= buf_[static_cast<size_t>(bufPos_)];
  } else {
    bufLen_++;
  }
  buf_[static_cast<size_t>(bufPos_)] = errSeconds;
  bufSum_ += errSeconds;
  bufPos_ = (bufPos_ + 1) % n;
}

double rateServo::observe(int64_t phaseErrNs, int64_t t, bool valid) {
  if (!have_) {
    have_ = true;
    lastT_ = t;
    return ratio_;
  }
  const int64_t dt = t - lastT_;
  lastT_ = t;
  if (dt <= 0 || !valid) return ratio_;

  pushFilter(static_cast<double>(phaseErrNs) / 1e9);
  const double avg = bufSum_ / bufLen_;
  phaseErrNs_ = avg * 1e9;

  const double clamp = cfg_.ClampPPM * 1e-6;
  double c = cfg_.Kp * avg;
  if (cfg_.Ki > 0) {
    // The integral never holds more than the clamp allows, so that it does
    // not wind up while the correction is saturated.
    const double limit = clamp / cfg_.Ki;
    integral_ = std::clamp(integral_ + avg * (static_cast<double>(dt) / 1e9), -limit, limit);
    c += cfg_.Ki * integral_;
  }
  c = std::clamp(c, -clamp, clamp);
  const double target = 1 - c;
  // A hair of slack keeps rounding from turning the final step into one more
  // observation.
  const double step = cfg_.SlewPPM * 1e-6 * (static_cast<double>(dt) / 1e9) + 1e-15;
  if (target > ratio_ + step) {
    ratio_ += step;
  } else if (target < ratio_ - step) {
    ratio_ -= step;
  } else {
    ratio_ = target;
  }
  return ratio_;
}

}  // namespace velmora::sink
