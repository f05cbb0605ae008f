/*
 * Converts Endpoint values to and from kernel socket addresses and "host:port" text. Both ways in,
 * FromSockaddr and Parse, fold IPv4-mapped IPv6 addresses into the plain 4-byte form. An address
 * read from a dual-stack socket therefore compares and hashes equal to the same address built with
 * V4. ToSockaddr maps it back when the target socket is AF_INET6, the family SocketFamily reports.
 */
#include "internal/netx/endpoint.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace velmora::netx {

Endpoint Endpoint::V4(std::array<uint8_t, 4> a, uint16_t port) {
  Endpoint e;
  // Bytes 4..15 stay zero, which keeps equal IPv4 endpoints equal under the defaulted comparison.
  std::memcpy(e.addr.data(), a.data(), 4);
  e.port = port;
  return e;
}

std::optional<Endpoint> Endpoint::FromSockaddr(const sockaddr* sa, socklen_t len) {
  Endpoint e;
  // The length is checked before any field past sa_family is read, so a short buffer gives
  // nullopt.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(e.addr.data(), &in->sin_addr, 4);
    e.port = ntohs(in->sin_port);
    return e;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    e.port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      std::memcpy(e.addr.data(), in6->sin6_addr.s6_addr + 12, 4);
    } else {
      std::memcpy(e.addr.data(), in6->sin6_addr.s6_addr, 16);
      e.v6 = true;
    }
    return e;
  }
  return std::nullopt;
}

errs::Result<Endpoint> Endpoint::Parse(std::string_view text) {
  auto bad = [&] { return errs::Fail(errs::Errorf("netx: bad endpoint {}", errs::Quote(text))); };
  std::string host;
  std::string_view portText;
  // For "[::1]:9090", close is 4, the host is "::1" and the port text is "9090"; the ']' must be
  // followed at once by ':'.
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad();
    }
    host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
  } else {
    // Splits at the last colon; an empty host, as in ":80", fails later in inet_pton.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
  }
  // Five digits at most keep the sum below 100000, so it cannot overflow; "65536" passes here and
  // is refused below.
  if (portText.empty() || portText.size() > 5) return bad();
  unsigned port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return bad();
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return bad();
  Endpoint e;
  e.port = static_cast<uint16_t>(port);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    std::memcpy(e.addr.data(), &v4, 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(e.addr.data(), v6.s6_addr + 12, 4);
    } else {
      std::memcpy(e.addr.data(), v6.s6_addr, 16);
      e.v6 = true;
    }
  } else {
    return bad();
  }
  return e;
}

bool Endpoint::IsUnset() const {
  if (port != 0) return false;
  for (uint8_t b : addr) {
    if (b != 0) return false;
  }
  return true;
}

socklen_t Endpoint::ToSockaddr(sockaddr_storage& out, int socketFamily) const {
  out = {};
  // An IPv6 endpoint always gets a sockaddr_in6, even for an AF_INET socket; the returned length
  // shows which structure was filled.
  if (!v6 && socketFamily != AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, addr.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  if (v6) {
    std::memcpy(in6->sin6_addr.s6_addr, addr.data(), 16);
  } else {
    // Bytes 10 and 11 set to 0xff, with the IPv4 address in 12..15 and zeros before, form
    // ::ffff:a.b.c.d.
    in6->sin6_addr.s6_addr[10] = 0xff;
    in6->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(in6->sin6_addr.s6_addr + 12, addr.data(), 4);
  }
  return sizeof(sockaddr_in6);
}

std::string Endpoint::AddrString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  return buf;
}

// Formatted rather than concatenated: GCC 12 at -O3 takes a literal joined
// to a string for an overlapping copy (a false -Wrestrict).
std::string Endpoint::String() const {
  if (v6) return fmt::format("[{}]:{}", AddrString(), port);
  return fmt::format("{}:{}", AddrString(), port);
}

int SocketFamily(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Returns AF_UNSPEC on failure, which ToSockaddr treats like AF_INET.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_UNSPEC;
  return ss.ss_family;
}

}  // namespace velmora::netx
