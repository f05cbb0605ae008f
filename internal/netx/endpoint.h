// Endpoint: an IP address and a port, as a value.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace velmora::netx {

struct Endpoint {
  // IPv4 addresses are kept in their 4 bytes (addr[0..3]) with v6 false;
  // IPv4-mapped IPv6 addresses are turned into plain IPv4 on the way in.
  std::array<uint8_t, 16> addr{};
  bool v6 = false;
  uint16_t port = 0;

  static Endpoint V4(std::array<uint8_t, 4> a, uint16_t port);
  static Endpoint Loopback4(uint16_t port) { return V4({127, 0, 0, 1}, port); }
  // From a socket address of family AF_INET or AF_INET6; nullopt otherwise.
  static std::optional<Endpoint> FromSockaddr(const sockaddr* sa, socklen_t len);
  // Parses "1.2.3.4:9090", "[::1]:9090" (no host names).
  static errs::Result<Endpoint> Parse(std::string_view text);

  bool IsV4() const { return !v6; }
  bool IsUnset() const;  // all-zero address and port 0
  // The socket address for sendto/connect; an IPv4 endpoint becomes
  // IPv4-mapped IPv6 when the socket is an AF_INET6 one.
  socklen_t ToSockaddr(sockaddr_storage& out, int socketFamily) const;
  // "1.2.3.4:9090" or "[::1]:9090".
  std::string String() const;
  std::string AddrString() const;

  auto operator<=>(const Endpoint&) const = default;
};

// The address family of an open socket (AF_INET or AF_INET6).
int SocketFamily(int fd);

}  // namespace velmora::netx

template <>
struct std::hash<velmora::netx::Endpoint> {
  size_t operator()(const velmora::netx::Endpoint& e) const noexcept {
    size_t h = e.port * 31u + e.v6;
    for (uint8_t b : e.addr)
      h = h * 131 + b;
    return h;
  }
};
