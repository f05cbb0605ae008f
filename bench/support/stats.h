// Small statistics shared by the benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::benchsupport {

// The nearest-rank percentile (p in 0..1) of the values; NaN when empty.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double rank = std::ceil(p * static_cast<double>(v.size()));
  const size_t i = rank < 1 ? 0 : std::min(v.size() - 1, static_cast<size_t>(rank) - 1);
  return v[i];
}

}  // namespace velmora::benchsupport
