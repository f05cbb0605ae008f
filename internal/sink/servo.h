// The rate servo: turns the playout's averaged phase error into a playback
// rate ratio close to 1, limited in size and in how fast it may change.
#pragma once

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
};

class rateServo {
 public:
  explicit rateServo(servoConfig cfg);

  // Takes one phase error (ns; positive = output early) observed at time t
  // (ns) and returns the ratio to read the input at. The first observation
  // after a reset only records its time; an invalid one, or one not later
  // than the previous, changes nothing.
  double observe(int64_t phaseErrNs, int64_t t, bool valid);
  void reset();

  double currentRatio() const { return ratio_; }
  double ratePPM() const { return 1e6 * (ratio_ - 1); }
  int64_t phaseErr() const { return static_cast<int64_t>(phaseErrNs_); }

 private:
  void pushFilter(double errSeconds);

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
};

}  // namespace velmora::sink
