// Clock: how the playout sees the master's clock. Times are int64
// nanoseconds; local time is this process's MonoNow, master time the
// master's. Each conversion is empty while no usable estimate exists.
#pragma once

#include <cstdint>
#include <optional>

namespace velmora::contracts {

// The master's time at one local time and the rate its clock runs at
// against local time there (master seconds per local second, minus 1), both
// from the same estimate.
struct ClockReading {
  int64_t masterNs = 0;
  double rate = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::optional<int64_t> MasterNow() const = 0;
  virtual std::optional<int64_t> MasterToLocal(int64_t masterNs) const = 0;
  virtual std::optional<int64_t> LocalToMaster(int64_t localNs) const = 0;
  // An estimate that can change between two conversions (a reply landing
  // in between) reads both from one snapshot of it; the fallback derives
  // the rate from two conversions a second apart.
  virtual std::optional<ClockReading> ReadAt(int64_t localNs) const {
    auto m0 = LocalToMaster(localNs);
    auto m1 = LocalToMaster(localNs + 1'000'000'000);
    if (!m0 || !m1) return std::nullopt;
    const auto carried =
        static_cast<int64_t>(static_cast<uint64_t>(*m1) - static_cast<uint64_t>(*m0));
    return ClockReading{*m0, static_cast<double>(carried - 1'000'000'000) / 1e9};
  }
};

}  // namespace velmora::contracts
