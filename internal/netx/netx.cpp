/*
 * Opens listening sockets by walking port numbers, and lists the host's interface addresses.
 * BindTCPUDP and BindTCP make each try through listenOne, which builds the bind address from
 * parseHost's result, where none means the dual-stack wildcard. listenOne then opens, binds and,
 * for TCP, listens, and reports any failure with protocol and "host:port". Socket closes its
 * descriptor on destruction, so a half-made TCP+UDP pair drops its TCP side when the walk moves
 * on. InterfaceCIDRs filters the getifaddrs list and groups it by interface.
 */
#include "internal/netx/netx.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

namespace velmora::netx {

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // The held descriptor is closed before the other is adopted; without this it would leak.
    Close();
    fd_ = o.Release();
  }
  return *this;
}

void Socket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int Socket::LocalPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Returns 0 both for an invalid descriptor and when getsockname fails, as well as for a family
  // other than IPv4 or IPv6.
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::optional<Host> parseHost(std::string_view host) {
  // Returning none makes listenOne bind the wildcard. The port of a returned Host is left zero,
  // and listenOne sets it.
  if (host.empty() || host == "0.0.0.0") return std::nullopt;
  std::string text(host);
  Host h;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&h.addr);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    h.len = sizeof(sockaddr_in);
    return h;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&h.addr);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    h.len = sizeof(sockaddr_in6);
    return h;
  }
  return std::nullopt;
}

namespace {

// The address text as it appears in a bind error: "host:port", or ":port"
// for every address.
std::string hostPort(const std::optional<Host>& h, int port) {
  // Formatted rather than concatenated: see Endpoint::String.
  if (!h) return fmt::format(":{}", port);
  char buf[INET6_ADDRSTRLEN] = {};
  if (h->addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&h->addr)->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, port);
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&h->addr)->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, port);
}

// Opens and binds one socket. With no host it binds the IPv6 wildcard with
// IPv4 mapped in (dual stack), falling back to the IPv4 wildcard on machines
// without IPv6.
errs::Result<Socket> listenOne(const std::optional<Host>& host, int port, bool tcp) {
  const char* proto = tcp ? "tcp" : "udp";
  const std::string where = hostPort(host, port);
  // Checked before any socket is opened, so an out-of-range port never reaches the uint16_t casts
  // below; 65536 gives "listen tcp :65536: invalid port".
  if (port < 0 || port > 65535) {
    return errs::Fail(errs::Errorf("listen {} {}: invalid port", proto, where));
  }
  const int type = (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;

  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (host) {
    ss = host->addr;
    len = host->len;
    family = ss.ss_family;
  } else {
    family = AF_INET6;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  }
  Socket s(::socket(family, type, 0));
  // The IPv4 fallback applies only to the wildcard; a named IPv6 host on a machine without IPv6
  // fails as it is.
  if (!s.Valid() && !host && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    family = AF_INET;
    ss = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
    s = Socket(::socket(family, type, 0));
  }
  if (!s.Valid()) {
    return errs::Fail(
        errs::Wrap(errs::Sys("socket", "", errno), fmt::format("listen {} {}", proto, where)));
  }
  int one = 1, zero = 0;
  // Turning V6ONLY off lets the IPv6 wildcard take IPv4 peers as mapped addresses too; a named
  // host keeps the system default.
  if (family == AF_INET6 && !host) {
    setsockopt(s.Fd(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  // SO_REUSEADDR lets a TCP port be bound again while old connections on it linger; UDP is left
  // without it.
  if (tcp) setsockopt(s.Fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
  }
  // On this failure and the later one, returning drops s, whose destructor closes the descriptor.
  if (::bind(s.Fd(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return errs::Fail(
        errs::Wrap(errs::Sys("bind", "", errno), fmt::format("listen {} {}", proto, where)));
  }
  if (tcp && ::listen(s.Fd(), SOMAXCONN) != 0) {
    return errs::Fail(
        errs::Wrap(errs::Sys("listen", "", errno), fmt::format("listen {} {}", proto, where)));
  }
  return s;
}

}  // namespace

errs::Result<TCPUDP> BindTCPUDP(std::string_view host, int base, int attempts) {
  const auto h = parseHost(host);
  std::optional<errs::Error> last;
  // Port 0: the kernel picks the TCP port and UDP takes the same number,
  // which another program may hold; then the kernel picks again.
  const bool any = base == 0;
  // Port 0 gets at least kAnyPortPicks tries even when attempts is 1, since each try is a new
  // kernel pick rather than a new number.
  if (any) attempts = std::max(attempts, kAnyPortPicks);
  for (int i = 0; i < attempts; i++) {
    // With base 9000 and attempts 3, the tries are 9000, 9001 and 9002, and the final error names
    // [9000,9003).
    auto t = listenOne(h, any ? 0 : base + i, true);
    // The kernel's own pick fails only for reasons another pick cannot mend.
    if (!t && any)
      return errs::Fail(
          errs::Wrapf(t.error(), "netx: no TCP port of the system's choosing: {}", t.error()));
    if (!t) {
      last = t.error();
      continue;
    }
    // For port 0, the number is read back from the bound TCP socket, say 41234, and UDP is asked
    // for that same number.
    const int port = any ? t->LocalPort() : base + i;
    auto u = listenOne(h, port, false);
    if (!u) {
      last = u.error();
      continue;  // t closes here
    }
    return TCPUDP{std::move(*t), std::move(*u), port};
  }
  // With attempts of 0 or less, no try leaves an error; a placeholder cause keeps the wrapping
  // below uniform.
  if (!last) last = errs::Error("no attempts");
  if (any)
    return errs::Fail(
        errs::Wrapf(*last, "netx: no port free for TCP+UDP in {} picks: {}", attempts, *last));
  if (attempts == 1)
    return errs::Fail(errs::Wrapf(*last, "netx: port {} (TCP+UDP) unavailable: {}", base, *last));
  return errs::Fail(errs::Wrapf(*last, "netx: no free TCP+UDP port in [{},{}): {}", base,
                                base + attempts, *last));
}

// Same walk as BindTCPUDP, without the UDP half or the port-0 repicking.
errs::Result<TCPOnly> BindTCP(std::string_view host, int base, int attempts) {
  const auto h = parseHost(host);
  std::optional<errs::Error> last;
  for (int i = 0; i < attempts; i++) {
    const int port = base + i;
    auto t = listenOne(h, port, true);
    if (!t) {
      last = t.error();
      continue;
    }
    return TCPOnly{std::move(*t), port};
  }
  if (!last) last = errs::Error("no attempts");
  if (attempts == 1)
    return errs::Fail(errs::Wrapf(*last, "netx: port {} (TCP) unavailable: {}", base, *last));
  return errs::Fail(
      errs::Wrapf(*last, "netx: no free TCP port in [{},{}): {}", base, base + attempts, *last));
}

namespace {

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const unsigned char* p;
  size_t n;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; i++)
    bits += __builtin_popcount(p[i]);
  return bits;
}

}  // namespace

std::vector<std::string> InterfaceCIDRs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // Interface index → its addresses in the order the kernel lists them.
  std::map<unsigned, std::vector<std::string>> byIndex;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    // Down and loopback interfaces are skipped whole; the address filters below also drop loopback
    // and link-local addresses found on other interfaces.
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const int bits = prefixLength(a->ifa_netmask);
    if (bits < 0) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
      in_addr ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      uint32_t v = ntohl(ip.s_addr);
      if ((v >> 24) == 127) continue;      // loopback
      if ((v >> 16) == 0xA9FE) continue;   // 169.254.0.0/16
      if ((v >> 8) == 0xE00000) continue;  // 224.0.0.0/24, link-local multicast
      inet_ntop(AF_INET, &ip, buf, sizeof buf);
    } else {
      const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_LINKLOCAL(&ip) ||
          IN6_IS_ADDR_MC_LINKLOCAL(&ip)) {
        continue;
      }
      if (IN6_IS_ADDR_V4MAPPED(&ip)) {
        // Rebuilds the embedded IPv4 address from bytes 12..15 in host order, so the same loopback
        // and 169.254 tests as the IPv4 branch can run.
        uint32_t v = (uint32_t{ip.s6_addr[12]} << 24) | (uint32_t{ip.s6_addr[13]} << 16) |
                     (uint32_t{ip.s6_addr[14]} << 8) | ip.s6_addr[15];
        if ((v >> 24) == 127 || (v >> 16) == 0xA9FE) continue;
      }
      inet_ntop(AF_INET6, &ip, buf, sizeof buf);
    }
    byIndex[if_nametoindex(a->ifa_name)].push_back(std::string(buf) + "/" + std::to_string(bits));
  }
  freeifaddrs(list);
  std::vector<std::string> out;
  // std::map visits indexes in ascending order, and that sets the interface order of the result.
  for (auto& [index, addrs] : byIndex) {
    (void)index;
    out.insert(out.end(), addrs.begin(), addrs.end());
  }
  return out;
}

}  // namespace velmora::netx
