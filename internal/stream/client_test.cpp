#include "internal/stream/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/stream/transport.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace velmora::stream {
namespace {

using timebase::kMillisecond;
using timebase::kSecond;

// Stands in for the mux: records what the client sends and hands datagrams
// to its handlers on the test's thread, arriving at the moment of the call.
class FakeConn final : public PacketConn {
 public:
  explicit FakeConn(timebase::TimeSource& time) : time_(time) {}
  struct Sent {
    Header h;
    uint8_t payload;
    netx::Endpoint to;
  };

  void Register(uint8_t type, Handler h) override {
    std::lock_guard lock(mu_);
    handlers_[type] = std::move(h);
  }
  errs::Result<size_t> WriteTo(std::span<const uint8_t> msg, const netx::Endpoint& to) override {
    std::lock_guard lock(mu_);
    auto f = DecodeFrame(msg);
    sent_.push_back({f->H, f->Payload.empty() ? uint8_t{0} : f->Payload[0], to});
    cv_.notify_all();
    return msg.size();
  }
  void OnReadEnd(std::function<void(int64_t waitNs)> fn) override {
    std::lock_guard lock(mu_);
    readEnd_ = std::move(fn);
  }
  // Ends a read as the mux does after handling what it took, before
  // waiting waitNs.
  void endRead(int64_t waitNs) {
    std::function<void(int64_t)> fn;
    {
      std::lock_guard lock(mu_);
      fn = readEnd_;
    }
    if (fn) fn(waitNs);
  }
  void deliver(std::span<const uint8_t> msg, const netx::Endpoint& from) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      h = handlers_[msg[1]];
    }
    if (h) h(msg, from, time_.Now());
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t count(uint8_t type) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.h.Type == type; }));
  }
  // Waits (at most 10 s) until type has been sent n times.
  bool waitCount(uint8_t type, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return static_cast<size_t>(std::count_if(
                 sent_.begin(), sent_.end(), [&](const Sent& s) { return s.h.Type == type; })) >= n;
    });
  }
  bool has(uint8_t type) {
    std::lock_guard lock(mu_);
    return static_cast<bool>(handlers_[type]);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  timebase::TimeSource& time_;
  std::array<Handler, 256> handlers_;
  std::function<void(int64_t)> readEnd_;
  std::vector<Sent> sent_;
};

class Lines {
 public:
  logging::Logger logger() {
    return logging::Logger(logging::Level::Debug, [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  size_t count(std::string_view needle) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(needle) != std::string::npos;
    }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::vector<uint8_t> frameMsg(uint32_t gen, uint64_t seq, size_t len = 64) {
  std::vector<uint8_t> p(len);
  for (size_t i = 0; i < len; i++)
    p[i] = static_cast<uint8_t>(seq * 13 + i);
  std::vector<uint8_t> m;
  Header{kMagic, TypeFrame, gen, seq, static_cast<int64_t>(seq) * kFrameNs, 0}.AppendFrame(m, p);
  return m;
}

std::vector<uint8_t> parityMsg(uint32_t gen, uint64_t base, size_t len = 64) {
  std::vector<uint8_t> par(len);
  for (uint64_t s = base; s < base + 4; s++) {
    const auto m = frameMsg(gen, s, len);
    XORInto(par, DecodeFrame(m).value().Payload);
  }
  std::vector<uint8_t> m;
  Header{kMagic, TypeParity, gen, base, 0, 0}.AppendFrame(m, par);
  return m;
}

std::vector<uint8_t> reconfigMsg(uint32_t gen, uint8_t stop) {
  std::vector<uint8_t> m;
  Header{kMagic, TypeReconfig, gen, 0, 0, 0}.AppendFrame(m, std::vector<uint8_t>{stop});
  return m;
}

struct Delivered {
  uint32_t gen;
  uint64_t seq;
  int64_t pts;
  std::vector<uint8_t> payload;
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest()
      : client_(
            conn_, time_,
            [this](const Header& h, std::span<const uint8_t> p) {
              EXPECT_EQ(h.Type, TypeFrame);
              EXPECT_EQ(h.PayloadLen, p.size());
              got_.push_back({h.Gen, h.Seq, h.PTS, {p.begin(), p.end()}});
            },
            [this](bool stop) { reconfigs_.push_back(stop); }, lines_.logger()) {}

  std::vector<uint64_t> seqs() const {
    std::vector<uint64_t> v;
    for (const auto& d : got_)
      v.push_back(d.seq);
    return v;
  }
  // Lets the keepalive and watchdog tasks reach their next sleep, then moves
  // the clock.
  void step(int64_t d) {
    time_.WaitForIdle(2);
    time_.Advance(d);
  }

  const netx::Endpoint master_ = netx::Endpoint::Loopback4(9200);
  timebase::FakeTime time_;
  FakeConn conn_{time_};
  Lines lines_;
  std::vector<Delivered> got_;
  std::vector<bool> reconfigs_;
  Client client_;
};

TEST_F(ClientTest, SubscribeSendsOnePrimedHelloAndAGenChangeSendsByeThenHello) {
  ASSERT_TRUE(client_.Subscribe(master_, 4, Transport::UDP));
  ASSERT_TRUE(client_.Subscribe(master_, 4, Transport::UDP));
  auto sent = conn_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].h.Type, TypeHello);
  EXPECT_EQ(sent[0].h.Gen, 4u);
  EXPECT_EQ(sent[0].payload, 1);
  EXPECT_EQ(sent[0].to, master_);

  ASSERT_TRUE(client_.Subscribe(master_, 5, Transport::UDP));
  sent = conn_.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].h.Type, TypeBye);
  EXPECT_EQ(sent[1].h.Gen, 4u);
  EXPECT_EQ(sent[2].h.Type, TypeHello);
  EXPECT_EQ(sent[2].h.Gen, 5u);
  EXPECT_EQ(lines_.count("msg=\"subscription gen change\""), 1u);
  EXPECT_EQ(lines_.count("msg=subscribed"), 2u);

  client_.Unsubscribe();
  EXPECT_EQ(conn_.count(TypeBye), 2u);
  EXPECT_EQ(lines_.count("msg=unsubscribed"), 1u);
  // Nothing is delivered without a subscription.
  conn_.deliver(frameMsg(5, 0), master_);
  EXPECT_TRUE(got_.empty());
}

TEST_F(ClientTest, RepairsReordersAndDropsWhatIsNotFromTheMaster) {
  ASSERT_TRUE(client_.Subscribe(master_, 1, Transport::UDP));
  for (auto m : {frameMsg(1, 0), frameMsg(1, 1), frameMsg(1, 3), parityMsg(1, 0)})
    conn_.deliver(m, master_);
  // Another port of the master's address, and garbage, change nothing.
  conn_.deliver(frameMsg(1, 4), netx::Endpoint::Loopback4(9201));
  std::vector<uint8_t> bad = frameMsg(1, 4);
  bad.resize(30);
  conn_.deliver(bad, master_);
  for (auto m : {frameMsg(1, 5), frameMsg(1, 4), frameMsg(1, 4), frameMsg(0, 6), frameMsg(1, 6)})
    conn_.deliver(m, master_);

  EXPECT_EQ(seqs(), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6}));
  const auto two = frameMsg(1, 2);
  const auto want = DecodeFrame(two).value().Payload;
  EXPECT_EQ(got_[2].payload, std::vector<uint8_t>(want.begin(), want.end()));
  EXPECT_EQ(got_[2].pts, 2 * kFrameNs);
  const ClientCounters c = client_.Counters();
  EXPECT_EQ(c.Delivered, 7u);
  EXPECT_EQ(c.Recovered, 1u);
  EXPECT_EQ(c.FECParity, 1u);
  EXPECT_EQ(c.Duplicate, 1u);
  EXPECT_EQ(c.StaleGen, 1u);
  EXPECT_EQ(c.Malformed, 1u);
  EXPECT_EQ(c.Lost, 0u);
}

// A stray frame or parity packet of a newer generation from the master's
// address: the stream and its repair go on in the real generation.
TEST_F(ClientTest, AStrayNewerGenerationDoesNotStopDeliveryOrRepair) {
  ASSERT_TRUE(client_.Subscribe(master_, 1, Transport::UDP));
  conn_.deliver(frameMsg(1, 0), master_);
  conn_.deliver(frameMsg(0xFFFFFFFF, 1), master_);
  for (uint64_t s : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11})
    conn_.deliver(frameMsg(1, s), master_);
  conn_.deliver(parityMsg(1, 8), master_);  // rebuilds 10
  conn_.deliver(parityMsg(0xFFFFFFFF, 12), master_);
  for (uint64_t s : {12, 13, 14, 15, 16, 17, 19})
    conn_.deliver(frameMsg(1, s), master_);
  conn_.deliver(parityMsg(1, 16), master_);  // rebuilds 18
  std::vector<uint64_t> real;
  for (const auto& d : got_)
    if (d.gen == 1) real.push_back(d.seq);
  std::vector<uint64_t> want{0};
  for (uint64_t s = 3; s <= 19; s++)
    want.push_back(s);
  EXPECT_EQ(real, want);
  EXPECT_EQ(client_.Counters().Recovered, 2u);
}

TEST_F(ClientTest, ReconfigFromTheMasterReachesTheCallback) {
  ASSERT_TRUE(client_.Subscribe(master_, 2, Transport::UDP));
  conn_.deliver(reconfigMsg(3, 0), master_);
  conn_.deliver(reconfigMsg(3, 1), master_);
  conn_.deliver(reconfigMsg(3, 1), netx::Endpoint::Loopback4(1));
  EXPECT_EQ(reconfigs_, (std::vector<bool>{false, true}));
  EXPECT_EQ(lines_.count("msg=\"reconfig received\""), 2u);
}

TEST_F(ClientTest, HelloIsRetriedThreeTimesThenKeptAliveWithoutRestarts) {
  ASSERT_TRUE(client_.Subscribe(master_, 1, Transport::UDP));
  for (int i = 0; i < 6; i++)
    step(500 * kMillisecond);
  EXPECT_EQ(lines_.count("msg=\"hello retry (no frames yet)\""), 3u);
  EXPECT_EQ(lines_.count("attempt=3"), 1u);
  // The first hello and three retries, all asking to be primed.
  EXPECT_EQ(conn_.count(TypeHello), 4u);
  for (const auto& s : conn_.sent())
    EXPECT_EQ(s.payload, 1);
  // Then a keepalive (no prime bit) every 5 s; never a restart without a
  // first frame.
  for (int i = 0; i < 10; i++)
    step(kSecond);
  ASSERT_EQ(conn_.count(TypeHello), 6u);
  EXPECT_EQ(conn_.sent().back().payload, 0);
  EXPECT_EQ(conn_.count(TypeRestart), 0u);
}

TEST_F(ClientTest, WatchdogRestartsEveryThreeSecondsWhileTheSourceIsSilent) {
  ASSERT_TRUE(client_.Subscribe(master_, 1, Transport::UDP));
  conn_.deliver(frameMsg(1, 0), master_);
  // A gap of two seconds never restarts.
  step(kSecond);
  step(kSecond);
  conn_.deliver(frameMsg(1, 1), master_);
  EXPECT_EQ(conn_.count(TypeRestart), 0u);
  for (int i = 0; i < 10; i++)
    step(kSecond);
  time_.WaitForIdle(2);
  EXPECT_EQ(conn_.count(TypeRestart), 3u);  // at +3, +6 and +9 s
  EXPECT_EQ(client_.Counters().Restarts, 3u);
  EXPECT_EQ(lines_.count("msg=\"issued RESTART (starvation)\""), 3u);
  EXPECT_EQ(lines_.count("giving up"), 0u);
  // Still subscribed: frames keep arriving.
  conn_.deliver(frameMsg(1, 2), master_);
  EXPECT_EQ(seqs(), (std::vector<uint64_t>{0, 1, 2}));
}

TEST_F(ClientTest, WatchdogHeldUpPastARestartGivesUpTheSubscription) {
  ASSERT_TRUE(client_.Subscribe(master_, 1, Transport::UDP));
  conn_.deliver(frameMsg(1, 0), master_);
  for (int i = 0; i < 3; i++)
    step(kSecond);
  time_.WaitForIdle(2);
  ASSERT_EQ(conn_.count(TypeRestart), 1u);
  // The next check comes more than 2 s after the restart.
  step(3 * kSecond);
  ASSERT_TRUE(conn_.waitCount(TypeBye, 1));
  EXPECT_EQ(lines_.count("msg=\"source starved after restart; giving up\""), 1u);
  conn_.deliver(frameMsg(1, 1), master_);
  EXPECT_EQ(seqs(), (std::vector<uint64_t>{0}));
  // A new subscription works as before.
  ASSERT_TRUE(client_.Subscribe(master_, 2, Transport::UDP));
  conn_.deliver(frameMsg(2, 0), master_);
  EXPECT_EQ(got_.size(), 2u);
}

TEST_F(ClientTest, MemoryStaysBoundedUnderLossDuplicationAndReordering) {
  ASSERT_TRUE(client_.Subscribe(master_, 1, Transport::UDP));
  std::mt19937 rng(11);
  size_t mostPending = 0, mostBlocks = 0;
  std::vector<std::vector<uint8_t>> held;
  for (uint64_t s = 0; s < 5000; s++) {
    const unsigned r = rng() % 10;
    if (r < 2) continue;  // lost
    if (r == 2) {
      held.push_back(frameMsg(1, s));  // comes later
    } else {
      conn_.deliver(frameMsg(1, s), master_);
      if (r == 3) conn_.deliver(frameMsg(1, s), master_);
    }
    if (s % 4 == 3 && rng() % 3) conn_.deliver(parityMsg(1, s - 3), master_);
    if (held.size() > 3) {
      for (auto& m : held)
        conn_.deliver(m, master_);
      held.clear();
    }
    const auto h = client_.Holding();
    mostPending = std::max(mostPending, h.pending);
    mostBlocks = std::max(mostBlocks, h.fecBlocks);
  }
  EXPECT_LE(mostPending, reorderBuffer::kMaxAhead);
  EXPECT_LE(mostBlocks, 10u);
  const ClientCounters c = client_.Counters();
  EXPECT_GT(c.Recovered, 0u);
  EXPECT_GT(c.Lost, 0u);
  // Every sequence number from the first delivered (the buffer starts at
  // its first frame) to the last is either delivered or counted lost, once.
  ASSERT_FALSE(got_.empty());
  EXPECT_EQ(c.Delivered + c.Lost, got_.back().seq + 1 - got_.front().seq);
  for (size_t i = 1; i < got_.size(); i++)
    ASSERT_LT(got_[i - 1].seq, got_[i].seq);
}

// Frame 1 of block 0 is lost on the way. Whether it is waited for depends on
// when it can no longer play and on what the read it is missing from holds.
struct ReadEndCase {
  const char* name;
  bool expiredNow;        // it can no longer play even now
  std::vector<int> read;  // frames by number, -1 the block's parity
  int64_t waitNs;         // how long the reader waits after the read
  std::vector<uint64_t> delivered;
  uint64_t lost;
  uint64_t recovered;
};

void PrintTo(const ReadEndCase& c, std::ostream* os) {
  *os << c.name;
}

class ClientReadEndTest : public ClientTest, public ::testing::WithParamInterface<ReadEndCase> {};

TEST_P(ClientReadEndTest, AFrameIsGivenUpOnlyOnceItsReadCannotRepairItInTime) {
  const ReadEndCase& c = GetParam();
  // Frame 1 plays if it comes now, but not after a wait of 75 ms or more.
  client_.SetExpired([&](uint32_t gen, uint64_t seq, int64_t aheadNs) {
    EXPECT_EQ(gen, 1u);
    return seq == 1 && (c.expiredNow || aheadNs >= 75 * kMillisecond);
  });
  ASSERT_TRUE(client_.Subscribe(master_, 1, Transport::UDP));
  for (int f : c.read)
    conn_.deliver(f < 0 ? parityMsg(1, 0) : frameMsg(1, static_cast<uint64_t>(f)), master_);
  conn_.endRead(c.waitNs);
  // The block's parity (again, where the read held it) in the next read.
  conn_.deliver(parityMsg(1, 0), master_);
  conn_.endRead(c.waitNs);
  EXPECT_EQ(seqs(), c.delivered);
  EXPECT_EQ(client_.Counters().Lost, c.lost);
  EXPECT_EQ(client_.Counters().Recovered, c.recovered);
  if (c.recovered > 0) {
    const auto one = frameMsg(1, 1);
    const auto want = DecodeFrame(one).value().Payload;
    ASSERT_GE(got_.size(), 2u);
    ASSERT_EQ(got_[1].seq, 1u);
    EXPECT_EQ(got_[1].payload, std::vector<uint8_t>(want.begin(), want.end()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loss, ClientReadEndTest,
    ::testing::Values(
        ReadEndCase{"RepairLaterInTheSameRead",
                    false,
                    {0, 2, 3, -1},
                    75 * kMillisecond,
                    {0, 1, 2, 3},
                    0,
                    1},
        ReadEndCase{
            "NoRepairInTheReadBeforeAWait", false, {0, 2, 3}, 75 * kMillisecond, {0, 2, 3}, 1, 0},
        ReadEndCase{"RepairInTheNextReadWithoutAWait", false, {0, 2, 3}, 0, {0, 1, 2, 3}, 0, 1},
        ReadEndCase{"AlreadyTooLate", true, {0, 2, 3, -1}, 0, {0, 2, 3}, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, TCPDialFailureIsReturnedAndLeavesNoSubscription) {
  // A port just released by a listener that is gone.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
  ::close(fd);
  auto st = client_.Subscribe(netx::Endpoint::Loopback4(ntohs(a.sin_port)), 1, Transport::TCP);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("connection refused"), std::string::npos) << st.error().Text();
  EXPECT_EQ(lines_.count("msg=\"subscribe: tcp dial failed\""), 1u);
  EXPECT_EQ(client_.Holding().pending, 0u);
}

TEST(Client, CloseKeepsHandlersAndDestructionRemovesThem) {
  timebase::FakeTime time;
  FakeConn conn(time);
  {
    Client c(conn, time, nullptr, nullptr, logging::Logger::Discard());
    ASSERT_TRUE(c.Subscribe(netx::Endpoint::Loopback4(9200), 1, Transport::UDP));
    ASSERT_TRUE(c.Close());
    ASSERT_TRUE(c.Close());
    EXPECT_EQ(conn.count(TypeBye), 1u);
    EXPECT_TRUE(conn.has(TypeFrame));
    // Closed: subscribing does nothing.
    ASSERT_TRUE(c.Subscribe(netx::Endpoint::Loopback4(9200), 2, Transport::UDP));
    EXPECT_EQ(conn.count(TypeHello), 1u);
  }
  EXPECT_FALSE(conn.has(TypeFrame));
  EXPECT_FALSE(conn.has(TypeParity));
  EXPECT_FALSE(conn.has(TypeReconfig));
}

// While a UDP subscription is replaced by a TCP one, the old one's handler
// may still be delivering when the new one's reader has a frame: the two
// never deliver at once, and the old one delivers nothing afterwards.
TEST(Client, ASwitchToTCPNeverDeliversConcurrently) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t al = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al);
  const auto master = netx::Endpoint::Loopback4(ntohs(a.sin_port));

  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  int entered = 0, inside = 0, most = 0;
  auto await = [&](auto pred, std::chrono::milliseconds bound) {
    std::unique_lock l(mu);
    return cv.wait_for(l, bound, pred);
  };
  timebase::FakeTime time;
  FakeConn conn(time);
  Client c(
      conn, time,
      [&](const Header&, std::span<const uint8_t>) {
        std::unique_lock l(mu);
        most = std::max(most, ++inside);
        const bool first = ++entered == 1;
        cv.notify_all();
        if (first) cv.wait(l, [&] { return !hold; });
        inside--;
        cv.notify_all();
      },
      nullptr, logging::Logger::Discard());
  ASSERT_TRUE(c.Subscribe(master, 1, Transport::UDP));
  std::thread udp([&] {
    conn.deliver(frameMsg(1, 0), master);
    conn.deliver(frameMsg(1, 1), master);  // after the switch: dropped
  });
  ASSERT_TRUE(await([&] { return entered == 1; }, std::chrono::seconds(10)));

  std::thread sub([&] { ASSERT_TRUE(c.Subscribe(master, 1, Transport::TCP)); });
  const int afd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(afd, 0);
  sub.join();
  ASSERT_TRUE(writeFrame(afd, frameMsg(1, 5)));
  // The TCP frame is not delivered while the old handler is inside.
  EXPECT_FALSE(await([&] { return entered == 2; }, std::chrono::milliseconds(500)));
  {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  EXPECT_TRUE(await([&] { return entered == 2; }, std::chrono::seconds(10)));
  udp.join();
  c.Close();
  ::close(afd);
  ::close(lfd);
  std::lock_guard l(mu);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(entered, 2);
}

}  // namespace
}  // namespace velmora::stream
