// Duration texts such as "90s", "1h30m" or "1.5ms".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace velmora::timebase {

// ParseDuration reads a sequence of decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), with an
// optional leading sign. The lone text "0" is zero. Result in nanoseconds.
errs::Result<int64_t> ParseDuration(std::string_view s);

// FormatDuration writes the shortest text that ParseDuration reads back:
// "0s", "1.5µs", "500ms", "1h30m0s", "-5m0s".
std::string FormatDuration(int64_t ns);

}  // namespace velmora::timebase
