// The master's side of a Player: each operation becomes one control datagram
// to the player's control socket, sent from the master's source socket so
// that the statuses it triggers come back there.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "internal/errs/errs.h"
#include "internal/logging/logging.h"
#include "internal/netx/endpoint.h"
#include "internal/playback/player.h"

namespace velmora::playback {

// Sends whole datagrams; safe for calls from several threads.
class controlWriter {
 public:
  virtual ~controlWriter() = default;
  virtual errs::Result<size_t> WriteTo(std::span<const uint8_t> msg, const netx::Endpoint& to) = 0;
  // The address (port 0) that a peer at to sees this writer's datagrams
  // come from, when that can be told.
  virtual std::optional<netx::Endpoint> LocalAddrFor(const netx::Endpoint& to) {
    (void)to;
    return std::nullopt;
  }
};

// One datagram on a UDP socket of the given family, never waiting for room
// in the send buffer.
errs::Result<size_t> sendDatagram(int fd, int family, std::span<const uint8_t> msg,
                                  const netx::Endpoint& to);

// A UDP socket as a controlWriter; the descriptor stays the caller's. It
// never waits for room in the send buffer: a datagram that does not fit is
// lost, and the driver's next round sends it again.
class SocketWriter final : public controlWriter {
 public:
  explicit SocketWriter(int fd);
  errs::Result<size_t> WriteTo(std::span<const uint8_t> msg, const netx::Endpoint& to) override;
  // The socket's own address when it is bound to one, otherwise the one the
  // routing table picks for to.
  std::optional<netx::Endpoint> LocalAddrFor(const netx::Endpoint& to) override;

 private:
  const int fd_;
  const int family_;
};

class remotePlayer final : public Player {
 public:
  // w must outlive the player.
  remotePlayer(controlWriter& w, const netx::Endpoint& dst, const logging::Logger& log);

  void Attach(const playback::Attach& a) override;
  void Detach() override;
  void SetCap(uint8_t capability, bool on) override;
  void SetChannel(uint8_t mode) override;
  void SetDelay(int ms) override;
  void SetEqualize(int ms) override;
  void SetVolume(uint8_t percent, bool mute) override;
  // All zero: real statuses reach the source server on their own.
  stream::StatusPayload Status() override { return {}; }

  const netx::Endpoint& Dst() const { return dst_; }

 private:
  template <class P>
  void send(uint8_t type, const P& payload);
  void sendFrame(uint8_t type, std::span<const uint8_t> payload);

  controlWriter& w_;
  const netx::Endpoint dst_;
  const logging::Logger log_;
};

// Without a logger the player logs at info level to standard error.
std::unique_ptr<Player> NewRemote(controlWriter& w, const netx::Endpoint& dst,
                                  std::optional<logging::Logger> log = std::nullopt);

// Encodes one control message (header with generation, sequence and
// presentation time 0) into dst, replacing what it held.
void encodeControl(std::vector<uint8_t>& dst, uint8_t type, std::span<const uint8_t> payload);

}  // namespace velmora::playback
