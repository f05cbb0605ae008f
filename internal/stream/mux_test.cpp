#include "internal/stream/mux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "internal/stream/wire.h"

// Counts allocations per thread, so that a handler running on the reader can
// tell whether the reader allocated between two datagrams.
namespace {
thread_local uint64_t tlAllocs = 0;
}
// GCC sees the free below inlined into library code that called the operator
// new of this file and wrongly calls it a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  tlAllocs++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace velmora::stream {
namespace {

using timebase::kMillisecond;
using timebase::kSecond;

netx::Socket udpSocket(bool dualStack) {
  netx::Socket s(::socket(dualStack ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (dualStack) {
    int zero = 0;
    setsockopt(s.Fd(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ::bind(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  return s;
}

std::vector<uint8_t> message(uint8_t type, uint8_t tag, size_t payload = 1) {
  std::vector<uint8_t> m;
  Header{kMagic, type, tag, 0, 0, 0}.AppendFrame(m, std::vector<uint8_t>(payload, tag));
  return m;
}

struct Received {
  uint8_t type;
  uint32_t gen;
  size_t size;
  netx::Endpoint from;
  int64_t arrival;
};

// Collects what the mux hands to its handlers.
class Recorder {
 public:
  Handler handler() {
    return [this](std::span<const uint8_t> msg, const netx::Endpoint& from, int64_t arrivalNs) {
      auto h = Header::Decode(msg);
      std::lock_guard lock(mu_);
      got_.push_back({h->Type, h->Gen, msg.size(), from, arrivalNs});
      cv_.notify_all();
    };
  }
  // Notes how many datagrams had come at each end of a read, and the wait.
  std::function<void(int64_t)> readEnd() {
    return [this](int64_t waitNs) {
      std::lock_guard lock(mu_);
      ends_.push_back({got_.size(), waitNs});
    };
  }
  std::vector<std::pair<size_t, int64_t>> ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }
  // What has come once n have, or after 10 s.
  std::vector<Received> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
  std::vector<std::pair<size_t, int64_t>> ends_;
};

class MuxTest : public ::testing::Test {
 protected:
  void start(bool dualStack) {
    mux_.emplace(udpSocket(dualStack), time_, logging::Logger::Discard(),
                 [this] { return RealtimeNow() + wallShift_.load(); });
    port_ = static_cast<uint16_t>(mux_->LocalPort());
    ASSERT_NE(port_, 0);
    peer_ = udpSocket(false);
  }
  void send(const std::vector<uint8_t>& m) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        ::sendto(peer_.Fd(), m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
        static_cast<ssize_t>(m.size()));
  }
  uint16_t peerPort() {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(peer_.Fd(), reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }

  timebase::FakeTime time_;
  // Moves the wall clock that converts the kernel's stamps, as time passing
  // between a datagram's arrival and its reading would.
  std::atomic<int64_t> wallShift_{0};
  std::optional<Mux> mux_;
  uint16_t port_ = 0;
  netx::Socket peer_;
};

TEST_F(MuxTest, DispatchesByTypeAndDropsWhatItMust) {
  start(false);
  Recorder hello, frame;
  mux_->Register(TypeHello, hello.handler());
  mux_->Register(TypeFrame, frame.handler());
  mux_->Run();

  std::vector<uint8_t> short23 = message(TypeHello, 1);
  short23.resize(23);
  std::vector<uint8_t> badMagic = message(TypeHello, 2);
  badMagic[0] = 0xE6;
  send(short23);
  send(badMagic);
  send(message(0x7f, 3));          // unassigned type
  send(message(TypeBye, 4));       // no handler
  send(message(TypeHello, 5, 0));  // exactly 24 bytes
  send(message(TypeFrame, 6, 3840));
  send(message(TypeHello, 7));  // sentinel: datagrams from one sender arrive in order

  auto got = hello.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].gen, 5u);
  EXPECT_EQ(got[0].size, 24u);
  EXPECT_EQ(got[1].gen, 7u);
  EXPECT_EQ(got[0].from, netx::Endpoint::V4({127, 0, 0, 1}, peerPort()));
  auto frames = frame.waitFor(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size, kHeaderLen + 3840);
}

TEST_F(MuxTest, DualStackSocketSeesAndReachesPlainIPv4) {
  start(true);
  Recorder r;
  mux_->Register(TypeHello, r.handler());
  mux_->Run();
  send(message(TypeHello, 1));
  auto got = r.waitFor(1);
  // The sender arrives as ::ffff:127.0.0.1 and must come out as IPv4, so that
  // it compares equal to the endpoints other components keep.
  EXPECT_TRUE(got[0].from.IsV4());
  EXPECT_EQ(got[0].from.String(), "127.0.0.1:" + std::to_string(peerPort()));

  auto msg = message(TypeStatusPoll, 9, 0);
  auto n = mux_->WriteTo(msg, got[0].from);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, msg.size());
  std::vector<uint8_t> b(100);
  EXPECT_EQ(::recv(peer_.Fd(), b.data(), b.size(), 0), static_cast<ssize_t>(msg.size()));
  EXPECT_EQ(b[1], TypeStatusPoll);
}

TEST_F(MuxTest, RegisterReplacesAndRemoves) {
  start(false);
  Recorder first, second;
  mux_->Register(TypeHello, first.handler());
  mux_->Register(TypeHello, second.handler());
  Recorder sentinel;
  mux_->Register(TypeBye, sentinel.handler());
  mux_->Run();
  send(message(TypeHello, 1));
  EXPECT_EQ(second.waitFor(1).size(), 1u);

  mux_->Register(TypeHello, nullptr);
  send(message(TypeHello, 2));
  send(message(TypeBye, 3));
  sentinel.waitFor(1);
  EXPECT_EQ(second.waitFor(1).size(), 1u);
  EXPECT_EQ(first.waitFor(0).size(), 0u);
}

TEST_F(MuxTest, ReaderAllocatesNothingPerDatagram) {
  start(false);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> allocs;
  allocs.reserve(200);
  mux_->Register(TypeFrame, [&](std::span<const uint8_t>, const netx::Endpoint&, int64_t) {
    uint64_t a = tlAllocs;  // the reader thread's own count
    std::lock_guard lock(mu);
    allocs.push_back(a);
    cv.notify_all();
  });
  mux_->Run();
  // One at a time, so that none is lost to a full receive buffer.
  for (size_t i = 0; i < 100; i++) {
    send(message(TypeFrame, static_cast<uint8_t>(i), 3840));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return allocs.size() == i + 1; });
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(allocs.front(), allocs.back());
}

TEST_F(MuxTest, CloseEndsTheBlockedReaderAndIsIdempotent) {
  start(false);
  Recorder r;
  mux_->Register(TypeHello, r.handler());
  mux_->Run();
  mux_->Run();  // second start does nothing
  send(message(TypeHello, 1));
  r.waitFor(1);
  // The reader is now blocked waiting for the next datagram.
  EXPECT_TRUE(mux_->Close().has_value());
  EXPECT_TRUE(mux_->Close().has_value());
  EXPECT_EQ(mux_->LocalPort(), 0);
  auto n = mux_->WriteTo(message(TypeHello, 2), netx::Endpoint::Loopback4(port_));
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrMuxClosed));
}

TEST_F(MuxTest, CloseWithoutRun) {
  start(false);
  EXPECT_TRUE(mux_->Close().has_value());
  mux_->Run();  // after Close: nothing starts
  EXPECT_TRUE(mux_->Close().has_value());
}

TEST_F(MuxTest, WriteToFailureIsAnError) {
  start(false);
  // An IPv6 destination from an IPv4-only socket cannot be reached.
  auto n = mux_->WriteTo(message(TypeHello, 1), *netx::Endpoint::Parse("[::1]:9"));
  EXPECT_FALSE(n.has_value());
}

TEST(ArrivalFromStamp, ConvertsAndBoundsTheKernelsStamp) {
  const int64_t local = 5'000 * kSecond, wall = 1'700'000'000 * kSecond;
  struct {
    const char* what;
    int64_t stamp;
    int64_t want;
  } cases[] = {
      {"stamped before the reading", wall - 30 * kMillisecond, local - 30 * kMillisecond},
      {"stamped as it was read", wall, local},
      {"wall clock stepped back after the stamp", wall + 5 * kSecond, local},
      {"wall clock stepped forward after the stamp", wall - 3600 * kSecond, local - kMaxArrivalAge},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ArrivalFromStamp(local, wall, c.stamp), c.want) << c.what;
}

TEST_F(MuxTest, ACoalescingReaderTakesAllThatCameMeanwhileWithTheirArrivals) {
  start(false);
  Recorder r;
  mux_->Register(TypeHello, r.handler());
  mux_->OnReadEnd(r.readEnd());
  mux_->SetCoalesce(500 * kMillisecond);
  mux_->Run();
  // The first datagram after a quiet spell is handled as it comes.
  const int64_t t0 = time_.Now();
  send(message(TypeHello, 0));
  auto got = r.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LE(got[0].arrival, t0);
  time_.WaitForSleepers(1);  // the reader waits out its interval
  using Ends = std::vector<std::pair<size_t, int64_t>>;
  EXPECT_EQ(r.ends(), (Ends{{1, 500 * kMillisecond}}));

  // More than one batch of the reader's takes.
  constexpr uint8_t kQueued = 40;
  static_assert(kQueued > Mux::kBatch);
  for (uint8_t i = 1; i <= kQueued; i++)
    send(message(TypeHello, i));
  // The reader runs again half a second later, by both clocks; each
  // datagram still arrived when it was sent.
  wallShift_ += 500 * kMillisecond;
  time_.Advance(500 * kMillisecond);
  got = r.waitFor(kQueued + 1);
  ASSERT_EQ(got.size(), kQueued + 1u) << "one wake-up handles everything queued";
  for (uint8_t i = 1; i <= kQueued; i++) {
    EXPECT_EQ(got[i].gen, i);
    // Early by as long as the reader took to run after its stamp (real
    // time, which the fake clock does not see); never at the read.
    EXPECT_LE(got[i].arrival, t0);
    EXPECT_GT(got[i].arrival, t0 - 250 * kMillisecond);
  }
  time_.WaitForSleepers(1);  // and waits again
  // One end for the wake-up, after all of its reads of the socket.
  EXPECT_EQ(r.ends(), (Ends{{1, 500 * kMillisecond}, {kQueued + 1u, 500 * kMillisecond}}));
}

TEST_F(MuxTest, CloseWakesAReaderWaitingOutItsInterval) {
  start(false);
  Recorder r;
  mux_->Register(TypeHello, r.handler());
  mux_->SetCoalesce(3600 * kSecond);
  mux_->Run();
  send(message(TypeHello, 1));
  ASSERT_EQ(r.waitFor(1).size(), 1u);
  time_.WaitForSleepers(1);
  EXPECT_TRUE(mux_->Close().has_value());
  EXPECT_EQ(time_.Sleepers(), 0);
}

}  // namespace
}  // namespace velmora::stream
