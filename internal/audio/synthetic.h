// Calibration signals: a click train and low-passed noise, both endless.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "internal/audio/source.h"

namespace velmora::audio {

// A decaying 2 ms burst of noise, hz times a second.
class clickTrain final : public Source {
 public:
  clickTrain(int hz, double level);
  errs::Status ReadFrame(std::span<uint8_t> buf) override;
  bool Live() const override { return true; }
  errs::Status Close() override { return {}; }

  int64_t period;  // samples between clicks
  int64_t click;   // click length in samples
  double level;
  int64_t n = 0;
  uint32_t lcg = 0x12345678;
};

class calibNoise final : public Source {
 public:
  explicit calibNoise(double level) : level(level) {}
  errs::Status ReadFrame(std::span<uint8_t> buf) override;
  bool Live() const override { return true; }
  errs::Status Close() override { return {}; }

  double level;
  uint32_t lcg = 0x2468ACE0;
  double lp = 0;
};

// calib:click?hz=N&level=L or calib:noise?level=L.
errs::Result<SourcePtr> openCalib(std::stop_token ctx, const std::string& uri,
                                  const std::string& mediaDir);

}  // namespace velmora::audio
