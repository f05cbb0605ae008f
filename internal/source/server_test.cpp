#include "internal/source/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/netx/netx.h"
#include "internal/source/test_sockets.h"
#include "internal/stream/transport.h"

namespace velmora::source {
namespace {

using testing::bound;
using testing::eventually;

using timebase::kMillisecond;
using timebase::kSecond;

class Lines {
 public:
  logging::Logger logger() {
    return logging::Logger(logging::Level::Debug, [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  std::vector<std::string> matching(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  size_t count(std::string_view needle) { return matching(needle).size(); }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Got {
  stream::Header h;
  std::vector<uint8_t> payload;
};

// A player's stream socket.
class Player {
 public:
  Player() : sock_(bound(SOCK_DGRAM)) {
    timeval tv{10, 0};
    ::setsockopt(sock_.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int big = 4 << 20;
    ::setsockopt(sock_.Fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  netx::Endpoint addr() const { return netx::Endpoint::Loopback4(sock_.LocalPort()); }
  void send(uint8_t type, uint32_t gen, std::vector<uint8_t> payload, int port) {
    std::vector<uint8_t> m;
    stream::Header{stream::kMagic, type, gen, 0, 0, 0}.AppendFrame(m, payload);
    sockaddr_storage ss;
    auto sl = netx::Endpoint::Loopback4(static_cast<uint16_t>(port)).ToSockaddr(ss, AF_INET);
    ::sendto(sock_.Fd(), m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl);
  }
  std::optional<Got> recv() {
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(sock_.Fd(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    auto f = stream::DecodeFrame(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!f) return std::nullopt;
    return Got{f->H, {f->Payload.begin(), f->Payload.end()}};
  }
  // The types and sequence numbers of the next n datagrams.
  std::vector<std::pair<uint8_t, uint64_t>> next(size_t n) {
    std::vector<std::pair<uint8_t, uint64_t>> out;
    for (size_t i = 0; i < n; i++) {
      auto g = recv();
      if (!g) break;
      out.push_back({g->h.Type, g->h.Seq});
    }
    return out;
  }

 private:
  netx::Socket sock_;
};

std::vector<uint8_t> pcm(uint64_t seq) {
  return std::vector<uint8_t>(stream::kPCMFrameLen, static_cast<uint8_t>(seq));
}

constexpr uint8_t F = stream::TypeFrame;
constexpr uint8_t P = stream::TypeParity;
constexpr uint8_t R = stream::TypeReconfig;

class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : udp_(bound(SOCK_DGRAM)),
        tcp_(bound(SOCK_STREAM)),
        srv_(id::ID{}, udp_.Fd(), tcp_.Fd(), time_, lines_.logger(), [this](const id::ID& id) {
          std::lock_guard lock(mu_);
          reported_.push_back(id);
        }) {
    srv_.Run();
  }
  ~ServerTest() override { srv_.Close(); }

  int port() const { return udp_.LocalPort(); }
  void subscribe(Player& p, bool prime, size_t clients) {
    p.send(stream::TypeHello, 0, {static_cast<uint8_t>(prime)}, port());
    ASSERT_TRUE(eventually([&] { return srv_.Stats().Clients == static_cast<int>(clients); }));
  }
  // A TCP connection to the server, with a small receive buffer when asked;
  // with hello it subscribes and waits until the server has registered it.
  netx::Socket connectTCP(bool hello, int rcvbuf = 0) {
    netx::Socket c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (rcvbuf > 0) ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_storage ss;
    auto sl =
        netx::Endpoint::Loopback4(static_cast<uint16_t>(tcp_.LocalPort())).ToSockaddr(ss, AF_INET);
    EXPECT_EQ(::connect(c.Fd(), reinterpret_cast<sockaddr*>(&ss), sl), 0);
    if (!hello) return c;
    const int before = srv_.Stats().Clients;
    std::vector<uint8_t> m;
    stream::Header{stream::kMagic, stream::TypeHello, 0, 0, 0, 0}.AppendFrame(
        m, std::vector<uint8_t>{0});
    EXPECT_TRUE(stream::writeFrame(c.Fd(), m));
    EXPECT_TRUE(eventually([&] { return srv_.Stats().Clients == before + 1; }));
    return c;
  }
  // Releases frames to a TCP subscriber that never reads until its writer
  // has waited for room in the socket through 20 looks in a row (a first
  // wait may end when a delayed acknowledgement frees some room).
  uint64_t stallWriter() {
    uint64_t released = 0;
    int stalled = 0;
    EXPECT_TRUE(eventually([&] {
      srv_.ReleaseFrame(static_cast<int64_t>(released) * 20 * kMillisecond, pcm(released));
      released++;
      stalled = srv_.StalledWrites() > 0 ? stalled + 1 : 0;
      return stalled >= 20;
    }));
    return released;
  }
  // Lets the sleeping tasks (the sweeper, and n - 1 catch-ups) reach their
  // next sleep, then moves the clock.
  void step(int64_t d, int sleepers = 1) {
    time_.WaitForIdle(sleepers);
    time_.Advance(d);
  }

  timebase::FakeTime time_;
  Lines lines_;
  netx::Socket udp_, tcp_;
  std::mutex mu_;
  std::vector<id::ID> reported_;
  Server srv_;
};

TEST_F(ServerTest, ReleasesGoLiveToSubscribersWithParityEveryFourFrames) {
  EXPECT_EQ(srv_.ReleaseFrame(0, pcm(0)), 0u);  // no session: refused
  srv_.StartSession(7, stream::Transport::UDP, 300);
  for (uint64_t s = 0; s < 3; s++)
    EXPECT_EQ(srv_.ReleaseFrame(static_cast<int64_t>(s) * 20 * kMillisecond, pcm(s)), s);
  Player p;
  subscribe(p, false, 1);  // live frames only: nothing of the ring
  for (uint64_t s = 3; s < 8; s++)
    srv_.ReleaseFrame(static_cast<int64_t>(s) * 20 * kMillisecond, pcm(s));
  EXPECT_EQ(p.next(7), (std::vector<std::pair<uint8_t, uint64_t>>{
                           {F, 3}, {P, 0}, {F, 4}, {F, 5}, {F, 6}, {F, 7}, {P, 4}}));
  const SourceStats st = srv_.Stats();
  EXPECT_EQ(st, (SourceStats{1, 1, 0, 0, 8, 2}));
  EXPECT_TRUE(eventually([&] { return lines_.count("msg=\"client joined (HELLO)\"") == 1; }));
  EXPECT_EQ(lines_.count("primeRequested=false"), 1u);
  EXPECT_EQ(lines_.count("ringSize=50"), 1u);
  srv_.StartSession(8, stream::Transport::UDP, 2000);
  EXPECT_EQ(lines_.count("ringSize=200"), 1u);
  auto g = p.recv();  // the new session's reconfig
  ASSERT_TRUE(g);
  EXPECT_EQ(g->h.Type, R);
  EXPECT_EQ(g->h.Gen, 8u);
  EXPECT_EQ(g->payload, std::vector<uint8_t>{0});
}

TEST_F(ServerTest, StopSessionFlushesPartialParityBeforeTheStopReconfig) {
  srv_.StartSession(3, stream::Transport::UDP, 300);
  Player p;
  subscribe(p, false, 1);
  for (uint64_t s = 0; s < 22; s++)
    srv_.ReleaseFrame(static_cast<int64_t>(s), pcm(s));
  srv_.StopSession();
  auto all = p.next(22 + 5);  // 22 frames, 5 full-block parities
  ASSERT_EQ(all.size(), 27u);
  EXPECT_EQ(all.back(), (std::pair<uint8_t, uint64_t>{F, 21}));
  auto par = p.recv();
  ASSERT_TRUE(par);
  EXPECT_EQ(par->h.Type, P);
  EXPECT_EQ(par->h.Seq, 20u);
  std::vector<uint8_t> want = pcm(20);
  stream::XORInto(want, pcm(21));
  EXPECT_EQ(par->payload, want);
  auto stop = p.recv();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->h.Type, R);
  EXPECT_EQ(stop->payload, std::vector<uint8_t>{1});
  EXPECT_EQ(srv_.Stats().Parity, 6u);
  EXPECT_EQ(lines_.count("framesReleased=22"), 1u);
  EXPECT_EQ(srv_.ReleaseFrame(0, pcm(0)), 0u);
}

TEST_F(ServerTest, RestartFromAnUnknownPlayerRegistersAndCountsBoth) {
  Player p;
  p.send(stream::TypeRestart, 0, {1}, port());
  ASSERT_TRUE(eventually([&] { return srv_.Stats().Clients == 1; }));
  const SourceStats st = srv_.Stats();
  EXPECT_EQ(st.Connects, 1u);
  EXPECT_EQ(st.Restarts, 1u);
  EXPECT_TRUE(eventually([&] { return lines_.count("msg=\"client RESTART\"") == 1; }));
  EXPECT_EQ(lines_.count("client joined"), 0u);
  p.send(stream::TypeBye, 0, {0}, port());
  ASSERT_TRUE(eventually([&] { return srv_.Stats().Clients == 0; }));
  EXPECT_TRUE(eventually([&] { return lines_.count("msg=\"client left (BYE)\"") == 1; }));
}

// A TCP connection from the same address and port number as a player's UDP
// stream socket (an ephemeral TCP port can be any bound UDP port) is another
// subscriber, and each leaves on its own.
TEST_F(ServerTest, UDPAndTCPSubscribersOnTheSamePortNumberAreTwo) {
  Player p;
  subscribe(p, false, 1);
  netx::Socket c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss;
  auto sl = p.addr().ToSockaddr(ss, AF_INET);
  ASSERT_EQ(::bind(c.Fd(), reinterpret_cast<sockaddr*>(&ss), sl), 0);
  sl = netx::Endpoint::Loopback4(static_cast<uint16_t>(tcp_.LocalPort())).ToSockaddr(ss, AF_INET);
  ASSERT_EQ(::connect(c.Fd(), reinterpret_cast<sockaddr*>(&ss), sl), 0);
  std::vector<uint8_t> m;
  stream::Header{stream::kMagic, stream::TypeHello, 0, 0, 0, 0}.AppendFrame(
      m, std::vector<uint8_t>{0});
  ASSERT_TRUE(stream::writeFrame(c.Fd(), m));
  ASSERT_TRUE(eventually([&] { return srv_.Stats().Clients == 2; })) << srv_.Stats().Clients;
  EXPECT_EQ(srv_.Stats().Connects, 2u);

  p.send(stream::TypeBye, 0, {0}, port());
  ASSERT_TRUE(eventually([&] { return srv_.Stats().Clients == 1; }));
  ::shutdown(c.Fd(), SHUT_WR);
  ASSERT_TRUE(eventually([&] { return srv_.Stats().Clients == 0; }));
}

TEST_F(ServerTest, SilentPlayerExpiresAfterFifteenSeconds) {
  Player quiet, chatty;
  subscribe(quiet, false, 1);
  subscribe(chatty, false, 2);
  // Each keepalive is followed by a status report, whose arrival shows that
  // the reader, which handles datagrams in order, has seen the keepalive.
  std::vector<uint8_t> status;
  stream::StatusPayload{}.AppendTo(status);
  for (int i = 0; i < 15; i++) {
    step(kSecond);
    chatty.send(stream::TypeHello, 0, {0}, port());
    chatty.send(stream::TypeStatus, 0, status, port());
    ASSERT_TRUE(eventually([&] {
      auto st = srv_.Statuses();
      return !st.empty() && st.begin()->second.LastSeen == time_.Now();
    }));
  }
  time_.WaitForIdle(1);
  EXPECT_EQ(srv_.Stats().Clients, 2);  // exactly 15 s is not too old
  step(kSecond);
  time_.WaitForIdle(1);
  auto left = lines_.matching("msg=\"client left (keepalive expiry)\"");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find("addr=" + quiet.addr().String()), std::string::npos);
  EXPECT_NE(left[0].find("ttl=15s"), std::string::npos);
  EXPECT_EQ(srv_.Stats().Clients, 1);
}

TEST_F(ServerTest, StatusReportsAreKeptAndTwoPlayingRoomsLogTheirSkew) {
  Player a, b;
  auto report = [&](Player& p, uint8_t first, int64_t ddMs) {
    stream::StatusPayload st;
    st.NodeID.bytes[0] = first;
    st.Playing = true;
    st.Synced = true;
    st.DeviceDelayNs = ddMs * kMillisecond;
    std::vector<uint8_t> pl;
    st.AppendTo(pl);
    p.send(stream::TypeStatus, 0, pl, port());
  };
  report(a, 0xaa, 30);
  report(b, 0xbb, 75);
  a.send(stream::TypeStatus, 0, {1, 2, 3}, port());  // malformed: logged at debug only
  ASSERT_TRUE(eventually([&] { return srv_.Statuses().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return lines_.count("STATUS decode failed") == 1; }));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(reported_.size(), 2u);
  }
  EXPECT_EQ(srv_.Statuses().begin()->second.LastSeen, time_.Now());
  step(kSecond);
  time_.WaitForIdle(1);
  auto sync = lines_.matching("msg=\"room sync\"");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_NE(sync[0].find("skewMs=45 rooms=2"), std::string::npos) << sync[0];
  EXPECT_NE(sync[0].find("aa000000(dd=30 phase=0 off=0 rtt=0 sync=true cal=false) bb000000(dd=75"),
            std::string::npos)
      << sync[0];
  // Reports older than 15 s no longer count as playing rooms.
  for (int i = 0; i < 16; i++)
    step(kSecond);
  time_.WaitForIdle(1);
  EXPECT_EQ(lines_.count("msg=\"room sync\""), 15u);
}

TEST_F(ServerTest, LateJoinerIsPrimedThenHandedToTheLiveStreamWithoutGapOrDuplicate) {
  srv_.StartSession(2, stream::Transport::UDP, 100);
  for (uint64_t s = 0; s < 30; s++)
    srv_.ReleaseFrame(static_cast<int64_t>(s) * 20 * kMillisecond, pcm(s));
  Player p;
  subscribe(p, true, 1);
  ASSERT_TRUE(eventually([&] { return srv_.Stats().Primes == 1; }));
  EXPECT_TRUE(eventually([&] { return lines_.count("msg=\"prime burst\"") == 1; }));
  EXPECT_EQ(lines_.count("frames=6 spanMs=100"), 1u);
  // The catch-up sends one frame per 5 ms tick; releases go on meanwhile.
  std::vector<uint64_t> got;
  auto take = [&](size_t n) {
    for (auto [type, seq] : p.next(n))
      if (type == F) got.push_back(seq);
  };
  step(5 * kMillisecond, 2);
  step(5 * kMillisecond, 2);
  take(2);
  for (uint64_t s = 30; s < 33; s++)
    srv_.ReleaseFrame(static_cast<int64_t>(s) * 20 * kMillisecond, pcm(s));
  for (int i = 0; i < 4 + 3; i++)
    step(5 * kMillisecond, 2);
  take(7);
  ASSERT_TRUE(eventually([&] { return lines_.count("round=2") == 1; }));
  // Handed over: the next release arrives live, and nothing came in between.
  ASSERT_TRUE(eventually([&] { return srv_.Priming() == 0; }));
  EXPECT_EQ(lines_.count("round=3"), 0u);
  srv_.ReleaseFrame(33 * 20 * kMillisecond, pcm(33));
  take(1);
  std::vector<uint64_t> want;
  for (uint64_t s = 24; s <= 33; s++)
    want.push_back(s);
  EXPECT_EQ(got, want);
}

TEST_F(ServerTest, StalledTCPSubscriberLosesFramesAndIsCutOffWithoutBlockingReleases) {
  srv_.StartSession(1, stream::Transport::TCP, 300);
  netx::Socket c = connectTCP(true, 4096);
  // The player never reads. Releases only ever enqueue: the queue fills and
  // further frames are dropped.
  uint64_t released = 0;
  auto release = [&] {
    srv_.ReleaseFrame(static_cast<int64_t>(released) * 20 * kMillisecond, pcm(released));
    released++;
  };
  while (srv_.FanoutDrops() == 0 && released < 1000)
    release();
  ASSERT_GT(srv_.FanoutDrops(), 0u);
  // Once the socket's buffers are full the writer waits for room, and gives
  // up when its 50 ms have passed. Its deadline is on the fake clock, so it
  // cannot give up before this thread has seen it wait, however slowly
  // either runs. The clock moves only while a write waits, by the time-out
  // each time (a first wait may still end when a delayed acknowledgement
  // frees room), and never near the 15 s keepalive, so the give-up is the
  // deadline's.
  int advances = 0;
  ASSERT_TRUE(eventually([&] {
    if (lines_.count("tcp fan-out write failed; marking dead") == 1) return true;
    release();
    if (advances < 100 && srv_.StalledWrites() > 0) {
      time_.Advance(kTCPWriteTimeout);
      advances++;
    }
    return false;
  }));
  EXPECT_GT(advances, 0);
  EXPECT_EQ(srv_.StalledWrites(), 0u);
  EXPECT_EQ(lines_.count("keepalive expiry"), 0u);
  ASSERT_TRUE(eventually([&] { return srv_.Stats().Clients == 0; }));
  // Logged right after the removal.
  EXPECT_TRUE(eventually([&] { return lines_.count("msg=\"tcp subscriber conn closed\"") == 1; }));
  // The player sees what was written and then the end of the connection.
  std::vector<uint8_t> buf;
  size_t frames = 0;
  while (true) {
    auto m = stream::readFrame(c.Fd(), buf);
    if (!m) break;
    frames++;
  }
  EXPECT_GT(frames, 0u);
  EXPECT_LT(frames, released);
}

// A reconfiguration notice goes to a TCP subscriber through its queue: a
// subscriber whose writer waits for room holds up neither the notice's
// caller nor the releases behind it.
TEST_F(ServerTest, AStalledTCPSubscriberHoldsUpNeitherReconfigNorReleases) {
  using namespace std::chrono_literals;
  srv_.StartSession(1, stream::Transport::TCP, 300);
  // Small fixed buffers on both ends (the accepted socket inherits the
  // listener's): once full, nothing frees room but the player reading.
  int small = 4096;
  ::setsockopt(tcp_.Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  netx::Socket c = connectTCP(true, small);
  const uint64_t released = stallWriter();
  auto reconfig = std::async(std::launch::async, [&] { srv_.Reconfig(); });
  EXPECT_EQ(reconfig.wait_for(5s), std::future_status::ready) << "the notice waited";
  auto release = std::async(std::launch::async, [&] {
    return srv_.ReleaseFrame(static_cast<int64_t>(released) * 20 * kMillisecond, pcm(released));
  });
  EXPECT_EQ(release.wait_for(5s), std::future_status::ready) << "the release waited";
  // Whatever waits ends once the writer gives up on its deadline.
  ASSERT_TRUE(eventually([&] {
    time_.Advance(kTCPWriteTimeout);
    return reconfig.wait_for(0s) == std::future_status::ready &&
           release.wait_for(0s) == std::future_status::ready;
  }));
}

// Status reports are kept for kMaxStatuses nodes at most: reports of more
// are dropped and counted until older ones have gone stale.
TEST_F(ServerTest, StatusTableIsBounded) {
  Player p;
  auto report = [&](uint32_t n) {
    stream::StatusPayload st;
    st.NodeID.bytes[0] = static_cast<uint8_t>(n);
    st.NodeID.bytes[1] = static_cast<uint8_t>(n >> 8);
    std::vector<uint8_t> pl;
    st.AppendTo(pl);
    p.send(stream::TypeStatus, 0, pl, port());
  };
  const uint32_t sent = kMaxStatuses + 10;
  for (uint32_t n = 0; n < sent; n++)
    report(n);
  ASSERT_TRUE(eventually([&] { return srv_.Statuses().size() + srv_.StatusDrops() == sent; }));
  EXPECT_EQ(srv_.Statuses().size(), kMaxStatuses);
  EXPECT_EQ(srv_.StatusDrops(), 10u);
  time_.Advance(kKeepaliveTTL + kSecond);
  report(sent);  // the stale ones make room
  ASSERT_TRUE(eventually([&] { return srv_.Statuses().size() == 1; }));
  EXPECT_EQ(srv_.StatusDrops(), 10u);
}

// At most kMaxTCPConns connections are read at once, each by its own
// thread; one more is closed at once and counted, and once they are gone a
// new one is served.
TEST_F(ServerTest, TCPConnectionsAreCapped) {
  std::vector<netx::Socket> conns;
  for (int i = 0; i < kMaxTCPConns; i++)
    conns.push_back(connectTCP(false));
  ASSERT_TRUE(eventually([&] { return srv_.TCPReaders() == kMaxTCPConns; }));
  netx::Socket extra = connectTCP(false);
  ASSERT_TRUE(eventually([&] { return srv_.ConnDrops() == 1; }));
  char b;
  EXPECT_EQ(::recv(extra.Fd(), &b, 1, 0), 0) << "closed by the server";
  conns.clear();
  ASSERT_TRUE(eventually([&] { return srv_.TCPReaders() == 0; }));
  netx::Socket c = connectTCP(true);
  EXPECT_EQ(srv_.Stats().Clients, 1);
}

// The write deadline is kept on the injected clock: an hour-long time-out
// ends as soon as the clock is moved past it, not an hour of real time later.
TEST(WriteFramedWithin, GivesUpWhenTheInjectedClockPassesTheDeadline) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  netx::Socket w(sv[0]), r(sv[1]);
  // Fill the socket so that the next write has to wait for room.
  const std::vector<uint8_t> chunk(4096, 7);
  while (::send(w.Fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  timebase::FakeTime time;
  std::atomic<uint32_t> stalled{0};
  std::optional<errs::Status> got;
  std::mutex mu;
  std::jthread writer([&] {
    auto st = writeFramedWithin(w.Fd(), chunk, timebase::kHour, time, &stalled);
    std::lock_guard lock(mu);
    got = std::move(st);
  });
  // Should the clock not end the wait, the writer is still let go.
  struct unblock {
    int fd;
    ~unblock() { ::shutdown(fd, SHUT_RDWR); }
  } unblockOnExit{w.Fd()};
  ASSERT_TRUE(eventually([&] { return stalled.load() == 1; }));
  time.Advance(timebase::kHour);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return got.has_value();
  }));
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(ErrWriteTimeout)) << got->error().Text();
  EXPECT_EQ(stalled.load(), 0u);
}

}  // namespace
}  // namespace velmora::source
