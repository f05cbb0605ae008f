// The rate servo: turns the playout's averaged phase error into a playback
// rate ratio close to 1, limited in size and in how fast it may change.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace velmora::sink {

struct servoConfig {
  double Kp = 0.05;       // ratio correction per second of averaged phase error
  int N = 64;             // averaging window, in observations
  double ClampPPM = 300;  // largest correction
  double SlewPPM = 300;   // largest change of the ratio per second
  // Integral gain, per second² of accumulated error. Without it a crystal
  // that drifts by d would leave a steady phase error of d / Kp (4 ms at
  // 200 ppm); with it the error converges to zero. The value damps the loop
  // at about 0.7 with the default Kp.
  double Ki = 0.0013;
  // Rate acquisition. A proportional-integral loop needs several of its time
  // constants to find a crystal's rate; a straight line through the first
  // observations finds it at once. For SettleNs after the first observation
  // (while the device fills) nothing is measured, then for AcquireNs the
  // ratio is held and the slope of the phase error measured; the ratio that
  // cancels that slope becomes the loop's starting point. 0: no acquisition.
  int64_t SettleNs = 0;
  int64_t AcquireNs = 0;
};

// What the playout runs: acquisition, then gains that settle in seconds (the
// phase it observes is exact where the device reports its delay, so the
// averaging window alone keeps the noise out).
servoConfig lockingServo();

class rateServo {
 public:
  explicit rateServo(servoConfig cfg);

  // Takes one phase error (ns; positive = output early) observed at time t
  // (ns) and returns the ratio to read the input at. The first observation
  // after a reset only records its time; an invalid one, or one not later
  // than the previous, changes nothing.
  double observe(int64_t phaseErrNs, int64_t t, bool valid);
  // The master's rate against local time as the clock estimate has it now
  // (master seconds per local second, minus 1). The phase is measured on
  // that estimate, so a change of its rate is a change of the phase's slope
  // that the loop would find only over several of its time constants; the
  // ratio follows it at once instead, from the end of acquisition on.
  void setMasterRate(double rate) { masterRate_ = rate; }
  void reset();
  // Starts over on a new phase reference but keeps the ratio: the device's
  // rate has not changed, only what its output is compared with.
  void rebase();
  // Relative: the phase the output was primed at, as acquisition measures
  // it, is taken as the reference and the loop steers on changes from it.
  // For outputs whose absolute latency is unknown, so that a constant error
  // the servo cannot remove is not integrated into a rate it would hold at
  // the clamp. Applies from the next reset or rebase.
  //
  // A relative servo also takes each phase as the largest but one of the
  // last few observed: they are taken when a blocking write returns, and a
  // writer woken late reads its clock late and sees the output that much
  // later than it is. Only the least-late writes say where the output is;
  // steered on the average, the room would move with the machine's load.
  void setRelative(bool relative) { relative_ = relative; }
  bool relative() const { return relative_; }

  // The ratio to read the input at: the loop's, with the pull-in's on top.
  double currentRatio() const {
    const double clamp = cfg_.ClampPPM * 1e-6;
    return std::clamp(ratio_ - pullRate_, 1 - clamp, 1 + clamp);
  }
  double ratePPM() const { return 1e6 * (currentRatio() - 1); }
  int64_t phaseErr() const { return static_cast<int64_t>(phaseErrNs_); }
  bool acquiring() const { return acquiring_; }
  bool atClamp() const { return std::abs(ratio_ - 1) >= cfg_.ClampPPM * 1e-6 - 1e-9; }
  // The reference subtracted from every observation (0 unless relative).
  int64_t referenceNs() const { return static_cast<int64_t>(referenceNs_); }
  // The phase the servo took from the last valid observation (ns, before
  // the reference is subtracted): the observation itself, or in relative
  // mode the least-late of the recent ones.
  int64_t observedNs() const { return observedNs_; }

 private:
  void pushFilter(double errSeconds);
  int64_t leastLate(int64_t phaseErrNs);
  void clearFilter();
  void steer(double avg, int64_t dt);
  // xFirst, xLast: the first observation and the last, in the seconds of
  // the fit; acquire: how long the fit was meant to measure.
  void finishAcquisition(double xFirst, double xLast, double acquire);
  // The pull-in: what its correction removed over the dt since the last
  // observation, and the correction it applies until the next (loopStep:
  // how far the loop's own ratio moved in this step).
  void takePull(int64_t dt);
  void planPull(int64_t dt, double loopStep);

  servoConfig cfg_;
  bool have_ = false;
  int64_t lastT_ = 0;
  std::vector<double> buf_;  // ring of the last N errors, seconds
  double bufSum_ = 0;
  int bufLen_ = 0;
  int bufPos_ = 0;
  double ratio_ = 1;
  double phaseErrNs_ = 0;
  double integral_ = 0;  // seconds × seconds of averaged error

  double masterRate_ = 0;
  double acquiredRate_ = 0;  // masterRate_ when the ratio was acquired
  bool acquired_ = false;
  bool relative_ = false;
  double referenceNs_ = 0;
  int64_t observedNs_ = 0;
  // The last observations of a relative servo, for their least-late one.
  // 16 writes are 320 ms: a load burst shorter than that does not move it,
  // and at the clamp's 300 ppm the phase moves by less than 100 us in it.
  std::array<int64_t, 16> recent_{};
  size_t recentLen_ = 0;
  size_t recentPos_ = 0;
  bool acquiring_ = false;
  int64_t firstT_ = 0;
  // Least-squares sums of (seconds since firstT_, error seconds).
  double n_ = 0, sx_ = 0, sy_ = 0, sxx_ = 0, sxy_ = 0;
  double fitFromX_ = 0;  // the first observation in the sums
  double fitRate_ = 0;   // masterRate_ when the sums began
  bool refit_ = false;   // the sums began anew on a moved rate
  // The pull-in: the phase error (s) acquisition left, still to be removed
  // on a planned ramp of the correction rather than by the loop, and the
  // correction (s per s, ratio units) it applies now.
  double pullLeft_ = 0;
  double pullRate_ = 0;
};

}  // namespace velmora::sink
