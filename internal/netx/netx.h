// Listening sockets with the bind-or-increment policy, and the node's own
// network addresses.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace velmora::netx {

// Owns one socket descriptor; components adopt it into their own I/O layer
// with Release.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& o) noexcept : fd_(o.Release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();
  // The port the socket is bound to, or 0.
  int LocalPort() const;

 private:
  int fd_ = -1;
};

struct TCPUDP {
  Socket tcp;  // listening
  Socket udp;
  int port = 0;
};

struct TCPOnly {
  Socket tcp;  // listening
  int port = 0;
};

// An IP address to bind to.
struct Host {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// parseHost: empty, "0.0.0.0" or text that is no IP address give none, which
// means every local address, IPv4 and IPv6.
std::optional<Host> parseHost(std::string_view host);

// Binds TCP and UDP on the same port number, trying base, base+1, … for
// attempts ports; a port is taken only when it is free for both. Base 0
// takes the TCP port of the system's choosing and the same number for UDP,
// picking again, up to kAnyPortPicks times, when UDP cannot have it; a TCP
// bind that fails is returned at once.
inline constexpr int kAnyPortPicks = 20;
errs::Result<TCPUDP> BindTCPUDP(std::string_view host, int base, int attempts);
errs::Result<TCPOnly> BindTCP(std::string_view host, int base, int attempts);

// The "address/prefix" texts of the up, non-loopback interfaces, without
// loopback and link-local addresses, in interface order. Never fails.
std::vector<std::string> InterfaceCIDRs();

}  // namespace velmora::netx
