// Value types shared across subsystems.
#pragma once

#include <cstdint>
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

namespace velmora::contracts {

// Counters and state of a player's playout.
struct SinkStats {
  uint64_t Played = 0;    // real frames fed to the device
  uint64_t Silence = 0;   // silence frames fed
  uint64_t LateDrop = 0;  // frames dropped as late or refused by a full buffer
  uint64_t StaleGen = 0;  // frames of another generation or pushed while disarmed
  bool Synced = false;    // the clock has an estimate of the master's clock
  double RatePPM = 0;     // current rate correction
  int Buffered = 0;       // frames in the jitter buffer
  int64_t DeviceDelayNs = 0;
  int64_t PhaseErrNs = 0;
  bool Calibrated = false;
  uint64_t SamplesInjected = 0;
  uint64_t SamplesDropped = 0;

  bool operator==(const SinkStats&) const = default;
};

}  // namespace velmora::contracts
