// Small text helpers of the audio package.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace velmora::audio::text {

// ASCII lower case.
inline std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Without leading and trailing ASCII white space.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

}  // namespace velmora::audio::text
