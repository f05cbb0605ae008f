// Payloads of the playback control and status messages.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/id/id.h"
#include "internal/netx/endpoint.h"
#include "internal/stream/wire.h"

namespace velmora::stream {

inline const errs::Kind ErrMalformedControl{"stream: malformed control payload"};

inline constexpr size_t kAttachLen = 16;
inline constexpr size_t kStatusLen = 103;

// Tells a player where its master's source and clock sockets are and how the
// group streams. The endpoints travel as IPv4 only.
struct AttachPayload {
  netx::Endpoint Source;  // the master's source socket
  netx::Endpoint Clock;   // the master's stream socket, where probes go
  stream::Codec Codec = stream::Codec::PCM;
  stream::Transport Transport = stream::Transport::UDP;
  uint16_t BufferMs = 0;

  // Appends exactly 16 bytes; an address that is not IPv4 is written as
  // four zero bytes.
  void AppendTo(std::vector<uint8_t>& dst) const;
  bool operator==(const AttachPayload&) const = default;
};

// Needs 16 bytes and ignores the rest; the endpoints come out IPv4.
errs::Result<AttachPayload> DecodeAttach(std::span<const uint8_t> b);

struct StatusPayload {
  id::ID NodeID;
  bool Synced = false;
  bool Playing = false;
  bool Calibrated = false;
  uint16_t Buffered = 0;
  uint64_t LastSeq = 0;
  int64_t OffsetNs = 0;  // master minus local
  int64_t RTTNs = 0;
  int32_t RatePPMx1000 = 0;
  uint64_t Played = 0;
  uint64_t Silence = 0;
  uint64_t Late = 0;
  int64_t DeviceDelayNs = 0;
  int64_t PhaseErrNs = 0;
  uint64_t SamplesInjected = 0;
  uint64_t SamplesDropped = 0;

  // Appends exactly 103 bytes.
  void AppendTo(std::vector<uint8_t>& dst) const;
  bool operator==(const StatusPayload&) const = default;
};

// Needs 103 bytes and ignores the rest; unknown flag bits are ignored.
errs::Result<StatusPayload> DecodeStatus(std::span<const uint8_t> b);

struct SetVolPayload {
  uint8_t Percent = 0;
  bool Mute = false;
  void AppendTo(std::vector<uint8_t>& dst) const;
  bool operator==(const SetVolPayload&) const = default;
};
// A percent above 100 is taken as 100.
errs::Result<SetVolPayload> DecodeSetVol(std::span<const uint8_t> b);

struct SetDelayPayload {
  int16_t DelayMs = 0;
  void AppendTo(std::vector<uint8_t>& dst) const;
  bool operator==(const SetDelayPayload&) const = default;
};
errs::Result<SetDelayPayload> DecodeSetDelay(std::span<const uint8_t> b);

// Accepted by players and otherwise unused.
struct SetCapPayload {
  uint8_t Value = 0;
  bool Flag = false;
  void AppendTo(std::vector<uint8_t>& dst) const;
  bool operator==(const SetCapPayload&) const = default;
};
errs::Result<SetCapPayload> DecodeSetCap(std::span<const uint8_t> b);

struct SetEqualizePayload {
  // The sender clamps a negative delay to 0 before it gets here.
  uint16_t EqualizeMs = 0;
  void AppendTo(std::vector<uint8_t>& dst) const;
  bool operator==(const SetEqualizePayload&) const = default;
};
errs::Result<SetEqualizePayload> DecodeSetEqualize(std::span<const uint8_t> b);

inline constexpr uint8_t kChannelLeft = 1;
inline constexpr uint8_t kChannelRight = 2;

struct SetChannelPayload {
  uint8_t Channel = 0;  // 1 left only, 2 right only, anything else stereo
  void AppendTo(std::vector<uint8_t>& dst) const;
  bool operator==(const SetChannelPayload&) const = default;
};
errs::Result<SetChannelPayload> DecodeSetChannel(std::span<const uint8_t> b);

// put4 writes an IPv4 address in network order, any other address as zeros.
void put4(uint8_t* dst, const netx::Endpoint& addr);
// addr4 gives the IPv4 address held in 4 bytes (port 0).
netx::Endpoint addr4(const uint8_t* src);

}  // namespace velmora::stream
