#pragma once

#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace velmora::config {

// The roles of a node: a master runs a group engine, a playback node plays.
struct Role {
  bool Master = false;
  bool Playback = false;

  // "master", "playback", "master,playback", or "" when neither is set.
  std::string String() const;
  bool operator==(const Role&) const = default;
};

// ParseRole reads a comma- or blank-separated list of "master", "playback",
// "all" or "both" (any letter case); an empty text means both roles.
errs::Result<Role> ParseRole(std::string_view text);

}  // namespace velmora::config
