// Cost of the source server's release path and of the stream client's
// ingest, on loopback:
//   release.<udp1|udp8|udp64|tcp8>.{median,p99}  one ReleaseFrame, µs
//   release.udp64.vs_sendto                     median release / 64 raw sendto
//   sendmmsg.udp64.{median,p99}                 the same datagrams as a release
//                                               to 64 (a frame each, and every
//                                               fourth time its parity), sent
//                                               raw with sendmmsg, µs
//   release.udp64.vs_sendmmsg.{median,p99}      release / raw sendmmsg
//   client.ingest                               µs per frame, with 1 loss in 8
//   release.max_gap.udp64                       largest gap between releases
//                                               paced at 20 ms, ms
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "internal/netx/netx.h"
#include "internal/source/server.h"
#include "internal/stream/client.h"
#include "internal/stream/transport.h"

using namespace velmora;
using clk = std::chrono::steady_clock;

namespace {

netx::Socket bound(int type) {
  // Binds to loopback on a port the kernel picks, since sin_port is left zero. Stream sockets also
  // listen with a backlog of 128.
  netx::Socket s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (type == SOCK_STREAM) ::listen(s.Fd(), 128);
  return s;
}

std::vector<uint8_t> control(uint8_t type, uint8_t b) {
  std::vector<uint8_t> m;
  // A control message with magic and type set, the other header fields zero, and a one-byte
  // payload b.
  stream::Header{stream::kMagic, type, 0, 0, 0, 0}.AppendFrame(m, std::vector<uint8_t>{b});
  return m;
}

double us(clk::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double pct(std::vector<double> v, double p) {
  // Sorts a copy and picks index floor(p × n), capped at the last element. For 2000 values, p =
  // 0.99 picks index 1980 and p = 0.5 picks index 1000.
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Members are built in declaration order, so the clock and sockets exist before srv takes their
// descriptors. They are destroyed in reverse, so the drain threads are joined before the player
// sockets close.
struct Rig {
  timebase::RealTime time;
  netx::Socket udp = bound(SOCK_DGRAM), tcp = bound(SOCK_STREAM);
  source::Server srv{id::ID{}, udp.Fd(), tcp.Fd(), time, logging::Logger::Discard(), nullptr};
  std::vector<netx::Socket> players;
  std::vector<std::jthread> drains;

  Rig() { srv.Run(); }
  // Shutting down the player sockets wakes drains blocked in recv or readFrame, so joining the
  // jthreads afterwards ends.
  ~Rig() {
    srv.Close();
    for (auto& p : players)
      ::shutdown(p.Fd(), SHUT_RDWR);
  }
  void waitClients(int n) {
    // Polls every millisecond with no timeout until the server counts n clients.
    while (srv.Stats().Clients < n)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void addUDP(int n) {
    const auto to = netx::Endpoint::Loopback4(static_cast<uint16_t>(udp.LocalPort()));
    for (int i = 0; i < n; i++) {
      players.push_back(bound(SOCK_DGRAM));
      // Each player sends a hello from its own socket, which is how the server learns its address.
      auto hello = control(stream::TypeHello, 0);
      sockaddr_storage ss;
      auto sl = to.ToSockaddr(ss, AF_INET);
      ::sendto(players.back().Fd(), hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&ss),
               sl);
      // Drained, as a player would, so that the kernel does not drop.
      const int fd = players.back().Fd();
      drains.emplace_back([fd](std::stop_token st) {
        std::vector<uint8_t> buf(65536);
        while (!st.stop_requested() && ::recv(fd, buf.data(), buf.size(), 0) >= 0) {
        }
      });
    }
    waitClients(static_cast<int>(players.size()));
  }
  void addTCP(int n) {
    const auto to = netx::Endpoint::Loopback4(static_cast<uint16_t>(tcp.LocalPort()));
    for (int i = 0; i < n; i++) {
      players.push_back(netx::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
      sockaddr_storage ss;
      auto sl = to.ToSockaddr(ss, AF_INET);
      ::connect(players.back().Fd(), reinterpret_cast<sockaddr*>(&ss), sl);
      (void)stream::writeFrame(players.back().Fd(), control(stream::TypeHello, 0));
      const int fd = players.back().Fd();
      drains.emplace_back([fd](std::stop_token st) {
        std::vector<uint8_t> buf;
        while (!st.stop_requested() && stream::readFrame(fd, buf)) {
        }
      });
    }
    waitClients(static_cast<int>(players.size()));
  }
};

const std::vector<uint8_t> kFrame(stream::kPCMFrameLen, 0x3c);

// Times n releases, one per gap (a gap keeps TCP queues from overflowing).
std::vector<double> timeReleases(source::Server& srv, int n, std::chrono::microseconds gap) {
  std::vector<double> t;
  t.reserve(static_cast<size_t>(n));
  // Deadlines advance from the start time rather than from when each release ends, so the time
  // spent releasing does not stretch the pace. Each release is stamped i × 20 ms.
  auto next = clk::now();
  for (int i = 0; i < n; i++) {
    const auto a = clk::now();
    srv.ReleaseFrame(static_cast<int64_t>(i) * 20'000'000, kFrame);
    t.push_back(us(clk::now() - a));
    next += gap;
    std::this_thread::sleep_until(next);
  }
  return t;
}

struct Figures {
  double median, p99;
};

Figures releaseBench(const char* name, bool tcp, int subs) {
  Rig rig;
  rig.srv.StartSession(1, tcp ? stream::Transport::TCP : stream::Transport::UDP, 300);
  if (tcp) {
    rig.addTCP(subs);
  } else {
    rig.addUDP(subs);
  }
  // The first 200 releases warm up and are discarded.
  timeReleases(rig.srv, 200, std::chrono::microseconds(500));  // warm-up
  auto t = timeReleases(rig.srv, 2000, std::chrono::microseconds(500));
  const double med = pct(t, 0.5), p99 = pct(t, 0.99);
  std::printf("%s.median %.2f us\n", name, med);
  std::printf("%s.p99 %.2f us\n", name, p99);
  // Drops are printed only when there are any.
  if (rig.srv.FanoutDrops() != 0) {
    std::printf("%s.fanout_drops %llu frames\n", name,
                static_cast<unsigned long long>(rig.srv.FanoutDrops()));
  }
  return {med, p99};
}

// The reference for a release to n UDP players: the same datagrams (the
// frame to each, and every fourth release its parity packet too) sent raw
// with sendmmsg from prepared headers, to drained sockets, at the same pace.
Figures sendmmsgBench(int n) {
  auto tx = bound(SOCK_DGRAM);
  std::vector<netx::Socket> rx;
  std::vector<std::jthread> drains;
  std::vector<sockaddr_storage> to(static_cast<size_t>(n));
  std::vector<socklen_t> toLen(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    rx.push_back(bound(SOCK_DGRAM));
    toLen[static_cast<size_t>(i)] =
        netx::Endpoint::Loopback4(static_cast<uint16_t>(rx.back().LocalPort()))
            .ToSockaddr(to[static_cast<size_t>(i)], AF_INET);
    drains.emplace_back([fd = rx.back().Fd()](std::stop_token st) {
      std::vector<uint8_t> buf(65536);
      while (!st.stop_requested() && ::recv(fd, buf.data(), buf.size(), 0) >= 0) {
      }
    });
  }
  std::vector<uint8_t> frame(stream::kHeaderLen + stream::kPCMFrameLen, 1);
  std::vector<uint8_t> parity(stream::kHeaderLen + stream::kPCMFrameLen, 2);
  // There are 2n slots, room for the frame to each player and then the parity to each.
  std::vector<mmsghdr> mm(2 * static_cast<size_t>(n));
  std::vector<iovec> iov(2 * static_cast<size_t>(n));
  auto send = [&](bool withParity) {
    size_t k = 0;
    for (std::vector<uint8_t>* m : {&frame, &parity}) {
      // Frames fill the first n slots and parity the next n, only on parity rounds. So k is n or
      // 2n, for example 128 with parity for 64 players.
      if (m == &parity && !withParity) break;
      for (size_t i = 0; i < static_cast<size_t>(n); i++, k++) {
        iov[k] = {m->data(), m->size()};
        mm[k].msg_hdr = msghdr{};
        mm[k].msg_hdr.msg_name = &to[i];
        mm[k].msg_hdr.msg_namelen = toLen[i];
        mm[k].msg_hdr.msg_iov = &iov[k];
        mm[k].msg_hdr.msg_iovlen = 1;
      }
    }
    for (size_t off = 0; off < k;) {
      const int r = ::sendmmsg(tx.Fd(), &mm[off], static_cast<unsigned>(k - off), MSG_DONTWAIT);
      // A non-blocking call may send fewer messages than asked. A failed call skips one message,
      // so the loop always ends.
      off += r > 0 ? static_cast<size_t>(r) : 1;
    }
  };
  std::vector<double> t;
  auto next = clk::now();
  for (int i = 0; i < 2200; i++) {
    const auto a = clk::now();
    // There are 2200 rounds and the first 200 go untimed. Parity goes out every fourth round, when
    // i % 4 == 3.
    send(i % 4 == 3);
    if (i >= 200) t.push_back(us(clk::now() - a));
    next += std::chrono::microseconds(500);
    std::this_thread::sleep_until(next);
  }
  // Shutdown wakes the drains blocked in recv, so the jthreads, destroyed before rx, can be
  // joined.
  for (auto& r : rx)
    ::shutdown(r.Fd(), SHUT_RDWR);
  const Figures f{pct(t, 0.5), pct(t, 0.99)};
  std::printf("sendmmsg.udp%d.median %.2f us\n", n, f.median);
  std::printf("sendmmsg.udp%d.p99 %.2f us\n", n, f.p99);
  return f;
}

// The reference: one raw sendto of a frame-sized datagram on loopback.
double sendtoMedian() {
  auto tx = bound(SOCK_DGRAM), rx = bound(SOCK_DGRAM);
  const auto to = netx::Endpoint::Loopback4(static_cast<uint16_t>(rx.LocalPort()));
  sockaddr_storage ss;
  auto sl = to.ToSockaddr(ss, AF_INET);
  std::vector<uint8_t> m(stream::kHeaderLen + stream::kPCMFrameLen, 1);
  std::jthread drain([fd = rx.Fd()](std::stop_token st) {
    std::vector<uint8_t> buf(65536);
    while (!st.stop_requested() && ::recv(fd, buf.data(), buf.size(), 0) >= 0) {
    }
  });
  std::vector<double> t;
  for (int i = 0; i < 5000; i++) {
    const auto a = clk::now();
    ::sendto(tx.Fd(), m.data(), m.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), sl);
    t.push_back(us(clk::now() - a));
    // Every 16 sends, a 200 µs pause lets the drain catch up.
    if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::shutdown(rx.Fd(), SHUT_RDWR);
  drain.request_stop();
  return pct(t, 0.5);
}

// A PacketConn whose writes report success without sending. The bench feeds messages straight to
// the handler registered for each type byte, which is byte 1.
class NullConn final : public stream::PacketConn {
 public:
  void Register(uint8_t type, stream::Handler h) override { handlers_[type] = std::move(h); }
  errs::Result<size_t> WriteTo(std::span<const uint8_t> msg, const netx::Endpoint&) override {
    return msg.size();
  }
  void deliver(std::span<const uint8_t> m, const netx::Endpoint& from, int64_t arrivalNs) {
    handlers_[m[1]](m, from, arrivalNs);
  }

 private:
  std::array<stream::Handler, 256> handlers_;
};

void ingestBench() {
  NullConn conn;
  timebase::RealTime time;
  uint64_t sink = 0;
  // The callback folds each delivery into sink, which is checked afterwards.
  stream::Client c(
      conn, time,
      [&](const stream::Header& h, std::span<const uint8_t> p) { sink += h.Seq + p[0]; }, nullptr,
      logging::Logger::Discard());
  const auto master = netx::Endpoint::Loopback4(9200);
  (void)c.Subscribe(master, 1, stream::Transport::UDP);
  // The datagrams of 4000 frames as a UDP session sends them, with one frame
  // in eight lost (repaired from parity).
  constexpr uint64_t kN = 4000;
  std::vector<std::vector<uint8_t>> msgs;
  std::array<uint8_t, stream::kPCMFrameLen> par{};
  for (uint64_t s = 0; s < kN; s++) {
    // Each frame carries its own byte value. par accumulates the XOR of each group of four
    // consecutive frames.
    std::vector<uint8_t> p(stream::kPCMFrameLen, static_cast<uint8_t>(s));
    stream::XORInto(par, p);
    std::vector<uint8_t> m;
    stream::Header{stream::kMagic, stream::TypeFrame, 1, s, static_cast<int64_t>(s), 0}.AppendFrame(
        m, p);
    // Frames with s % 8 == 5 are lost, one in every second group of four. For example, frame 5 is
    // lost from group 4..7, and the group can still be rebuilt from its parity.
    if (s % 8 != 5) msgs.push_back(std::move(m));
    if (s % 4 == 3) {
      std::vector<uint8_t> pm;
      // The parity's sequence is the group's first frame, s − 3.
      stream::Header{stream::kMagic, stream::TypeParity, 1, s - 3, 0, 0}.AppendFrame(pm, par);
      msgs.push_back(std::move(pm));
      // par is cleared for the next group.
      par.fill(0);
    }
  }
  const int64_t arrival = time.Now();
  const auto a = clk::now();
  for (const auto& m : msgs)
    conn.deliver(m, master, arrival);
  const double per = us(clk::now() - a) / static_cast<double>(kN);
  const auto ctr = c.Counters();
  std::printf("client.ingest %.2f us\n", per);
  // All 4000 frames should be delivered, 500 of them recovered.
  if (ctr.Delivered != kN || ctr.Recovered != kN / 8 || sink == 0)
    std::printf("client.ingest.error delivered=%llu recovered=%llu\n",
                static_cast<unsigned long long>(ctr.Delivered),
                static_cast<unsigned long long>(ctr.Recovered));
  // The reference: copying the bytes of the frames once.
  std::vector<uint8_t> dst(stream::kPCMFrameLen + stream::kHeaderLen);
  const auto b = clk::now();
  for (const auto& m : msgs)
    std::copy(m.begin(), m.end(), dst.begin());
  std::printf("client.ingest.vs_memcpy %.1f x\n",
              per / (us(clk::now() - b) / static_cast<double>(kN)));
}

void maxGapBench() {
  Rig rig;
  rig.srv.StartSession(1, stream::Transport::UDP, 300);
  rig.addUDP(64);
  // A pacer releasing every 20 ms to absolute deadlines, for 3 s.
  auto next = clk::now();
  auto last = next;
  double maxGap = 0;
  // 150 releases 20 ms apart cover 3 s. A gap is the time between successive wake-ups, in ms.
  for (int i = 0; i < 150; i++) {
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
    const auto now = clk::now();
    if (i > 0) maxGap = std::max(maxGap, us(now - last) / 1000.0);
    last = now;
    rig.srv.ReleaseFrame(static_cast<int64_t>(i) * 20'000'000, kFrame);
  }
  std::printf("release.max_gap.udp64 %.2f ms\n", maxGap);
}

}  // namespace

int main() {
  // The sendto median comes first, as the reference for the release.udp64.vs_sendto ratio, which
  // compares one release to 64 players with 64 such sends.
  const double ref = sendtoMedian();
  std::printf("sendto.3864 %.2f us\n", ref);
  releaseBench("release.udp1", false, 1);
  releaseBench("release.udp8", false, 8);
  const Figures raw = sendmmsgBench(64);
  const Figures u64 = releaseBench("release.udp64", false, 64);
  std::printf("release.udp64.vs_sendto %.2f x\n", u64.median / (64 * ref));
  std::printf("release.udp64.vs_sendmmsg.median %.2f x\n", u64.median / raw.median);
  std::printf("release.udp64.vs_sendmmsg.p99 %.2f x\n", u64.p99 / raw.p99);
  releaseBench("release.tcp8", true, 8);
  ingestBench();
  maxGapBench();
  return 0;
}
