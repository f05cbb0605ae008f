/*
 * Checks Parse and String against a table of good and bad texts. Also checks that ToSockaddr
 * followed by FromSockaddr gives the endpoint back for both an IPv4 and an IPv6 socket family.
 */
#include "internal/netx/endpoint.h"

#include <gtest/gtest.h>

namespace velmora::netx {
namespace {

TEST(Endpoint, ParseAndText) {
  struct Case {
    std::string_view in, text;
    bool v6;
  } cases[] = {
      {"10.0.0.7:9090", "10.0.0.7:9090", false},
      {"[::1]:80", "[::1]:80", true},
      {"[::ffff:10.0.0.7]:1", "10.0.0.7:1", false},  // mapped becomes plain IPv4
      {"[2001:db8::5]:65535", "[2001:db8::5]:65535", true},
  };
  for (const auto& c : cases) {
    auto e = Endpoint::Parse(c.in);
    ASSERT_TRUE(e.has_value()) << c.in;
    EXPECT_EQ(e->String(), c.text);
    EXPECT_EQ(e->v6, c.v6);
  }
  // Covers a missing port, an empty port, a port past 65535, a host name, a bracket without ':',
  // an empty host and a non-digit port.
  for (auto bad :
       {"10.0.0.7", "10.0.0.7:", "10.0.0.7:65536", "host:80", "[::1]80", ":80", "10.0.0.7:8a"}) {
    auto e = Endpoint::Parse(bad);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_TRUE(e.error().Text().starts_with("netx: bad endpoint")) << bad;
  }
}

TEST(Endpoint, SockaddrRoundTrip) {
  Endpoint v4 = Endpoint::V4({192, 168, 1, 20}, 9200);
  sockaddr_storage ss;
  socklen_t len = v4.ToSockaddr(ss, AF_INET);
  EXPECT_EQ(ss.ss_family, AF_INET);
  EXPECT_EQ(Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len), v4);
  // Towards a dual-stack socket the IPv4 endpoint is mapped, and comes back plain.
  len = v4.ToSockaddr(ss, AF_INET6);
  EXPECT_EQ(ss.ss_family, AF_INET6);
  EXPECT_EQ(Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len), v4);
  EXPECT_TRUE(Endpoint{}.IsUnset());
  EXPECT_FALSE(v4.IsUnset());
}

}  // namespace
}  // namespace velmora::netx
