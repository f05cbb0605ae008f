/*
 * Implements the master's side of playback control. Each remotePlayer operation encodes its
 * arguments into a wire payload, wraps it in a control header with encodeControl, and hands the
 * datagram to a controlWriter aimed at one node. SocketWriter is the controlWriter over a UDP
 * descriptor, and it can also tell which local address a peer sees. Send failures are only logged,
 * because every Player operation returns nothing.
 */
#include "internal/playback/remote.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "internal/stream/control.h"

namespace velmora::playback {

// The family is read once here and used to build every destination sockaddr.
SocketWriter::SocketWriter(int fd) : fd_(fd), family_(netx::SocketFamily(fd)) {}

errs::Result<size_t> sendDatagram(int fd, int family, std::span<const uint8_t> msg,
                                  const netx::Endpoint& to) {
  sockaddr_storage ss{};
  const socklen_t sl = to.ToSockaddr(ss, family);
  const ssize_t n =
      ::sendto(fd, msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), sl);
  if (n < 0) return errs::Fail(errs::Sys("sendto", to.String(), errno));
  return static_cast<size_t>(n);
}

errs::Result<size_t> SocketWriter::WriteTo(std::span<const uint8_t> msg, const netx::Endpoint& to) {
  return sendDatagram(fd_, family_, msg, to);
}

namespace {

std::optional<netx::Endpoint> sockName(int fd) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return std::nullopt;
  auto e = netx::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
  if (!e) return std::nullopt;
  // The port is cleared so that only the address is reported.
  e->port = 0;
  // Only the first 4 bytes are checked for an IPv4 endpoint, and all 16 for IPv6.
  const size_t n = e->IsV4() ? 4 : 16;
  // An all-zero address means the socket is bound to the wildcard, which does not show the sending
  // address, so it counts as unknown.
  if (std::all_of(e->addr.begin(), e->addr.begin() + static_cast<ptrdiff_t>(n),
                  [](uint8_t b) { return b == 0; }))
    return std::nullopt;
  return e;
}

}  // namespace

std::optional<netx::Endpoint> SocketWriter::LocalAddrFor(const netx::Endpoint& to) {
  if (auto bound = sockName(fd_)) return bound;
  // A connected datagram socket sends nothing: connecting only looks the
  // route up, and its name is then the address the kernel sends from.
  const int probe = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // If the probe socket cannot be made, or cannot be connected below, the address stays unknown.
  if (probe < 0) return std::nullopt;
  sockaddr_storage ss{};
  const socklen_t sl = to.ToSockaddr(ss, family_);
  std::optional<netx::Endpoint> out;
  if (::connect(probe, reinterpret_cast<sockaddr*>(&ss), sl) == 0) out = sockName(probe);
  ::close(probe);
  return out;
}

void encodeControl(std::vector<uint8_t>& dst, uint8_t type, std::span<const uint8_t> payload) {
  // Cleared first so that a reused buffer holds exactly one message.
  dst.clear();
  stream::Header{.Type = type}.AppendFrame(dst, payload);
}

remotePlayer::remotePlayer(controlWriter& w, const netx::Endpoint& dst, const logging::Logger& log)
    : w_(w), dst_(dst), log_(log) {}

void remotePlayer::sendFrame(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> msg;
  msg.reserve(stream::kHeaderLen + payload.size());
  encodeControl(msg, type, payload);
  // Failures are logged at debug level and dropped; the caller gets no error.
  if (auto r = w_.WriteTo(msg, dst_); !r)
    log_.Debug("control send failed",
               {{"type", fmt::format("0x{:02x}", type)}, {"to", dst_}, {"err", r.error()}});
}

template <class P>
void remotePlayer::send(uint8_t type, const P& payload) {
  std::vector<uint8_t> p;
  payload.AppendTo(p);
  sendFrame(type, p);
}

void remotePlayer::Attach(const playback::Attach& a) {
  send(stream::TypeAttach,
       stream::AttachPayload{a.Source, a.Clock, a.Codec, a.Transport,
                             static_cast<uint16_t>(std::clamp(a.BufferMs, 0, 65535))});
}

void remotePlayer::Detach() {
  // Detach carries an empty payload, so the datagram is the header alone.
  sendFrame(stream::TypeDetach, {});
}

void remotePlayer::SetCap(uint8_t capability, bool on) {
  send(stream::TypeSetCap, stream::SetCapPayload{capability, on});
}

void remotePlayer::SetChannel(uint8_t mode) {
  send(stream::TypeSetChannel, stream::SetChannelPayload{mode});
}

void remotePlayer::SetDelay(int ms) {
  // Held in the 16-bit field rather than wrapped into a delay of the other sign.
  constexpr int lo = std::numeric_limits<int16_t>::min(), hi = std::numeric_limits<int16_t>::max();
  // Example: 40000 ms is sent as 32767.
  send(stream::TypeSetDelay, stream::SetDelayPayload{static_cast<int16_t>(std::clamp(ms, lo, hi))});
}

void remotePlayer::SetEqualize(int ms) {
  send(stream::TypeSetEqualize,
       stream::SetEqualizePayload{static_cast<uint16_t>(std::clamp(ms, 0, 65535))});
}

void remotePlayer::SetVolume(uint8_t percent, bool mute) {
  send(stream::TypeSetVolume, stream::SetVolPayload{percent, mute});
}

std::unique_ptr<Player> NewRemote(controlWriter& w, const netx::Endpoint& dst,
                                  std::optional<logging::Logger> log) {
  // Without a caller's logger, one at info level writing to standard error is used; either way
  // each line is tagged comp=pb-remote.
  const logging::Logger base =
      log ? *log : logging::Logger(logging::Level::Info, logging::StderrWriter());
  return std::make_unique<remotePlayer>(w, dst, base.With({"comp", "pb-remote"}));
}

}  // namespace velmora::playback
