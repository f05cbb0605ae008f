// The read-only view of the cluster that every consumer reads: nodes with
// their liveness and effective capabilities, groups derived from who follows
// whom, and internet-radio presets without their credentials. A snapshot is
// derived from a copy of the document and shares nothing with it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/cluster/doc.h"
#include "internal/cluster/wire.h"
#include "internal/contracts/view.h"
#include "internal/id/id.h"

namespace velmora::cluster {

using Observed = obsEntry;

struct NodeView {
  id::ID ID;
  std::string Name;
  double Volume = 0;
  int OutputDelayMs = 0;
  std::string Channel;
  std::string OutputDevice;
  std::vector<contracts::OutputDevice> OutputDevices;
  std::string OutputBackend;
  std::vector<InputDevice> InputDevices;
  std::vector<std::string> Addrs;
  int HTTPPort = 0, StreamPort = 0, SourcePort = 0, GossipPort = 0;
  contracts::Capabilities Capabilities;  // effective: what is disabled is taken out
  std::vector<std::string> Disabled;
  bool PlaybackNode = false;
  int ControlPort = 0;
  id::ID Following;
  std::map<id::ID, obsEntry> Observed;
  bool Alive = false;
  int64_t LastSeenUnix = 0;  // 0 when unknown
  bool Stale = false;        // seen, but more than 60 s ago
  int64_t UpdatedAt = 0;
  std::string AppVersion;
  uint64_t Version = 0;
  std::vector<SpotifyEndpoint> SpotifyEndpoints;

  bool operator==(const NodeView&) const = default;
};

struct GroupView {
  id::ID ID;  // the master's
  std::string Name;
  bool NameIsDerived = false;
  id::ID Master;
  std::vector<id::ID> Members;  // bytewise ascending
  contracts::Playback Playback;
  contracts::GroupSettings Settings;

  bool operator==(const GroupView&) const = default;
};

struct StreamPresetView {
  std::string ID;
  std::string Name;
  std::string URL;
  bool HasAuth = false;
  std::string AuthScheme;

  bool operator==(const StreamPresetView&) const = default;
};

struct Snapshot {
  std::vector<NodeView> Nodes;                  // by ID, bytewise
  std::vector<GroupView> Groups;                // by ID, bytewise
  std::vector<StreamPresetView> StreamPresets;  // by name, then ID text

  bool operator==(const Snapshot&) const = default;

  // The group this node leads or plays in; nullptr when there is none.
  const GroupView* GroupOf(const id::ID& node) const;
  const NodeView* Node(const id::ID& node) const;
};

// What the gossip layer says about each member: whether it is alive, and
// when (Unix seconds) it last joined or updated.
struct LivenessTable {
  std::map<id::ID, bool> alive;
  std::map<id::ID, int64_t> seen;
};

// A playback-only node counts as alive this long after its last contact.
inline constexpr int64_t kPlaybackNodeAliveSec = 90;
// A node seen longer ago than this is stale.
inline constexpr int64_t kStaleSec = 60;

inline constexpr const char* kDefaultCodec = "opus";
inline constexpr const char* kDefaultTransport = "udp";
inline constexpr int kDefaultBufferMs = 300;

// Settings with the defaults filled in for what is unset.
contracts::GroupSettings withDefaults(contracts::GroupSettings s);

// A URL without the user and password it may carry ("http://u:p@h/x" →
// "http://h/x"): views show where a preset plays from, never its secrets.
std::string withoutUserinfo(std::string_view url);

// The snapshot of a document (a copy the caller owns) at nowUnix.
Snapshot buildSnapshot(const Document& d, LivenessTable live, int64_t nowUnix, const id::ID& self);

std::vector<GroupView> DeriveGroups(const std::map<id::ID, NodeRecord>& nodes,
                                    const std::map<id::ID, GroupNameRecord>& names,
                                    const std::map<id::ID, PlaybackRecord>& playback,
                                    const std::map<id::ID, GroupSettingsRecord>& settings,
                                    const std::map<id::ID, bool>& alive, const id::ID& self);
NodeView nodeView(const NodeRecord& r, const std::map<id::ID, bool>& alive,
                  const std::map<id::ID, int64_t>& seen, int64_t nowUnix);
contracts::Capabilities effectiveCaps(const std::vector<std::string>& disabled,
                                      contracts::Capabilities caps);
std::string nodeLabel(const std::map<id::ID, NodeRecord>& nodes, const id::ID& node);
std::string derivedLabel(const std::vector<id::ID>& members,
                         const std::map<id::ID, NodeRecord>& nodes);

// Addresses (without ports) to reach a node by: those it advertises that
// other nodes have recently seen it at, newest sighting first; otherwise
// all it advertises, in its own order. Empty for an unknown node.
std::vector<std::string> dialCandidates(const Document& d, const id::ID& target);

ojson toJSON(const contracts::Playback& p);
ojson toJSON(const contracts::GroupSettings& s);
ojson toJSON(const NodeView& v);
ojson toJSON(const GroupView& v);
ojson toJSON(const StreamPresetView& v);
ojson toJSON(const Snapshot& s);

}  // namespace velmora::cluster
