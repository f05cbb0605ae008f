// Value types of the cluster's records and views that the group engine, the
// playback driver and the API share. Their JSON forms are the cluster's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contracts/types.h"
#include "internal/id/id.h"

namespace velmora::contracts {

struct Capabilities {
  bool Playback = false;
  std::vector<std::string> Codecs;
  std::vector<std::string> Backends;
  std::vector<std::string> Sources;
  std::vector<std::string> Formats;

  bool operator==(const Capabilities&) const = default;
};

struct OutputDevice {
  std::string ID;
  std::string Desc;

  bool operator==(const OutputDevice&) const = default;
};

struct InputDevice {
  std::string ID;
  std::string Desc;

  bool operator==(const InputDevice&) const = default;
};

// Counters of a master's source server.
struct SourceStats {
  int Clients = 0;
  uint64_t Connects = 0;
  uint64_t Restarts = 0;
  uint64_t Primes = 0;
  uint64_t Released = 0;
  uint64_t Parity = 0;

  bool operator==(const SourceStats&) const = default;
};

struct TrackMetadata {
  std::string Title;
  std::string Artist;
  std::string Album;
  std::string ArtURL;
  int DurationSec = 0;
  bool HasArt = false;

  bool operator==(const TrackMetadata&) const = default;
};

// Credentials of an internet-radio preset: scheme "basic" (User, Pass) or
// "bearer" (Token).
struct StreamAuth {
  std::string Scheme;
  std::string User;
  std::string Pass;
  std::string Token;

  bool operator==(const StreamAuth&) const = default;
};

// A group's playback state as its master publishes it.
struct Playback {
  std::string State;  // "idle", "playing" or "paused"
  std::string URI;
  int64_t StartedUnix = 0;
  double PositionSec = 0;
  std::string Codec;
  std::string Transport;
  SourceStats Source;
  std::optional<TrackMetadata> Metadata;
  int QueueLen = 0;
  int64_t QueueRev = 0;
  bool Seekable = false;

  bool operator==(const Playback&) const = default;
};

struct GroupSettings {
  std::string Codec;      // "opus" or "pcm"
  std::string Transport;  // "udp" or "tcp"
  int BufferMs = 0;

  bool operator==(const GroupSettings&) const = default;
};

}  // namespace velmora::contracts
