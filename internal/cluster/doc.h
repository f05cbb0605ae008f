// The replicated cluster document: every node's record, the group names,
// playback states and settings, tombstones of forgotten nodes and the
// internet-radio presets, with the precedence rule that lets every copy
// converge whatever order records arrive in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/contracts/types.h"
#include "internal/contracts/view.h"
#include "internal/id/id.h"

namespace velmora::cluster {

using contracts::Capabilities;
using contracts::GroupSettings;
using contracts::InputDevice;
using contracts::OutputDevice;
using contracts::SourceStats;
using contracts::SpotifyEndpoint;
using contracts::StreamAuth;
using contracts::TrackMetadata;

// Where one node has seen another: the address without port, Unix seconds.
struct obsEntry {
  std::string IP;
  int64_t LastSeenUnix = 0;

  bool operator==(const obsEntry&) const = default;
};

struct NodeRecord {
  id::ID ID;
  std::string Name;
  double Volume = 0;
  int OutputDelayMs = 0;
  std::string OutputDevice;
  std::string Channel;
  std::vector<contracts::OutputDevice> OutputDevices;
  std::string OutputBackend;
  std::vector<InputDevice> InputDevices;
  std::vector<std::string> Addrs;  // "address/prefix"
  int HTTPPort = 0, StreamPort = 0, SourcePort = 0, GossipPort = 0;
  Capabilities Caps;
  std::vector<std::string> Disabled;
  id::ID Following;
  std::map<id::ID, obsEntry> Observed;
  std::string AppVersion;
  uint64_t Version = 0;
  int64_t UpdatedAt = 0;
  bool PlaybackNode = false;
  int ControlPort = 0;
  std::vector<SpotifyEndpoint> SpotifyEndpoints;

  bool operator==(const NodeRecord&) const = default;
};

struct GroupNameRecord {
  std::string Name;
  uint64_t Version = 0;
  int64_t UpdatedAt = 0;
  id::ID Writer;

  bool operator==(const GroupNameRecord&) const = default;
};

struct PlaybackRecord {
  std::string State;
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
  uint64_t Version = 0;
  int64_t UpdatedAt = 0;
  id::ID Writer;

  bool operator==(const PlaybackRecord&) const = default;
};

struct GroupSettingsRecord {
  std::string Codec;
  std::string Transport;
  int BufferMs = 0;
  uint64_t Version = 0;
  int64_t UpdatedAt = 0;
  id::ID Writer;

  bool operator==(const GroupSettingsRecord&) const = default;
};

// Records of the node with a version up to and including KilledVersion are
// dead.
struct TombstoneRecord {
  uint64_t KilledVersion = 0;
  int64_t UpdatedAt = 0;

  bool operator==(const TombstoneRecord&) const = default;
};

struct StreamPresetRecord {
  std::string Name;
  std::string URL;
  std::optional<StreamAuth> Auth;
  bool Deleted = false;  // a deleted preset stays, so the deletion can win
  uint64_t Version = 0;
  int64_t UpdatedAt = 0;
  id::ID Writer;

  bool operator==(const StreamPresetRecord&) const = default;
};

// What one document may hold. Records arrive from peers, so every map is
// bounded: a record for a key not yet held is dropped (and counted) once its
// map is full.
inline constexpr size_t kMaxNodes = 4096;
inline constexpr size_t kMaxGroups = 4096;
inline constexpr size_t kMaxPresets = 1024;

// True when a bytewise precedes b.
bool idLess(const id::ID& a, const id::ID& b);

// True when (va, wa) is later than (vb, wb): a higher version, or the same
// version from a writer that sorts after b's. Equal pairs are not later.
bool versionedLater(uint64_t va, const id::ID& wa, uint64_t vb, const id::ID& wb);

// Copies a record into the document; what the document holds never shares
// storage with the caller's record.
struct Document {
  std::map<id::ID, NodeRecord> Nodes;
  std::map<id::ID, GroupNameRecord> Groups;
  std::map<id::ID, PlaybackRecord> Playback;
  std::map<id::ID, GroupSettingsRecord> Settings;
  std::map<id::ID, TombstoneRecord> Tombstones;
  std::map<id::ID, StreamPresetRecord> StreamPresets;

  // Records refused because their map was full; not part of the document's
  // content (not compared, not encoded).
  uint64_t Dropped = 0;

  bool operator==(const Document& o) const {
    return Nodes == o.Nodes && Groups == o.Groups && Playback == o.Playback &&
           Settings == o.Settings && Tombstones == o.Tombstones && StreamPresets == o.StreamPresets;
  }

  // Each merge returns whether the document changed; an absent record (null)
  // changes nothing.
  bool mergeNode(const NodeRecord* r, const id::ID& self);
  bool mergeTombstone(const TombstoneRecord* t, const id::ID& node);
  bool mergeGroupName(const GroupNameRecord* r, const id::ID& group);
  bool mergePlayback(const PlaybackRecord* r, const id::ID& group);
  bool mergeSettings(const GroupSettingsRecord* r, const id::ID& group);
  bool mergeStreamPreset(const StreamPresetRecord* r, const id::ID& preset);

  struct MergeResult {
    bool changed = false;
    // A group name, a preset or this node's own group settings changed:
    // what the node persists.
    bool tracked = false;
  };
  // Merges every record of other. A tombstone that names self is not taken:
  // the node keeps its own record and the cluster answers such a tombstone
  // by raising its own version above it.
  MergeResult mergeAllTracked(const Document& other, const id::ID& self);

  // Deep copies; records hold only values, so a copy shares nothing.
  Document clone() const { return *this; }
};

inline Document newDocument() {
  return {};
}
inline NodeRecord cloneNode(const NodeRecord& r) {
  return r;
}

}  // namespace velmora::cluster
