// The source server's receive paths: datagrams from a few players (hello,
// bye, restart, status, garbage) interleaved with releases, then the same
// bytes as a TCP subscriber's connection. Records: one byte of control (low
// two bits: sender; bit 2: release a frame first), a two-byte length and the
// bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "internal/netx/netx.h"
#include "internal/source/server.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  netx::Socket udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  timebase::FakeTime time;
  source::Server srv(id::ID{}, udp.Fd(), -1, time, logging::Logger::Discard(), nullptr);
  srv.StartSession(1, (data[0] & 1) ? stream::Transport::TCP : stream::Transport::UDP, 100);
  const std::vector<uint8_t> frame(stream::kPCMFrameLen, 0x55);
  uint64_t released = 0;
  for (int k = 0; k < 8; k++)
    released += srv.ReleaseFrame(k * 20'000'000, frame) == static_cast<uint64_t>(k);

  size_t i = 1;
  while (i + 3 <= size) {
    const uint8_t ctl = data[i];
    const size_t n = std::min<size_t>((size_t{data[i + 1]} << 8) | data[i + 2], size - i - 3);
    std::span<const uint8_t> msg(data + i + 3, n);
    i += 3 + n;
    if (ctl & 4) srv.ReleaseFrame(static_cast<int64_t>(released++) * 20'000'000, frame);
    // Ports nobody listens on: the fan-out's datagrams go nowhere.
    srv.HandleDatagram(msg, netx::Endpoint::Loopback4(static_cast<uint16_t>(9 + (ctl & 3))));
  }
  if (srv.Stats().Clients > 4) std::abort();

  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) == 0) {
    const size_t n = std::min<size_t>(size, 64 * 1024);
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::write(sp[1], data + off, n - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::shutdown(sp[1], SHUT_WR);
    // Returns at the end of the bytes (or a bad length); it owns sp[0].
    srv.ServeConn(sp[0], netx::Endpoint::Loopback4(7));
    ::close(sp[1]);
  }
  srv.Close();
  return 0;
}
