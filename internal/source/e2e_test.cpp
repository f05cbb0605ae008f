// A source server and stream clients on loopback: over UDP directly and
// through a relay that drops, duplicates and reorders chosen datagrams, and
// over TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/netx/netx.h"
#include "internal/source/server.h"
#include "internal/source/test_sockets.h"
#include "internal/stream/client.h"
#include "internal/stream/mux.h"

namespace velmora::source {
namespace {

using testing::bound;
using testing::eventually;

using timebase::kMillisecond;

enum class Action { Pass, Drop, Duplicate, Hold };

// Forwards datagrams between one player and the server, applying a policy
// to those coming from the server. A held datagram is sent right after the
// next one that passes.
class Relay {
 public:
  using Policy = std::function<Action(uint8_t type, uint64_t seq)>;

  Relay(uint16_t serverPort, Policy policy)
      : front_(bound(SOCK_DGRAM)),
        back_(bound(SOCK_DGRAM)),
        server_(netx::Endpoint::Loopback4(serverPort)),
        policy_(std::move(policy)),
        wake_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~Relay() {
    thread_.request_stop();
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
  }
  netx::Endpoint endpoint() const { return netx::Endpoint::Loopback4(front_.LocalPort()); }

 private:
  void sendTo(int fd, const netx::Endpoint& to, std::span<const uint8_t> m) {
    sockaddr_storage ss;
    auto sl = to.ToSockaddr(ss, AF_INET);
    ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl);
  }
  void loop(std::stop_token st) {
    std::vector<uint8_t> buf(65536);
    std::vector<std::vector<uint8_t>> held;
    pollfd fds[3] = {{front_.Fd(), POLLIN, 0}, {back_.Fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!st.stop_requested()) {
      if (::poll(fds, 3, -1) < 0) continue;
      for (int i = 0; i < 2; i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&ss), &sl);
        if (n < 0) continue;
        std::span<const uint8_t> m(buf.data(), static_cast<size_t>(n));
        if (i == 0) {
          player_ = netx::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
          sendTo(back_.Fd(), server_, m);
          continue;
        }
        if (!player_) continue;
        auto h = stream::Header::Decode(m);
        switch (h ? policy_(h->Type, h->Seq) : Action::Pass) {
          case Action::Drop: break;
          case Action::Hold: held.emplace_back(m.begin(), m.end()); break;
          case Action::Duplicate: sendTo(front_.Fd(), *player_, m); [[fallthrough]];
          case Action::Pass:
            sendTo(front_.Fd(), *player_, m);
            for (auto& hm : held)
              sendTo(front_.Fd(), *player_, hm);
            held.clear();
        }
      }
    }
  }

  netx::Socket front_, back_;
  const netx::Endpoint server_;
  Policy policy_;
  int wake_;
  std::optional<netx::Endpoint> player_;
  std::jthread thread_;
};

struct Delivered {
  uint32_t gen;
  uint64_t seq;
  int64_t pts;
  std::vector<uint8_t> payload;
};

// A player: its stream socket's mux and the stream client on it.
class Player {
 public:
  explicit Player(timebase::TimeSource& time)
      : mux_(bound(SOCK_DGRAM), time, logging::Logger::Discard()),
        client_(
            mux_, time,
            [this](const stream::Header& h, std::span<const uint8_t> p) {
              std::lock_guard lock(mu_);
              got_.push_back({h.Gen, h.Seq, h.PTS, {p.begin(), p.end()}});
            },
            nullptr, logging::Logger::Discard()) {
    mux_.Run();
  }
  stream::Client& client() { return client_; }
  std::vector<Delivered> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Delivered> got_;
  stream::Mux mux_;
  stream::Client client_;
};

// Opus-like payloads of varying length, so that rebuilt frames come back
// padded to their block's longest.
std::vector<uint8_t> payload(uint64_t seq) {
  std::vector<uint8_t> p(100 + (seq * 37) % 200);
  for (size_t i = 0; i < p.size(); i++)
    p[i] = static_cast<uint8_t>(seq * 7 + i);
  return p;
}
int64_t ptsOf(uint64_t seq) {
  return 1'000'000 * kMillisecond + static_cast<int64_t>(seq) * 20 * kMillisecond;
}

// Checks that a delivered frame is the one released (a rebuilt one may
// carry trailing zeros).
void expectIntact(const Delivered& d) {
  const auto want = payload(d.seq);
  ASSERT_GE(d.payload.size(), want.size()) << d.seq;
  EXPECT_TRUE(std::equal(want.begin(), want.end(), d.payload.begin())) << d.seq;
  EXPECT_TRUE(std::all_of(d.payload.begin() + static_cast<long>(want.size()), d.payload.end(),
                          [](uint8_t b) { return b == 0; }))
      << d.seq;
  EXPECT_EQ(d.pts, ptsOf(d.seq));
}

class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd()
      : udp_(bound(SOCK_DGRAM)),
        tcp_(bound(SOCK_STREAM)),
        srv_(id::ID{}, udp_.Fd(), tcp_.Fd(), time_, logging::Logger::Discard(), nullptr) {
    srv_.Run();
  }
  ~EndToEnd() override { srv_.Close(); }

  netx::Endpoint udpEP() const { return netx::Endpoint::Loopback4(udp_.LocalPort()); }
  netx::Endpoint tcpEP() const { return netx::Endpoint::Loopback4(tcp_.LocalPort()); }

  timebase::RealTime time_;
  netx::Socket udp_, tcp_;
  Server srv_;
};

TEST_F(EndToEnd, LossesAreRepairedOrSkippedAndEveryClientGetsItsFramesInOrder) {
  constexpr uint64_t kFrames = 160;
  // Single losses in blocks 0, 8, 16 and 28; a double loss in block 40; a
  // duplicate; a frame overtaken within its block; a loss whose parity is
  // lost too.
  Relay relay(udp_.LocalPort(), [](uint8_t type, uint64_t seq) {
    if (type == stream::TypeFrame) {
      switch (seq) {
        case 2:
        case 9:
        case 17:
        case 30:
        case 41:
        case 42:
        case 73: return Action::Drop;
        case 50: return Action::Duplicate;
        case 61: return Action::Hold;
      }
    }
    if (type == stream::TypeParity && seq == 72) return Action::Drop;
    return Action::Pass;
  });
  Player lossy(time_), direct(time_), overTCP(time_);
  ASSERT_TRUE(lossy.client().Subscribe(relay.endpoint(), 1, stream::Transport::UDP));
  ASSERT_TRUE(direct.client().Subscribe(udpEP(), 1, stream::Transport::UDP));
  ASSERT_TRUE(overTCP.client().Subscribe(tcpEP(), 1, stream::Transport::TCP));
  ASSERT_TRUE(eventually([&] { return srv_.Stats().Clients == 3; })) << srv_.Stats().Clients;

  srv_.StartSession(1, stream::Transport::UDP, 300);
  // Paced like a session, but faster, and never further ahead of the direct
  // players than their queues and socket buffers hold however slowly their
  // threads run.
  for (uint64_t s = 0; s < kFrames; s++) {
    ASSERT_TRUE(eventually([&] { return direct.count() + 16 >= s && overTCP.count() + 16 >= s; }))
        << s;
    ASSERT_EQ(srv_.ReleaseFrame(ptsOf(s), payload(s)), s);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  ASSERT_TRUE(eventually([&] { return lossy.count() == kFrames - 3; })) << lossy.count();
  ASSERT_TRUE(eventually([&] { return direct.count() == kFrames; })) << direct.count();
  ASSERT_TRUE(eventually([&] { return overTCP.count() == kFrames; })) << overTCP.count();
  // The last block's parity follows its last frame and may still be on its
  // way when that frame is delivered.
  ASSERT_TRUE(eventually([&] {
    return lossy.client().Counters().FECParity == kFrames / 4 - 1 &&
           direct.client().Counters().FECParity == kFrames / 4;
  })) << lossy.client().Counters().FECParity
      << " " << direct.client().Counters().FECParity;

  std::vector<uint64_t> want;
  for (uint64_t s = 0; s < kFrames; s++)
    if (s != 41 && s != 42 && s != 73) want.push_back(s);
  std::vector<uint64_t> seqs;
  for (const auto& d : lossy.got()) {
    seqs.push_back(d.seq);
    expectIntact(d);
  }
  EXPECT_EQ(seqs, want);
  const auto c = lossy.client().Counters();
  EXPECT_EQ(c.Delivered, kFrames - 3);
  EXPECT_EQ(c.Recovered, 4u);
  EXPECT_EQ(c.Lost, 3u);
  EXPECT_EQ(c.Duplicate, 1u);
  EXPECT_EQ(c.FECParity, kFrames / 4 - 1);
  EXPECT_EQ(c.StaleGen + c.Malformed, 0u);

  for (Player* p : {&direct, &overTCP}) {
    auto got = p->got();
    for (uint64_t s = 0; s < kFrames; s++) {
      ASSERT_EQ(got[s].seq, s);
      EXPECT_EQ(got[s].payload, payload(s));
    }
    const auto pc = p->client().Counters();
    EXPECT_EQ(pc.Recovered + pc.Lost + pc.Duplicate, 0u);
  }
  EXPECT_EQ(overTCP.client().Counters().FECParity, 0u);
  EXPECT_EQ(direct.client().Counters().FECParity, kFrames / 4);
  EXPECT_EQ(srv_.FanoutDrops(), 0u);
}

TEST_F(EndToEnd, LateJoinersArePrimedAndFollowLiveWithoutGapOrDuplicate) {
  constexpr uint64_t kFrames = 120;
  constexpr uint64_t kJoinAt = 50;
  srv_.StartSession(4, stream::Transport::UDP, 200);
  Player udp(time_), tcp(time_);
  auto release = [&](uint64_t from, uint64_t to) {
    for (uint64_t s = from; s < to; s++) {
      srv_.ReleaseFrame(ptsOf(s), payload(s));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  release(0, kJoinAt);
  ASSERT_TRUE(udp.client().Subscribe(udpEP(), 4, stream::Transport::UDP));
  ASSERT_TRUE(tcp.client().Subscribe(tcpEP(), 4, stream::Transport::TCP));
  // Releases go on as soon as the server knows both players, while their
  // catch-up from the ring may still be running.
  ASSERT_TRUE(eventually([&] { return srv_.Stats().Clients == 2; }));
  release(kJoinAt, kFrames);

  for (Player* p : {&udp, &tcp}) {
    ASSERT_TRUE(
        eventually([&] { return !p->got().empty() && p->got().back().seq == kFrames - 1; }));
    auto got = p->got();
    // The first frame is one of the last 200 ms released before the join.
    EXPECT_GE(got.front().seq, kJoinAt - 11);
    EXPECT_LT(got.front().seq, kJoinAt);
    for (size_t i = 0; i < got.size(); i++) {
      ASSERT_EQ(got[i].seq, got.front().seq + i);
      expectIntact(got[i]);
    }
    const auto c = p->client().Counters();
    EXPECT_EQ(c.Lost + c.Duplicate, 0u);
  }
  EXPECT_EQ(srv_.Stats().Primes, 2u);
}

}  // namespace
}  // namespace velmora::source
