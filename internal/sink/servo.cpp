#include "internal/sink/servo.h"

#include <algorithm>
#include <cstddef>

namespace velmora::sink {

namespace {
constexpr int64_t kRelativeSettleNs = 1'500'000'000;
constexpr int64_t kRelativeAcquireNs = 2'000'000'000;
// The largest correction a pull-in applies on top of the loop's: inaudible,
// and it removes the 100-200 us a crystal walks during acquisition in about
// a second.
constexpr double kPullMax = 200e-6;
// A move of the clock estimate's rate by more than this during acquisition
// starts its fit over (the estimate's rate moves by a ppm or two with every
// sample once it has a few seconds of them).
constexpr double kRefitRate = 3e-6;
constexpr int64_t kMaxAcquisitions = 3;
}  // namespace

servoConfig lockingServo() {
  return servoConfig{.Kp = 0.3,
                     .N = 64,
                     .ClampPPM = 300,
                     .SlewPPM = 300,
                     .Ki = 0.03,
                     .SettleNs = 200'000'000,
                     .AcquireNs = 1'000'000'000};
}

rateServo::rateServo(servoConfig cfg) : cfg_(cfg), buf_(static_cast<size_t>(std::max(1, cfg.N))) {}

void rateServo::clearFilter() {
  bufSum_ = 0;
  bufLen_ = 0;
  bufPos_ = 0;
  std::fill(buf_.begin(), buf_.end(), 0.0);
}

void rateServo::reset() {
  rebase();
  ratio_ = 1;
  integral_ = 0;
  acquired_ = false;
}

void rateServo::rebase() {
  // The integral is kept with the ratio: it is what holds the ratio once
  // the error is gone, and without it the loop would walk the rate back to
  // 1 and find it again over several of its time constants.
  have_ = false;
  lastT_ = 0;
  phaseErrNs_ = 0;
  referenceNs_ = 0;
  acquiring_ = false;
  n_ = sx_ = sy_ = sxx_ = sxy_ = 0;
  refit_ = false;
  observedNs_ = 0;
  recentLen_ = recentPos_ = 0;
  pullLeft_ = pullRate_ = 0;
  clearFilter();
}

int64_t rateServo::leastLate(int64_t phaseErrNs) {
  recent_[recentPos_] = phaseErrNs;
  recentPos_ = (recentPos_ + 1) % recent_.size();
  recentLen_ = std::min(recentLen_ + 1, recent_.size());
  // Lateness makes the phase read smaller (the output looks later than it
  // is), so the least-late observation is the largest. The largest but one
  // is taken: nothing makes a write early, but one reading of a clock
  // estimate off for a moment would otherwise be steered on for the whole
  // window.
  if (recentLen_ < 2) return recent_[0];
  decltype(recent_) sorted = recent_;
  const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(recentLen_);
  std::nth_element(sorted.begin(), end - 2, end);
  return *(end - 2);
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
  if (valid) {
    if (relative_) phaseErrNs = leastLate(phaseErrNs);
    observedNs_ = phaseErrNs;
  }
  if (!have_) {
    have_ = true;
    lastT_ = t;
    firstT_ = t;
    acquiring_ = cfg_.AcquireNs > 0;
    return ratio_;
  }
  const int64_t dt = t - lastT_;
  lastT_ = t;
  if (dt <= 0) return currentRatio();
  takePull(dt);
  if (!valid) {
    planPull(dt, 0);
    return currentRatio();
  }

  // The loop sees what the pull-in does not take care of.
  const double e = (static_cast<double>(phaseErrNs) - referenceNs_) / 1e9 - pullLeft_;
  pushFilter(e);
  double avg = bufSum_ / bufLen_;
  // Until a relative servo has its reference, the error is measured against
  // a latency the output only claims: reported, it would read as the room
  // being off by what the claim is wrong by, for the seconds of every
  // acquisition, and whoever lines rooms up on it would move this one for
  // nothing each time it is re-anchored.
  if (!relative_ || !acquiring_) phaseErrNs_ = (avg + pullLeft_) * 1e9;

  if (acquiring_) {
    // An output without a delay report says nothing about when it has
    // filled (a tool starting up, a pipe): give it longer before its phase
    // becomes the reference, and measure its slope over longer.
    const int64_t settle = relative_ ? std::max(cfg_.SettleNs, kRelativeSettleNs) : cfg_.SettleNs;
    const int64_t acquire =
        relative_ ? std::max(cfg_.AcquireNs, kRelativeAcquireNs) : cfg_.AcquireNs;
    const int64_t since = t - firstT_;
    if (since < settle) return currentRatio();
    const double x = static_cast<double>(since - settle) / 1e9;
    // The phase is measured on the clock estimate, whose rate is still
    // being learned in the first seconds: a rate that moved during the fit
    // gives a line of two slopes, and the ratio acquired from it is off by
    // part of the move for as long as the integral takes to find it. The
    // fit starts over on the new rate (an output that reports its delay
    // only: without reports the reference is the priming's phase, taken
    // back along the whole fit), while the new fit can still span half an
    // acquisition before the last: a rate that keeps moving must not hold
    // the ratio for good, nor leave a fit of a few writes at the end.
    const double acquireSecs = static_cast<double>(acquire) / 1e9;
    const bool mayRefit = x + acquireSecs / 2 <= kMaxAcquisitions * acquireSecs;
    if (!relative_ && mayRefit && n_ > 0 && std::abs(masterRate_ - fitRate_) > kRefitRate) {
      n_ = sx_ = sy_ = sxx_ = sxy_ = 0;
      refit_ = true;
    }
    if (n_ == 0) {
      fitFromX_ = x;
      fitRate_ = masterRate_;
    }
    n_ += 1;
    sx_ += x;
    sy_ += e;
    sxx_ += x * x;
    sxy_ += x * e;
    // A fit that started over spans at least half the acquisition, unless
    // the rate keeps moving for three of them.
    const bool spanned =
        !refit_ || x - fitFromX_ >= acquireSecs / 2 || since >= settle + kMaxAcquisitions * acquire;
    if (since < settle + acquire || n_ < 3 || !spanned) return currentRatio();
    finishAcquisition(-static_cast<double>(settle) / 1e9, x, acquireSecs);
    avg = 0;
  }
  const double before = ratio_;
  steer(avg, dt);
  planPull(dt, ratio_ - before);
  return currentRatio();
}

void rateServo::takePull(int64_t dt) {
  // What the correction applied since the last observation removed; the
  // clamp may have held it below what was planned.
  pullLeft_ -= (ratio_ - currentRatio()) * (static_cast<double>(dt) / 1e9);
}

void rateServo::planPull(int64_t dt, double loopStep) {
  if (pullLeft_ == 0 && pullRate_ == 0) return;
  // The correction ramps towards kPullMax and back so as to stop where the
  // error is gone: a change of pitch too slow to hear, and no overshoot for
  // the loop to take back. The ratio as a whole (the loop's less the pull)
  // keeps to the slew limit: the pull moves within what the loop's own step
  // leaves, which a loop stepping the other way widens.
  const double secs = static_cast<double>(dt) / 1e9;
  const double slew = cfg_.SlewPPM * 1e-6;
  const double step = slew * secs;
  const double lo = pullRate_ + loopStep - step, hi = pullRate_ + loopStep + step;
  const double dir = pullRate_ != 0 ? (pullRate_ > 0 ? 1 : -1) : (pullLeft_ > 0 ? 1 : -1);
  const double left = pullLeft_ * dir;
  // The largest correction that, coming down a step at a time, stops
  // within what is left.
  const double reach = left > 0 ? std::sqrt(2 * slew * left + step * step / 4) - step / 2 : 0;
  double next = std::clamp(dir * std::min(kPullMax, reach), lo, hi);
  if (!(next * dir >= 0)) next = 0;
  // Done once less is left than a step of a frame's length at the least
  // correction removes (not more after a gap: what a pull that ran on
  // through it overshot is its own to take back).
  const double frame = std::min(secs, 0.02);
  if (next == 0 && std::abs(pullLeft_) <= slew * frame * frame) pullLeft_ = 0;
  pullRate_ = next;
}

void rateServo::finishAcquisition(double xFirst, double xLast, double acquire) {
  acquiring_ = false;
  acquired_ = true;
  acquiredRate_ = masterRate_;
  const double clamp = cfg_.ClampPPM * 1e-6;
  const double den = n_ * sxx_ - sx_ * sx_;
  const double slope = den > 0 ? (n_ * sxy_ - sx_ * sy_) / den : 0;  // s of error per s
  // The error drifts by slope = (1 + d) × ratio − (1 + c) for a device d and
  // a master c off local time; the ratio (1 + c) / (1 + d) holds it still.
  const double unclamped = ratio_ - slope;
  const double held = std::clamp(unclamped, 1 - clamp, 1 + clamp);
  auto lineAt = [&](double x) { return (sy_ - slope * sx_) / n_ + slope * x; };
  // Where the line says the phase is now: the crystal has walked since the
  // first observation, by 150 us in a second at 150 ppm.
  const double now = lineAt(xLast);
  if (relative_) {
    // The ratio was held since the first observation, and the phase has
    // walked at the crystal's pace since: by 500 us at 150 ppm. The line
    // through the acquisition, taken back to the first observation, is the
    // phase the output was primed at; taken where acquisition ended, it
    // would keep each room off by its own crystal's walk. Only a line that
    // measured a walk the ratio can hold, over much of the acquisition, is
    // taken back that far: a few writes after the clock came back, or a
    // stall, give a slope that seconds of lever turn into tens of ms.
    const bool walk = unclamped == held && xLast - fitFromX_ >= acquire / 2;
    const double at = lineAt(walk ? xFirst : xLast);
    referenceNs_ += at * 1e9;
    pullLeft_ = now - at;
  } else {
    pullLeft_ = now;
  }
  // The error the acquisition leaves is removed by a planned pull-in: the
  // loop, left to take it out with its gains tuned against noise, would
  // take several seconds and overshoot by a fifth of it for several more.
  // The ratio slews to the one acquired at the slew limit, and the phase
  // goes on walking, ever slower, until it is there: that much more.
  pullLeft_ += slope * std::abs(slope) / (2 * cfg_.SlewPPM * 1e-6);
  if (unclamped != held || !std::isfinite(pullLeft_)) pullLeft_ = 0;
  pullRate_ = 0;
  // The averaging window starts over on what remains for the loop.
  clearFilter();
  phaseErrNs_ = pullLeft_ * 1e9;
  // The integral holds the rate; the proportional term removes what phase
  // error is left.
  if (cfg_.Ki > 0) {
    const double limit = clamp / cfg_.Ki;
    integral_ = std::clamp((1 - held) / cfg_.Ki, -limit, limit);
  }
}

void rateServo::steer(double avg, int64_t dt) {
  const double clamp = cfg_.ClampPPM * 1e-6;
  double c = cfg_.Kp * avg;
  if (cfg_.Ki > 0) {
    // The integral never holds more than the clamp allows, so that it does
    // not wind up while the correction is saturated.
    const double limit = clamp / cfg_.Ki;
    integral_ = std::clamp(integral_ + avg * (static_cast<double>(dt) / 1e9), -limit, limit);
    c += cfg_.Ki * integral_;
  }
  // The ratio holds (1 + master) / (1 + device); the loop found it for the
  // master's rate at acquisition, and a later estimate of that rate moves
  // it along.
  if (acquired_) c -= masterRate_ - acquiredRate_;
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
}

}  // namespace velmora::sink
