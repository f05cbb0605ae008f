// The gossip layer's messages and their byte forms. Every decoder checks each
// length against the bytes at hand and the fixed limits below, so garbage,
// truncation, oversized lengths and unknown types are errors, never reads past
// the input or allocations sized by a sender.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/netx/endpoint.h"

namespace velmora::gossip {

inline constexpr size_t kMaxNameBytes = 128;
inline constexpr size_t kMaxMetaBytes = 512;
// Only the transport's datagram limit bounds a compound; its count is a byte.
inline constexpr size_t kMaxCompoundParts = 255;

enum class MsgType : uint8_t {
  Ping = 1,
  IndirectPing = 2,
  Ack = 3,
  Nack = 4,
  Suspect = 5,
  Alive = 6,
  Dead = 7,
  User = 8,
  Compound = 9,
  PushPull = 10,
  Digest = 11,
  Want = 12,
  UserRepair = 13,
};

enum class NodeState : uint8_t { Alive = 0, Suspect = 1, Dead = 2, Left = 3 };
std::string_view StateName(NodeState s);

struct PingMsg {
  uint32_t Seq = 0;
  std::string Target;  // the name the sender believes lives at the address
  std::string Source;
};
struct IndirectPingMsg {
  uint32_t Seq = 0;
  std::string Target;
  netx::Endpoint TargetAddr;
  bool WantNack = false;
};
struct AckMsg {
  uint32_t Seq = 0;
};
struct NackMsg {
  uint32_t Seq = 0;
};
struct SuspectMsg {
  uint32_t Incarnation = 0;
  std::string Node;
  std::string From;
};
struct AliveMsg {
  uint32_t Incarnation = 0;
  std::string Node;
  netx::Endpoint Addr;
  std::vector<uint8_t> Meta;
};
// From == Node means the member left on purpose.
struct DeadMsg {
  uint32_t Incarnation = 0;
  std::string Node;
  std::string From;
};
struct UserMsg {
  std::vector<uint8_t> Payload;
  bool Repair = false;  // sent on request to one member, not to be relayed
};
// The hashes of the user messages the sender received recently, and the
// answer naming those the receiver lacks.
inline constexpr size_t kMaxDigest = 32;
struct DigestMsg {
  std::vector<uint64_t> Hashes;
};
struct WantMsg {
  std::vector<uint64_t> Hashes;
};
struct CompoundMsg {
  std::vector<std::vector<uint8_t>> Parts;  // each an encoded message
};

// One member as whole-state exchange carries it.
struct MemberState {
  std::string Name;
  netx::Endpoint Addr;
  std::vector<uint8_t> Meta;
  uint32_t Incarnation = 0;
  NodeState State = NodeState::Alive;
};
struct PushPullMsg {
  bool Join = false;
  std::vector<MemberState> Members;
  std::vector<uint8_t> UserState;
};

using Message = std::variant<PingMsg, IndirectPingMsg, AckMsg, NackMsg, SuspectMsg, AliveMsg,
                             DeadMsg, UserMsg, CompoundMsg, PushPullMsg, DigestMsg, WantMsg>;

std::vector<uint8_t> Encode(const Message& m);
// Parts are encoded messages; the caller keeps them within the datagram limit.
std::vector<uint8_t> EncodeCompound(std::span<const std::vector<uint8_t>> parts);
// Bytes a compound spends on one part besides the part itself.
inline constexpr size_t kCompoundPartOverhead = 2;
inline constexpr size_t kCompoundHeader = 2;
// Bytes a user message spends besides its payload.
inline constexpr size_t kUserMsgOverhead = 1;

// maxMembers bounds a whole-state message's member count.
errs::Result<Message> Decode(std::span<const uint8_t> data, size_t maxMembers = 4096);

inline const errs::Kind ErrTruncated{"gossip: truncated message"};
inline const errs::Kind ErrUnknownType{"gossip: unknown message type"};
inline const errs::Kind ErrTooLarge{"gossip: length out of bounds"};

}  // namespace velmora::gossip
