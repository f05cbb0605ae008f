/*
 * Tests the port walks of BindTCPUDP and BindTCP, their exact error texts, parseHost's families
 * and InterfaceCIDRs' filters. freeRange finds test ports by binding a random high range. holdUDP
 * keeps only the UDP half of a pair, so a port is taken for UDP but free for TCP.
 */
#include "internal/netx/netx.h"

#include <netinet/in.h>

#include <random>

#include <gtest/gtest.h>

namespace velmora::netx {
namespace {

// Finds n consecutive ports that are free for TCP and UDP right now, and
// returns the first; the caller binds them again (a race with other programs
// is possible but unlikely in the high range used).
int freeRange(int n) {
  std::mt19937 rng(std::random_device{}());
  // The upper bound 60000-n keeps the whole range base..base+n-1 below 60000.
  std::uniform_int_distribution<int> pick(20000, 60000 - n);
  for (int tries = 0; tries < 200; tries++) {
    int base = pick(rng);
    // Each probe pair stays open in held until the iteration ends, so all n ports must be free at
    // once; leaving the iteration closes them all again.
    std::vector<TCPUDP> held;
    bool ok = true;
    for (int i = 0; i < n && ok; i++) {
      auto b = BindTCPUDP("", base + i, 1);
      ok = b.has_value();
      if (ok) held.push_back(std::move(*b));
    }
    if (ok) return base;
  }
  ADD_FAILURE() << "no free port range of " << n;
  return 0;
}

Socket holdUDP(int port) {
  auto b = BindTCPUDP("", port, 1);
  EXPECT_TRUE(b.has_value());
  // Moving the UDP socket out leaves b's TCP socket to close with b, so TCP can bind this port
  // while UDP cannot.
  return std::move(b->udp);  // the TCP side closes
}

TEST(BindTCPUDP, FreeBasePortIsUsed) {
  int base = freeRange(1);
  auto b = BindTCPUDP("", base, 64);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->port, base);
  EXPECT_EQ(b->tcp.LocalPort(), base);
  EXPECT_EQ(b->udp.LocalPort(), base);
}

TEST(BindTCPUDP, PortZeroTakesOneNumberForBoth) {
  auto b = BindTCPUDP("127.0.0.1", 0, 1);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_GT(b->port, 0);
  EXPECT_EQ(b->tcp.LocalPort(), b->port);
  EXPECT_EQ(b->udp.LocalPort(), b->port);
  // An address this host does not have: no other pick can mend that.
  auto bad = BindTCPUDP("192.0.2.1", 0, 1);
  // The port-0 walk returns the first TCP failure without further picks, so its own message
  // appears.
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("no TCP port of the system's choosing"), std::string::npos)
      << bad.error().Text();
}

TEST(BindTCPUDP, TakenUDPMovesOnAndReleasesTCP) {
  int base = freeRange(2);
  Socket udp = holdUDP(base);
  auto b = BindTCPUDP("", base, 64);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  // base fails on UDP, so the walk moves to base+1, which freeRange(2) found free.
  EXPECT_EQ(b->port, base + 1);
  // The TCP listener opened on the base while trying it is gone again.
  auto tcp = BindTCP("", base, 1);
  EXPECT_TRUE(tcp.has_value()) << tcp.error().Text();
}

TEST(BindTCPUDP, PinnedPortTakenNamesThePort) {
  int base = freeRange(1);
  Socket udp = holdUDP(base);
  auto b = BindTCPUDP("", base, 1);
  ASSERT_FALSE(b.has_value());
  // The outer text names the single port; the inner one is the listenOne failure of the UDP bind.
  EXPECT_EQ(b.error().Text(), fmt::format("netx: port {} (TCP+UDP) unavailable: listen udp :{}: "
                                          "bind: address already in use",
                                          base, base));
  ASSERT_NE(b.error().Cause(), nullptr);
}

TEST(BindTCPUDP, AllAttemptsTakenNamesTheRange) {
  int base = freeRange(64);
  std::vector<Socket> held;
  for (int i = 0; i < 64; i++)
    held.push_back(holdUDP(base + i));
  auto b = BindTCPUDP("", base, 64);
  ASSERT_FALSE(b.has_value());
  // The last error kept comes from base+63, the final try, while the range printed is
  // [base,base+64).
  EXPECT_EQ(b.error().Text(),
            fmt::format("netx: no free TCP+UDP port in [{},{}): listen udp :{}: bind: address "
                        "already in use",
                        base, base + 64, base + 63));
}

TEST(BindTCP, ErrorsAndPortsAboveRange) {
  auto high = BindTCP("", 65536, 1);
  ASSERT_FALSE(high.has_value());
  EXPECT_EQ(high.error().Text(),
            "netx: port 65536 (TCP) unavailable: listen tcp :65536: invalid port");

  int base = freeRange(2);
  auto first = BindTCP("127.0.0.1", base, 1);
  ASSERT_TRUE(first.has_value());
  // base is held by first, so a walk of two takes base+1.
  auto second = BindTCP("127.0.0.1", base, 2);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->port, base + 1);
  auto pinned = BindTCP("127.0.0.1", base, 1);
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error().Text(),
            fmt::format("netx: port {} (TCP) unavailable: listen tcp 127.0.0.1:{}: bind: address "
                        "already in use",
                        base, base));
}

TEST(ParseHost, Table) {
  struct Case {
    std::string_view in;
    int family;  // 0: none (every address)
  } cases[] = {
      {"", 0},           {"0.0.0.0", 0},  {"10.0.0.7", AF_INET}, {"::", AF_INET6},
      {"::1", AF_INET6}, {"nonsense", 0}, {"10.0.0.256", 0},     {" 10.0.0.7", 0},
  };
  // A leading space and an octet of 256 are not IP text, so they fall back to every address.
  for (const auto& c : cases) {
    auto h = parseHost(c.in);
    EXPECT_EQ(h ? h->addr.ss_family : 0, c.family) << c.in;
  }
}

TEST(InterfaceCIDRs, NoLoopbackOrLinkLocal) {
  for (const auto& cidr : InterfaceCIDRs()) {
    EXPECT_NE(cidr.find('/'), std::string::npos) << cidr;
    EXPECT_FALSE(cidr.starts_with("127.")) << cidr;
    EXPECT_FALSE(cidr.starts_with("169.254.")) << cidr;
    EXPECT_FALSE(cidr.starts_with("::1/")) << cidr;
    EXPECT_FALSE(cidr.starts_with("fe80:")) << cidr;
  }
}

}  // namespace
}  // namespace velmora::netx
