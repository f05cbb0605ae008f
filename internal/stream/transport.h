// Messages over a TCP connection: a 4-byte big-endian length, then the
// message itself (header and payload).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/errs/errs.h"

namespace velmora::stream {

inline const errs::Kind ErrChunkTooLarge{"stream: framed chunk too large"};
// The connection ended before the first byte of a frame.
inline const errs::Kind ErrEOF{"EOF"};
// The connection ended inside a frame.
inline const errs::Kind ErrUnexpectedEOF{"unexpected EOF"};

inline constexpr size_t kMinFramed = 24;
inline constexpr size_t kMaxFramed = 65536;

// The player's side. Both sides frame the same way; they differ only in the
// error for a length outside 24..65536, which is ErrChunkTooLarge here.
//
// writeFrame sends the length and then the message as two writes on a
// blocking descriptor. readFrame reads one message into buf (reusing its
// capacity) and returns a view of it; a length out of range is rejected
// before any of the message is read. Read failures come back as the system
// error, ErrEOF or ErrUnexpectedEOF; the caller abandons the connection.
errs::Status writeFrame(int fd, std::span<const uint8_t> msg);
errs::Result<std::span<const uint8_t>> readFrame(int fd, std::vector<uint8_t>& buf);

// The source server's side: a length out of range gives ErrUnexpectedEOF.
errs::Status writeTCPFrame(int fd, std::span<const uint8_t> msg);
errs::Result<std::span<const uint8_t>> readTCPFrame(int fd, std::vector<uint8_t>& buf);

}  // namespace velmora::stream
