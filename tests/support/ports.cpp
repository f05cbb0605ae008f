#include "tests/support/ports.h"

#include <unistd.h>

#include "internal/netx/netx.h"

namespace velmora::testsupport {

std::vector<int> FreePorts(int n) {
  // Each call starts elsewhere: the ports of a node already running are
  // free again for a moment before it binds them. Below the kernel's
  // ephemeral range, where the nodes' own outgoing sockets land.
  static int calls = 0;
  calls++;
  std::vector<netx::TCPUDP> held;
  std::vector<int> ports;
  while (static_cast<int>(ports.size()) < n) {
    const int base =
        10000 + (::getpid() * 37 + calls * 977 + static_cast<int>(ports.size()) * 101) % 22000;
    auto b = netx::BindTCPUDP("127.0.0.1", base, 64);
    if (!b) continue;
    ports.push_back(b->port);
    held.push_back(std::move(*b));
  }
  return ports;
}

}  // namespace velmora::testsupport
