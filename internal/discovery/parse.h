// What a node advertises in its TXT records, and how an answer from the
// network becomes a Peer. Everything here is pure: answers are outside input
// and anything malformed gives no peer, never a crash.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/discovery/mdns.h"
#include "internal/discovery/peer.h"
#include "internal/id/id.h"

namespace velmora::discovery {

// A DNS character string holds at most 255 bytes; a longer record cannot
// have come off the wire and is ignored, as is everything past the first
// kMaxTXTRecords records.
inline constexpr size_t kMaxTXTRecordBytes = 255;
inline constexpr size_t kMaxTXTRecords = 128;

// The records of a node that describes itself as a Peer (its Addr unused).
// A name too long for one record is cut at a character boundary.
std::vector<std::string> buildTXT(const Peer& self);

// The first port above 0 of HTTP, control, stream, gossip and source; 1 when
// the node has none.
int advertisedPort(const Peer& self);

// Splits each record at its first "="; records without "=" are ignored and
// the first value of a repeated key wins.
std::map<std::string, std::string, std::less<>> parseTXT(const std::vector<std::string>& records);

struct Roles {
  bool Master = false;
  bool Playback = false;
};
Roles parseRoles(std::string_view v);

// A decimal port from 1 to 65535.
std::optional<int> parsePort(std::string_view v);

discovery::Caps parseCaps(const std::map<std::string, std::string, std::less<>>& kv);

bool usableAddr(const IPBytes& ip);
// Text form of the first usable IPv4 address, else of the first usable IPv6
// one; IPv4-mapped addresses are written as IPv4.
std::optional<std::string> chooseAddr(const Answer& a);

// Why parseEntry refused an answer, for the debug log.
struct Refusal {
  std::string_view reason;
};

// A Peer from an answer, or the reason there is none. self is this node's
// own ID: its own answer is refused.
std::optional<Peer> parseEntry(const Answer& a, const id::ID& self, Refusal* why = nullptr);

// True when anything but the version differs between what was reported and
// what was just seen.
bool changed(const Peer& held, const Peer& now);

}  // namespace velmora::discovery
