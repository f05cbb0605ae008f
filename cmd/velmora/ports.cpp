/*
 * Turns a failed bind into an error that names the service, reduces a listen host to the
 * single-address CIDR a node advertises, and finds a port free for both TCP and UDP that is then
 * handed back unbound for the gossip layer.
 */
#include "cmd/velmora/ports.h"

#include <arpa/inet.h>

#include "internal/netx/netx.h"

namespace velmora::cmd {

errs::Error portBindErr(std::string_view service, int port, bool pinned, const errs::Error& cause) {
  // A pinned port names the exact port that failed; otherwise the port is only the base the search
  // began at, e.g. "bind http port (base 8080): ...".
  if (pinned) {
    return errs::Wrapf(cause, "bind {} port {} (pinned via flag/env; not auto-incremented): {}",
                       service, port, cause);
  }
  return errs::Wrapf(cause, "bind {} port (base {}): {}", service, port, cause);
}

std::string hostCIDR(std::string_view host) {
  // The textual wildcards are caught here, and the other spellings of the same address are caught
  // by the checks after parsing.
  if (host.empty() || host == "0.0.0.0" || host == "::") return "";
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return v4.s_addr == INADDR_ANY ? "" : text + "/32";
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    // Catches the unspecified address however it is written, e.g. "0:0::0", which is not "::" as
    // text.
    return IN6_IS_ADDR_UNSPECIFIED(&v6) ? "" : text + "/128";
  }
  // Hostnames are not resolved, and text with stray whitespace does not parse, so both give "".
  return "";
}

errs::Result<GossipPort> probeGossipPort(std::string_view host, int base, int attempts) {
  auto bound = netx::BindTCPUDP(host, base, attempts);
  if (!bound) return errs::Fail(bound.error());
  return GossipPort{bound->port, true};  // both sockets close here
}

}  // namespace velmora::cmd
