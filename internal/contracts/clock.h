// Clock: how the playout sees the master's clock. Times are int64
// nanoseconds; local time is this process's MonoNow, master time the
// master's. Each conversion is empty while no usable estimate exists.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora::contracts {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::optional<int64_t> MasterNow() const = 0;
  virtual std::optional<int64_t> MasterToLocal(int64_t masterNs) const = 0;
  virtual std::optional<int64_t> LocalToMaster(int64_t localNs) const = 0;
};

}  // namespace velmora::contracts
