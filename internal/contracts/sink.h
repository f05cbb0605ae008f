// The playout as the delivery path and the control listener see it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "internal/contracts/types.h"
#include "internal/errs/errs.h"

namespace velmora::contracts {

class Sink {
 public:
  virtual ~Sink() = default;
  // One decoded canonical frame of session gen, with its master-clock PTS.
  virtual void Push(uint32_t gen, uint64_t seq, int64_t ptsMaster,
                    std::span<const uint8_t> pcm) = 0;
  // Arms for a session generation.
  virtual void Reset(uint32_t gen) = 0;
  virtual void Disarm() = 0;
  virtual void SetGain(double volume) = 0;
  virtual void SetDelayOffset(int64_t ns) = 0;
  virtual SinkStats Stats() = 0;
  virtual errs::Status Close() = 0;
};

// Optional capabilities of a Sink, found with dynamic_cast.
class ArmedGenReporter {
 public:
  virtual ~ArmedGenReporter() = default;
  // The generation armed for, and whether a session is armed at all.
  virtual std::pair<uint32_t, bool> ArmedGen() = 0;
};

class EqualizeDelaySetter {
 public:
  virtual ~EqualizeDelaySetter() = default;
  virtual void SetEqualizeDelay(int64_t ns) = 0;
};

class ChannelSetter {
 public:
  virtual ~ChannelSetter() = default;
  virtual void SetChannel(const std::string& channel) = 0;
};

}  // namespace velmora::contracts
