/*
 * Formats a Role as its canonical text and parses a user's role list, where each word sets one
 * flag or both and an empty or blank input means both roles.
 */
#include "internal/config/role.h"

#include "internal/config/text.h"

namespace velmora::config {

std::string Role::String() const {
  if (Master && Playback) return "master,playback";
  if (Master) return "master";
  if (Playback) return "playback";
  return "";
}

errs::Result<Role> ParseRole(std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) return Role{true, true};
  Role r;
  size_t i = 0;
  while (i < trimmed.size()) {
    // Splitting at both commas and spaces turns "master, playback" into an empty field between
    // them, which is skipped below.
    size_t j = trimmed.find_first_of(", ", i);
    if (j == std::string_view::npos) j = trimmed.size();
    std::string_view field = trimmed.substr(i, j - i);
    i = j + 1;
    const std::string f = toLower(trimSpace(field));
    if (f.empty()) continue;
    if (f == "master") {
      r.Master = true;
    } else if (f == "playback") {
      r.Playback = true;
    } else if (f == "all" || f == "both") {
      r.Master = r.Playback = true;
    } else {
      // The field is quoted as the user wrote it, not lowercased.
      return errs::Fail(
          errs::Errorf("config: unknown role {} (want master|playback)", errs::Quote(field)));
    }
  }
  // For example ", ," trims to ",," and sets nothing, so it is refused.
  if (!r.Master && !r.Playback) {
    return errs::Fail(errs::Errorf("config: role {} resolves to no roles", errs::Quote(trimmed)));
  }
  return r;
}

}  // namespace velmora::config
