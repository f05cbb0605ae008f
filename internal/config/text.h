// Small text helpers of the configuration.
#pragma once

#include <string>
#include <string_view>

namespace velmora::config {

// Trims ASCII white space and the Unicode blanks U+0085 and U+00A0.
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);

// isTruthy: exactly "1", "on", "yes" or "true" after trimming, any case.
bool isTruthy(std::string_view s);

}  // namespace velmora::config
