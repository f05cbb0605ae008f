// The JSON forms of the document and its records, and the gossip message
// that carries one record (a delta).
//
// Decoding takes input from peers and from disk, so it is strict about shape
// and bounded in everything: nesting depth, text lengths, list and map sizes,
// and versions (at most kMaxVersion, so that no record can be made
// unbeatable and no writer's version can overflow). Input beyond any bound is
// an error, never a partly taken record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/cluster/doc.h"
#include "internal/errs/errs.h"

namespace velmora::cluster {

using ojson = nlohmann::ordered_json;

// The largest integer a JavaScript client reads exactly; a version above it
// is not one any writer reached by counting.
inline constexpr uint64_t kMaxVersion = (uint64_t{1} << 53) - 1;
// The version a writer gives its next write. A peer may have sent a record
// at kMaxVersion; a write above it would be refused by every peer, and with
// it each whole state that holds it, so writes stop there.
inline constexpr uint64_t nextVersion(uint64_t v) {
  return v < kMaxVersion ? v + 1 : kMaxVersion;
}
inline constexpr size_t kMaxTextBytes = 8192;
inline constexpr size_t kMaxListItems = 256;
inline constexpr int kMaxDepth = 32;
// A delta rides in one datagram; a whole state in one gossip stream.
inline constexpr size_t kMaxDeltaBytes = 64 << 10;
inline constexpr size_t kMaxStateBytes = 8 << 20;
// What a delta may take of a gossip datagram (1400 bytes, shared with the
// message it rides on and, on an encrypted cluster, the seal). The broadcast
// queue never sends a message larger than the room left, so a bigger delta
// would stay queued unsent.
inline constexpr size_t kDeltaFitBytes = 1200;

inline const errs::Kind ErrEmptyDelta{"cluster: empty delta payload"};

// Gossip message kinds: the first byte of every message.
enum class Kind : uint8_t {
  Node = 'n',
  Name = 'g',
  Playback = 'p',
  Settings = 's',
  Tombstone = 't',
  Preset = 'r',
};

struct delta {
  id::ID Group;  // the key of the carried record; zero for node records
  std::optional<NodeRecord> Node;
  std::optional<GroupNameRecord> Name;
  std::optional<PlaybackRecord> Playback;
  std::optional<GroupSettingsRecord> Settings;
  std::optional<TombstoneRecord> Tombstone;
  std::optional<StreamPresetRecord> Preset;
  // The node record's "observed" key was left out so that the delta fits a
  // datagram (every node observes every other, so the map grows with the
  // cluster); the receiver keeps the observations it holds.
  bool ObservedOmitted = false;

  bool operator==(const delta&) const = default;
};

// A delta carrying one record under its key.
delta deltaOf(const NodeRecord& r);
delta deltaOf(const id::ID& group, const GroupNameRecord& r);
delta deltaOf(const id::ID& group, const PlaybackRecord& r);
delta deltaOf(const id::ID& group, const GroupSettingsRecord& r);
delta deltaOf(const id::ID& node, const TombstoneRecord& r);
delta deltaOf(const id::ID& preset, const StreamPresetRecord& r);

// The shared value types, as records and views write them.
ojson textList(const std::vector<std::string>& v);  // null when empty
ojson toJSON(const Capabilities& c);
ojson toJSON(const SpotifyEndpoint& e);
ojson toJSON(const SourceStats& s);
ojson toJSON(const TrackMetadata& m);
ojson toJSON(const StreamAuth& a);
// Output or input devices: null when there are none.
template <class Dev>
ojson devices(const std::vector<Dev>& v) {
  if (v.empty()) return nullptr;
  ojson a = ojson::array();
  for (const auto& d : v)
    a.push_back(ojson{{"id", d.ID}, {"desc", d.Desc}});
  return a;
}

ojson toJSON(const NodeRecord& r);
ojson toJSON(const GroupNameRecord& r);
ojson toJSON(const PlaybackRecord& r);
ojson toJSON(const GroupSettingsRecord& r);
ojson toJSON(const TombstoneRecord& r);
ojson toJSON(const StreamPresetRecord& r);
ojson toJSON(const Document& d);
ojson toJSON(const delta& d);

// Each throws DecodeError (or a JSON library exception) on bad input; the
// Decode* functions below catch both.
struct DecodeError {
  std::string what;
};
void fromJSON(const ojson& j, NodeRecord& r);
void fromJSON(const ojson& j, GroupNameRecord& r);
void fromJSON(const ojson& j, PlaybackRecord& r);
void fromJSON(const ojson& j, GroupSettingsRecord& r);
void fromJSON(const ojson& j, TombstoneRecord& r);
void fromJSON(const ojson& j, StreamPresetRecord& r);
void fromJSON(const ojson& j, Document& d);
void fromJSON(const ojson& j, delta& d);

// An ID-keyed object of records, as the document and the state file hold
// them; at most max entries.
template <class Rec>
ojson mapToJSON(const std::map<id::ID, Rec>& m) {
  ojson o = ojson::object();
  for (const auto& [k, r] : m)
    o[k.String()] = toJSON(r);
  return o;
}
template <class Rec>
void mapFromJSON(const ojson& j, std::map<id::ID, Rec>& m, size_t max);
id::ID idFromJSON(const ojson& j);

// Parses bytes into a JSON value after checking the nesting depth, so that
// no input can exhaust the stack.
errs::Result<ojson> parseBounded(std::span<const uint8_t> bytes);

std::string encodeDocument(const Document& d);
errs::Result<Document> decodeDocument(std::span<const uint8_t> bytes);

// The message: the kind byte, then the delta's JSON. A node delta larger
// than kDeltaFitBytes goes without its observations.
std::vector<uint8_t> encodeDelta(Kind k, const delta& d);
struct decodedDelta {
  uint8_t kind = 0;
  delta d;
};
errs::Result<decodedDelta> decodeDelta(std::span<const uint8_t> msg);

// The queue key of a broadcast: the kind character and the key's 32 hex
// digits, so that a newer change of one record replaces the queued one.
std::string broadcastKey(Kind k, const id::ID& key);

}  // namespace velmora::cluster
