/*
 * Forwards UDP datagrams between players and a master on one background thread, through a pair of
 * loopback sockets per player. A datagram reaching a lane's front socket records its sender as
 * that lane's player and is sent on to the master from the lane's back socket, so the master sees
 * a separate source address for each player. A datagram reaching a back socket goes to the
 * recorded player, unless it is a frame or parity datagram that the drop rule picks, in which case
 * it is counted and discarded. The constructor builds every lane before it starts the thread, and
 * the destructor stops and joins the thread.
 */
#include "bench/e2e_sync/relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "internal/stream/wire.h"

namespace velmora::e2e {

namespace {

// Port 0 lets the kernel pick a free port. Only the UDP socket is returned, and the process aborts
// if binding fails.
netx::Socket udpOnLoopback() {
  auto b = netx::BindTCPUDP("127.0.0.1", 0, 1);
  if (!b) std::abort();
  // Room for a second of the stream, should the relay's thread be held up.
  const int big = 4 << 20;
  ::setsockopt(b->udp.Fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return std::move(b->udp);
}

// Converts the endpoint to an IPv4 sockaddr and sends one datagram, without checking the result.
void sendTo(int fd, const uint8_t* p, size_t n, const netx::Endpoint& to) {
  sockaddr_storage ss;
  socklen_t len = to.ToSockaddr(ss, AF_INET);
  ::sendto(fd, p, n, 0, reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace

Relay::Relay(const netx::Endpoint& master, int players, DropRule drop)
    : master_(master), drop_(std::move(drop)) {
  for (int i = 0; i < players; i++) {
    auto lane = std::make_unique<Lane>();
    lane->front = udpOnLoopback();
    lane->back = udpOnLoopback();
    lanes_.push_back(std::move(lane));
  }
  // The thread starts last because loop reads lanes_ without a lock, so lanes_ must not change
  // once the thread runs.
  thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

Relay::~Relay() {
  thread_.request_stop();
  thread_.join();
}

netx::Endpoint Relay::Front(int i) const {
  return netx::Endpoint::Loopback4(
      static_cast<uint16_t>(lanes_[static_cast<size_t>(i)]->front.LocalPort()));
}

// fds holds two entries per lane, the front socket at 2i and the back socket at 2i+1. So k / 2
// picks the lane and k % 2 gives the direction.
void Relay::loop(std::stop_token stop) {
  std::vector<pollfd> fds;
  for (auto& l : lanes_) {
    fds.push_back({l->front.Fd(), POLLIN, 0});
    fds.push_back({l->back.Fd(), POLLIN, 0});
  }
  std::vector<uint8_t> buf(65536);
  while (!stop.stop_requested()) {
    // The 50 ms timeout bounds how long a stop request waits to be seen. Timeouts and poll errors
    // both just loop again.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (size_t k = 0; k < fds.size(); k++) {
      if (!(fds[k].revents & POLLIN)) continue;
      Lane& lane = *lanes_[k / 2];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fds[k].fd, buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) continue;
      if (k % 2 == 0) {  // from the player
        if (auto ep = netx::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&from), fromLen)) {
          // Each datagram from a player refreshes the address, so the latest sender on the front
          // socket receives the replies.
          lane.player = *ep;
          lane.havePlayer = true;
        }
        sendTo(lane.back.Fd(), buf.data(), static_cast<size_t>(n), master_);
        continue;
      }
      // Replies that arrive before any player has spoken have no address to go to and are
      // discarded.
      if (!lane.havePlayer) continue;
      // Length, magic and type are checked before the 64-bit sequence is read at byte 6. Other
      // message types never reach the rule.
      if (n >= static_cast<ssize_t>(stream::kHeaderLen) && buf[0] == stream::kMagic &&
          (buf[1] == stream::TypeFrame || buf[1] == stream::TypeParity) &&
          drop_(buf[1], stream::GetU64(&buf[6]))) {
        // Atomic, because Dropped reads it from other threads.
        dropped_++;
        continue;
      }
      sendTo(lane.front.Fd(), buf.data(), static_cast<size_t>(n), lane.player);
    }
  }
}

}  // namespace velmora::e2e
