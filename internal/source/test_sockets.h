// Helpers of the source server's tests: loopback sockets and waiting for
// what crosses them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/netx/netx.h"

namespace velmora::source::testing {

// A socket of the type bound to a free loopback port (listening for TCP),
// with a large receive buffer so that bursts are not dropped by the kernel.
inline netx::Socket bound(int type) {
  netx::Socket s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (type == SOCK_STREAM) ::listen(s.Fd(), 16);
  int big = 4 << 20;
  ::setsockopt(s.Fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return s;
}

// Waits, for at most 10 s, until pred holds: what the server sends over a
// real socket arrives when the kernel delivers it.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velmora::source::testing
