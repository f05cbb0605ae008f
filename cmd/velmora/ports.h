// Port binding helpers of the node assemblies.
#pragma once

#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace velmora::cmd {

// The error of a failed bind of one of the node's services ("stream",
// "control", "source", "http", "gossip"); a pinned port was given explicitly
// and was therefore not incremented.
errs::Error portBindErr(std::string_view service, int port, bool pinned, const errs::Error& cause);

// The host as the single address a node advertises ("10.0.0.7/32",
// "2001:db8::5/128"), or "" for every-interface and unparseable hosts.
std::string hostCIDR(std::string_view host);

// Binds one service with bind(attempts): one attempt when the port is pinned,
// 64 otherwise; a failure becomes the service's portBindErr.
template <class Bind>
auto bindService(std::string_view service, int base, bool pinned, Bind bind) -> decltype(bind(1)) {
  auto b = bind(pinned ? 1 : 64);
  if (!b) return errs::Fail(portBindErr(service, base, pinned, b.error()));
  return b;
}

struct GossipPort {
  int port = 0;
  bool released = false;
};

// Finds a port free for TCP and UDP and lets it go again, for the gossip layer
// to bind itself.
errs::Result<GossipPort> probeGossipPort(std::string_view host, int base, int attempts);

}  // namespace velmora::cmd
