/*
 * Checks both wordings of a bind error and that the cause stays matchable after wrapping, the
 * host-to-CIDR table, and that a probed gossip port can be bound again at once.
 */
#include "cmd/velmora/ports.h"

#include <gtest/gtest.h>

#include "internal/netx/netx.h"

namespace velmora::cmd {
namespace {

TEST(PortBindErr, PinnedOrBase) {
  const errs::Kind kInUse{"netx: port 9090 (TCP+UDP) unavailable: boom"};
  errs::Error cause(kInUse);
  auto pinned = portBindErr("stream", 9090, true, cause);
  EXPECT_EQ(pinned.Text(),
            "bind stream port 9090 (pinned via flag/env; not auto-incremented): netx: port 9090 "
            "(TCP+UDP) unavailable: boom");
  // Is() checks that wrapping keeps the cause's kind and not only its text.
  EXPECT_TRUE(pinned.Is(kInUse));
  EXPECT_EQ(portBindErr("http", 8080, false, cause).Text(),
            "bind http port (base 8080): netx: port 9090 (TCP+UDP) unavailable: boom");
}

TEST(HostCIDR, Table) {
  struct Case {
    std::string_view host, want;
  } cases[] = {
      {"", ""},
      {"0.0.0.0", ""},
      {"::", ""},
      {"0:0::0", ""},
      {"10.0.0.7", "10.0.0.7/32"},
      {"2001:db8::5", "2001:db8::5/128"},
      {"2001:DB8::5", "2001:DB8::5/128"},
      {"kitchen.local", ""},
      {"10.0.0.7 ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hostCIDR(c.host), c.want) << c.host;
}

TEST(ProbeGossipPort, FindsAndReleases) {
  // The base is spread by process ID over 30000..49999, so test processes running side by side
  // seldom start probing at the same port.
  auto probe = probeGossipPort("127.0.0.1", 30000 + (::getpid() % 20000), 64);
  ASSERT_TRUE(probe.has_value()) << probe.error().Text();
  EXPECT_TRUE(probe->released);
  // Released: the port can be bound again at once.
  auto again = netx::BindTCPUDP("127.0.0.1", probe->port, 1);
  EXPECT_TRUE(again.has_value()) << again.error().Text();
}

}  // namespace
}  // namespace velmora::cmd
