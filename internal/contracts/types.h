// Value types shared across subsystems.
#pragma once

#include <string>
#include <vector>

#include "internal/id/id.h"

namespace velmora::contracts {

// A Spotify Connect device definition of a node: the device's slug, its
// display name and the players its audio goes to.
struct SpotifyEndpoint {
  std::string ID;
  std::string Name;
  std::vector<id::ID> Players;

  bool operator==(const SpotifyEndpoint&) const = default;
};

}  // namespace velmora::contracts
