#include "internal/stream/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/stream/wire.h"

namespace velmora::stream {

namespace {

errs::Status writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL: a peer that went away must give EPIPE, not kill us.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(errs::Sys("write", "", errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Reads exactly n bytes: ErrEOF when the stream ends before the first,
// ErrUnexpectedEOF when it ends after some.
errs::Status readFull(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(errs::Sys("read", "", errno));
    }
    if (r == 0) return errs::Fail(got == 0 ? ErrEOF : ErrUnexpectedEOF);
    got += static_cast<size_t>(r);
  }
  return {};
}

errs::Status writeMsg(int fd, std::span<const uint8_t> msg) {
  uint8_t len[4];
  PutU32(len, static_cast<uint32_t>(msg.size()));
  if (auto st = writeAll(fd, len, sizeof len); !st) return st;
  return writeAll(fd, msg.data(), msg.size());
}

errs::Result<std::span<const uint8_t>> readMsg(int fd, std::vector<uint8_t>& buf,
                                               const errs::Kind& badLength) {
  uint8_t len[4];
  if (auto st = readFull(fd, len, sizeof len); !st) return errs::Fail(st.error());
  const uint32_t n = GetU32(len);
  // One unsigned test covers both bounds: below 24 wraps to a huge value.
  if (n - kMinFramed > kMaxFramed - kMinFramed) return errs::Fail(badLength);
  buf.resize(n);
  if (auto st = readFull(fd, buf.data(), n); !st) {
    if (st.error().Is(ErrEOF)) return errs::Fail(ErrUnexpectedEOF);
    return errs::Fail(st.error());
  }
  return std::span<const uint8_t>(buf.data(), n);
}

}  // namespace

errs::Status writeFrame(int fd, std::span<const uint8_t> msg) {
  return writeMsg(fd, msg);
}

errs::Result<std::span<const uint8_t>> readFrame(int fd, std::vector<uint8_t>& buf) {
  return readMsg(fd, buf, ErrChunkTooLarge);
}

errs::Status writeTCPFrame(int fd, std::span<const uint8_t> msg) {
  return writeMsg(fd, msg);
}

errs::Result<std::span<const uint8_t>> readTCPFrame(int fd, std::vector<uint8_t>& buf) {
  return readMsg(fd, buf, ErrUnexpectedEOF);
}

}  // namespace velmora::stream
