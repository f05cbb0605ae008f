#include "internal/clock/clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <vector>

#include "internal/clock/payload.h"
#include "internal/stream/mux.h"

namespace velmora::clock {
namespace {

using timebase::kMicrosecond;
using timebase::kMillisecond;
using timebase::kSecond;

// Stands in for the mux: records what is sent and hands datagrams, with
// their arrival times, to the registered handlers on the test's own thread.
class FakeConn final : public stream::PacketConn {
 public:
  struct Sent {
    std::vector<uint8_t> bytes;
    netx::Endpoint to;
    Packet packet() const { return *decodePacket(bytes); }
  };

  void Register(uint8_t type, stream::Handler h) override {
    std::lock_guard lock(mu_);
    handlers_[type] = std::move(h);
  }
  errs::Result<size_t> WriteTo(std::span<const uint8_t> msg, const netx::Endpoint& to) override {
    std::lock_guard lock(mu_);
    sent_.push_back({std::vector<uint8_t>(msg.begin(), msg.end()), to});
    cv_.notify_all();
    if (failWrites_) return errs::Fail(errs::Error("write: network is unreachable"));
    return msg.size();
  }

  bool deliver(std::span<const uint8_t> msg, const netx::Endpoint& from, int64_t arrivalNs) {
    stream::Handler h;
    {
      std::lock_guard lock(mu_);
      h = handlers_[msg[1]];
    }
    if (!h) return false;
    h(msg, from, arrivalNs);
    return true;
  }
  std::vector<Sent> waitSent(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sent_.size() >= n; });
    return sent_;
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  bool has(uint8_t type) {
    std::lock_guard lock(mu_);
    return static_cast<bool>(handlers_[type]);
  }
  void failWrites() {
    std::lock_guard lock(mu_);
    failWrites_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<stream::Handler, 256> handlers_;
  std::vector<Sent> sent_;
  bool failWrites_ = false;
};

// Captures log lines; tests wait for the ones background threads write.
class LogCapture {
 public:
  logging::Logger logger() {
    return logging::Logger(logging::Level::Debug, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
      cv_.notify_all();
    });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int count(std::string_view needle) {
    std::string t = text();
    int n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1))
      n++;
    return n;
  }
  bool waitFor(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
  }
  // Re-checks done after every logged line.
  bool waitUntil(const std::function<bool()>& done,
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, done);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

const netx::Endpoint kMaster = netx::Endpoint::V4({10, 0, 0, 5}, 9090);
const netx::Endpoint kOther = netx::Endpoint::V4({10, 0, 0, 6}, 9090);

// A reply to probe p that makes a sample of exactly (offset, rtt) when it
// arrives at local time t4; rtt must not exceed the time since the probe.
std::array<uint8_t, kPacketLen> replyTo(const Packet& p, int64_t t4, int64_t offset, int64_t rtt) {
  const int64_t server = (t4 - p.T1) - rtt;  // t3 - t2
  Packet r = p;
  r.Type = stream::TypeClockReply;
  r.T2 = offset + (p.T1 + t4 - server) / 2;
  r.T3 = r.T2 + server;
  return encodePacket(r);
}

class ClockFollowerTest : public ::testing::Test {
 protected:
  ClockFollowerTest() : follower_(conn_, time_, log_.logger()) {}

  // Points at a master and runs its whole burst, answering each probe 40 ms
  // after it left (when the next one goes out) with the given offsets.
  void burst(const netx::Endpoint& master, uint32_t gen, const std::vector<int64_t>& offsets) {
    const size_t before = conn_.sent().size();
    follower_.SetMaster(master, gen);
    for (size_t i = 0; i < offsets.size(); i++) {
      auto sent = conn_.waitSent(before + i + 1);
      time_.Advance(Follower::kBurstGap);
      answer(sent[before + i].packet(), offsets[i], 100 * kMicrosecond);
    }
  }
  // Runs the ticker on, probe by probe, until the next round begins; sent
  // probes have gone out so far, in rounds of perRound (the first rounds
  // after a change of master have more).
  void nextRound(size_t sent, int perRound = Follower::kStartProbesPerRound) {
    const int64_t gap = Follower::kInterval / perRound;
    const uint64_t before = follower_.Stats().Probes;
    while ((follower_.Stats().Probes - before) % static_cast<uint64_t>(perRound) != 0 ||
           follower_.Stats().Probes == before) {
      time_.WaitForSleepers(1);
      time_.Advance(gap);
      conn_.waitSent(++sent);
    }
  }
  void answer(const Packet& p, int64_t offset, int64_t rtt) {
    auto r = replyTo(p, time_.Now(), offset, rtt);
    conn_.deliver(r, kMaster, time_.Now());
  }

  FakeConn conn_;
  timebase::FakeTime time_;
  LogCapture log_;
  Follower follower_;
};

TEST_F(ClockFollowerTest, ConversionsNeedFiveSamples) {
  follower_.Start();
  burst(kMaster, 1, {700, 500, 300, 900});
  EXPECT_FALSE(follower_.MasterToLocal(1'000'000).has_value());
  EXPECT_FALSE(follower_.LocalToMaster(1'000'000).has_value());
  EXPECT_FALSE(follower_.MasterNow().has_value());
  EXPECT_FALSE(follower_.ReadAt(1'000'000).has_value());
  auto s = follower_.Stats();
  EXPECT_TRUE(s.OK);  // an estimate exists, too young to use
  EXPECT_EQ(s.Samples, 4u);
  EXPECT_EQ(log_.count("clock sync acquired"), 0);

  auto sent = conn_.waitSent(5);
  time_.Advance(Follower::kBurstGap);
  answer(sent[4].packet(), 100, 100 * kMicrosecond);
  // Offsets 100 300 500 700 900: the median is 500.
  EXPECT_EQ(follower_.MasterToLocal(1'000'000), 1'000'000 - 500);
  EXPECT_EQ(follower_.LocalToMaster(1'000'000), 1'000'000 + 500);
  EXPECT_EQ(follower_.MasterNow(), time_.Now() + 500);
  ASSERT_TRUE(follower_.ReadAt(1'000'000).has_value());
  EXPECT_EQ(follower_.ReadAt(1'000'000)->masterNs, 1'000'000 + 500);
  EXPECT_EQ(follower_.ReadAt(1'000'000)->rate, 0);  // a burst gives no rate
  EXPECT_EQ(log_.count("msg=\"clock sync acquired\""), 1);
  EXPECT_NE(log_.text().find("msg=\"clock sync acquired\" comp=clock-follower gen=1 "
                             "master=10.0.0.5:9090 offsetNs=500 rttNs=100000 samples=5"),
            std::string::npos)
      << log_.text();

  // More replies do not log it again.
  sent = conn_.waitSent(6);
  time_.Advance(Follower::kBurstGap);
  answer(sent[5].packet(), 100, 100 * kMicrosecond);
  EXPECT_EQ(log_.count("clock sync acquired"), 1);
  s = follower_.Stats();
  EXPECT_EQ(s.Samples, 6u);
  EXPECT_EQ(s.Replies, 6u);
  EXPECT_EQ(s.Gen, 1u);
  EXPECT_EQ(s.Master, "10.0.0.5:9090");
  EXPECT_EQ(s.RTTNs, 100 * kMicrosecond);
}

TEST_F(ClockFollowerTest, BurstIsEightProbesFortyMillisecondsApart) {
  follower_.SetMaster(kMaster, 3);
  // The first probe is out before SetMaster returns.
  ASSERT_EQ(conn_.sent().size(), 1u);
  const int64_t start = time_.Now();
  for (size_t i = 1; i < 8; i++) {
    time_.WaitForSleepers(1);
    time_.Advance(Follower::kBurstGap);
    conn_.waitSent(i + 1);
  }
  auto sent = conn_.sent();
  for (size_t i = 0; i < sent.size(); i++) {
    SCOPED_TRACE(i);
    auto p = sent[i].packet();
    EXPECT_EQ(sent[i].to, kMaster);
    EXPECT_EQ(p.Type, stream::TypeClockProbe);
    EXPECT_EQ(p.Gen, 3u);
    EXPECT_EQ(p.Seq, i);
    EXPECT_EQ(p.T1, start + static_cast<int64_t>(i) * Follower::kBurstGap);
    EXPECT_EQ(p.T2, 0);
    EXPECT_EQ(p.T3, 0);
    EXPECT_EQ(sent[i].bytes.size(), kPacketLen);
  }
  EXPECT_EQ(follower_.Stats().Probes, 8u);
  EXPECT_NE(log_.text().find("msg=\"master clock set\" comp=clock-follower "
                             "endpoint=10.0.0.5:9090 gen=3"),
            std::string::npos)
      << log_.text();
}

TEST_F(ClockFollowerTest, RepliesThatChangeNothing) {
  follower_.Start();
  burst(kMaster, 1, {10, 10, 10, 10, 10, 10, 10});
  auto sent = conn_.waitSent(8);
  const Packet last = sent[7].packet();
  time_.Advance(Follower::kBurstGap);
  const auto before = follower_.Stats();

  Packet wrongGen = last;
  wrongGen.Gen = 2;
  Packet neverSent = last;
  neverSent.Seq = 99;
  Packet answered = sent[0].packet();  // its reply was already taken
  std::array<uint8_t, kPacketLen> shortOne = replyTo(last, time_.Now(), 10, 0);

  conn_.deliver(replyTo(wrongGen, time_.Now(), 10, 0), kMaster, time_.Now());
  conn_.deliver(replyTo(neverSent, time_.Now(), 10, 0), kMaster, time_.Now());
  conn_.deliver(replyTo(answered, time_.Now(), 10, 0), kMaster, time_.Now());
  conn_.deliver(std::span<const uint8_t>(shortOne.data(), 40), kMaster, time_.Now());
  auto after = follower_.Stats();
  EXPECT_EQ(after.Samples, before.Samples);
  EXPECT_EQ(after.Replies, before.Replies);

  // Garbage timestamps that overflow the arithmetic are no sample either.
  Packet huge = last;
  huge.Type = stream::TypeClockReply;
  huge.T2 = INT64_MAX;
  huge.T3 = INT64_MIN;
  conn_.deliver(encodePacket(huge), kMaster, time_.Now());
  EXPECT_EQ(follower_.Stats().Samples, before.Samples);

  // The real reply to the last probe still counts.
  answer(last, 10, 0);
  EXPECT_EQ(follower_.Stats().Samples, before.Samples + 1);
}

TEST_F(ClockFollowerTest, PendingProbesArePrunedAfterFiveSeconds) {
  follower_.Start();
  follower_.SetMaster(kMaster, 1);
  const Packet first = conn_.sent()[0].packet();
  for (size_t i = 1; i < 8; i++) {
    time_.Advance(Follower::kBurstGap);
    conn_.waitSent(i + 1);
  }
  // The periodic probe five seconds on forgets the first probe.
  time_.Advance(6 * kSecond);
  auto sent = conn_.waitSent(9);
  EXPECT_GE(sent.back().packet().T1, first.T1 + 5 * kSecond);
  answer(first, 0, 0);
  EXPECT_EQ(follower_.Stats().Samples, 0u);
  answer(sent.back().packet(), 0, 0);
  // The reply goes into the ring when its round is over.
  nextRound(sent.size());
  EXPECT_EQ(follower_.Stats().Samples, 1u);
}

// A round of probes each interval, whose replies go into the ring as one
// sample once the round is over; a reply to a round already over is too late
// for it. The rounds that first fill the ring after a change of master have
// more probes than the ones after.
TEST_F(ClockFollowerTest, PeriodicProbesGoOutInRoundsAndTheQuickestIsKept) {
  follower_.Start();
  burst(kMaster, 1, {50, 50, 50, 50, 50, 50});
  time_.Advance(Follower::kBurstGap);  // the burst's last probe
  conn_.waitSent(8);
  ASSERT_EQ(follower_.Stats().Samples, 6u);
  time_.WaitForSleepers(1);
  time_.Advance(Follower::kInterval - 7 * Follower::kBurstGap);
  // Runs one round, answering each probe 1 ms after it left; its probes.
  auto round = [&](int perRound, size_t sentBefore) {
    const int64_t gap = Follower::kInterval / perRound;
    const int64_t rtts[] = {90, 40, 80, 60};
    std::vector<Packet> probes;
    for (int i = 0; i < perRound; i++) {
      auto sent = conn_.waitSent(sentBefore + 1 + static_cast<size_t>(i));
      probes.push_back(sent.back().packet());
      if (i > 0) {
        EXPECT_EQ(probes[i].T1 - probes[i - 1].T1, gap);
      }
      time_.Advance(kMillisecond);
      answer(probes.back(), 50, rtts[i % 4] * kMicrosecond);
      time_.WaitForSleepers(1);
      time_.Advance(gap - kMillisecond);
    }
    conn_.waitSent(sentBefore + static_cast<size_t>(perRound) + 1);  // the next round's first
    return probes;
  };
  auto first = round(Follower::kStartProbesPerRound, 8);
  auto s = follower_.Stats();
  EXPECT_EQ(s.Samples, 7u);
  EXPECT_EQ(s.RTTNs, 40 * kMicrosecond);
  EXPECT_EQ(s.Replies, 6u + Follower::kStartProbesPerRound);
  // A late reply to the round that is over changes nothing in the ring.
  answer(first[0], 50, 30 * kMicrosecond);
  EXPECT_EQ(follower_.Stats().Samples, 7u);
  EXPECT_EQ(follower_.Stats().RTTNs, 40 * kMicrosecond);

  size_t sent = 8 + Follower::kStartProbesPerRound;
  for (uint64_t r = 1; r < Follower::kStartRounds; r++) {
    round(Follower::kStartProbesPerRound, sent);
    sent += Follower::kStartProbesPerRound;
  }
  round(Follower::kProbesPerRound, sent);
  EXPECT_EQ(follower_.Stats().Samples, estimator::kRing);
}

// The follower on its own schedule against a master whose clock runs
// 100 ppm fast, over a path of 100-450 us each way: from ten seconds after
// the change of master on, the conversions stay close to the truth. Many
// masters in turn (each one starts a fresh estimate), so that one lucky path
// decides nothing.
TEST_F(ClockFollowerTest, ConversionsFollowAMasterThatDrifts) {
  constexpr double kDrift = 100e-6;
  constexpr int64_t kRun = 60 * kSecond, kFrom = 10 * kSecond;
  constexpr int64_t kReplyAfter = kMillisecond;  // longer than any round trip below
  follower_.Start();
  double sumSq = 0;
  int n = 0;
  for (uint8_t m = 1; m <= 16; m++) {
    std::mt19937_64 rng(m);
    auto leg = [&] { return 100 * kMicrosecond + static_cast<int64_t>(rng() % 350'000); };
    // The ticker's probes fall on whole milliseconds: a nanosecond off, no
    // probe of the burst ever falls due together with one of a round.
    time_.Advance(7 * kMillisecond + 1);
    const int64_t t0 = time_.Now();
    auto truth = [&](int64_t local) {
      return 3 * kSecond + std::llround(kDrift * static_cast<double>(local - t0));
    };
    size_t seen = conn_.sent().size();
    follower_.SetMaster(netx::Endpoint::V4({10, 0, 1, m}, 9090), 1);
    std::vector<Packet> inFlight{conn_.sent()[seen++].packet()};
    int burstLeft = Follower::kBurstProbes - 1, threads = 2;
    while (time_.Now() < t0 + kRun) {
      time_.WaitForSleepers(threads);
      const int64_t probeDue = time_.NextDeadline();
      const int64_t replyDue = inFlight.empty() ? INT64_MAX : inFlight.front().T1 + kReplyAfter;
      if (probeDue < replyDue) {
        time_.Set(probeDue);
        inFlight.push_back(conn_.waitSent(++seen).back().packet());
        const int64_t sinceSet = inFlight.back().T1 - t0;
        if (burstLeft > 0 && sinceSet % Follower::kBurstGap == 0 && --burstLeft == 0) {
          threads = 1;  // the burst's thread ends after its last probe
        }
        continue;
      }
      time_.Set(replyDue);
      const Packet p = inFlight.front();
      inFlight.erase(inFlight.begin());
      const int64_t fwd = leg(), back = leg();
      answer(p, truth(p.T1 + kReplyAfter / 2) + (fwd - back) / 2, fwd + back);
      if (time_.Now() - t0 >= kFrom) {
        const int64_t now = time_.Now();
        const double err = static_cast<double>(*follower_.LocalToMaster(now) - now - truth(now));
        sumSq += err * err;
        n++;
      }
    }
  }
  ASSERT_GT(n, 0);
  EXPECT_LT(std::sqrt(sumSq / n), 12.5 * kMicrosecond);
}

TEST_F(ClockFollowerTest, NewGenKeepsTheSamplesNewMasterDropsThem) {
  follower_.Start();
  burst(kMaster, 1, {50, 50, 50, 50, 50, 50});
  conn_.waitSent(7);  // the burst's next probe went out with the last step
  ASSERT_TRUE(follower_.MasterToLocal(0).has_value());
  const uint64_t probes = follower_.Stats().Probes;

  follower_.SetMaster(kMaster, 1);  // unchanged: nothing at all
  follower_.SetMaster(kMaster, 2);
  auto s = follower_.Stats();
  EXPECT_EQ(s.Samples, 6u);
  EXPECT_EQ(s.Gen, 2u);
  EXPECT_EQ(s.Probes, probes) << "a gen change alone starts no burst";
  EXPECT_EQ(follower_.MasterToLocal(1000), 1000 - 50);
  EXPECT_EQ(log_.count("msg=\"master clock gen bumped (offset kept)\" comp=clock-follower "
                       "endpoint=10.0.0.5:9090 gen=2"),
            1)
      << log_.text();
  // The probes of the old generation were forgotten with it.
  answer(conn_.sent().back().packet(), 50, 0);
  EXPECT_EQ(follower_.Stats().Samples, 6u);

  follower_.SetMaster(kOther, 2);
  s = follower_.Stats();
  EXPECT_EQ(s.Samples, 0u);
  EXPECT_FALSE(s.OK);
  EXPECT_FALSE(follower_.MasterToLocal(0).has_value());
  EXPECT_EQ(s.Probes, probes + 1);
  EXPECT_EQ(conn_.sent().back().to, kOther);
  EXPECT_EQ(log_.count("msg=\"master clock re-pointed\" comp=clock-follower "
                       "from=10.0.0.5:9090 to=10.0.0.6:9090 gen=2"),
            1)
      << log_.text();

  // Sync is logged again for the new master.
  auto sent = conn_.sent();
  const size_t base = sent.size() - 1;
  for (size_t i = 0; i < 5; i++) {
    time_.Advance(Follower::kBurstGap);
    sent = conn_.waitSent(base + i + 2);
    answer(sent[base + i].packet(), 70, 100);
  }
  EXPECT_EQ(follower_.MasterToLocal(1000), 1000 - 70);
  EXPECT_EQ(log_.count("clock sync acquired"), 2);
}

TEST_F(ClockFollowerTest, UnspecifiedMasterAddressMeansLoopback) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0.0.0.0:9090", "127.0.0.1:9090"},
      {"[::]:9091", "[::1]:9091"},
      {"192.168.1.4:9092", "192.168.1.4:9092"},
  };
  uint32_t gen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    follower_.SetMaster(*netx::Endpoint::Parse(c.in), ++gen);
    EXPECT_EQ(conn_.sent().back().to.String(), c.want);
    EXPECT_EQ(follower_.Stats().Master, c.want);
  }
}

TEST_F(ClockFollowerTest, PeriodicProbeAndStatsLine) {
  follower_.Start();
  follower_.Start();  // once only
  time_.Advance(5 * kSecond);
  ASSERT_TRUE(
      log_.waitFor("msg=stats comp=clock-follower synced=false offsetUs=0 rttUs=0 "
                   "samples=0 gen=0 probes=0 replies=0"))
      << log_.text();
  EXPECT_TRUE(conn_.sent().empty()) << "no probes before a master is set";
  follower_.SetMaster(kMaster, 4);
  // Run the burst out, then one period.
  for (size_t i = 1; i < 8; i++) {
    time_.Advance(Follower::kBurstGap);
    conn_.waitSent(i + 1);
  }
  // The stats line comes with each round's first probe; the ticker's
  // rounds run from when it woke, not from the burst.
  bool logged = false;
  for (int i = 0; i < Follower::kProbesPerRound && !logged; i++) {
    time_.WaitForSleepers(1);
    const size_t sent = conn_.sent().size();
    time_.Advance(Follower::kInterval / Follower::kProbesPerRound);
    conn_.waitSent(sent + 1);
    time_.WaitForSleepers(1);  // the ticker is done with this probe
    logged = log_.text().find("samples=0 gen=4 probes=" + std::to_string(follower_.Stats().Probes) +
                              " replies=0") != std::string::npos;
  }
  EXPECT_TRUE(logged) << log_.text();
  EXPECT_EQ(conn_.sent().back().packet().Seq + 1, follower_.Stats().Probes);
}

// A reply counts from when it reached the host, however late the reader
// hands it over (here as the next probe goes out, 40 ms on).
TEST_F(ClockFollowerTest, SamplesGoByArrivalNotByWhenTheReaderRuns) {
  follower_.Start();
  follower_.SetMaster(kMaster, 1);
  for (size_t i = 0; i < Follower::kMinSamples; i++) {
    const Packet p = conn_.waitSent(i + 1)[i].packet();
    time_.Advance(Follower::kBurstGap);
    const int64_t arrival = p.T1 + 300 * kMicrosecond;
    ASSERT_TRUE(
        conn_.deliver(replyTo(p, arrival, 2 * kMillisecond, 300 * kMicrosecond), kMaster, arrival));
  }
  auto s = follower_.Stats();
  ASSERT_TRUE(s.OK);
  EXPECT_EQ(s.RTTNs, 300 * kMicrosecond);
  EXPECT_EQ(s.OffsetNs, 2 * kMillisecond);
  EXPECT_TRUE(follower_.MasterToLocal(0).has_value());
}

TEST_F(ClockFollowerTest, SendErrorsAreLoggedAndIgnored) {
  conn_.failWrites();
  follower_.SetMaster(kMaster, 1);
  EXPECT_EQ(follower_.Stats().Probes, 1u);
  EXPECT_NE(log_.text().find("msg=\"clock probe write failed\" comp=clock-follower "
                             "err=\"write: network is unreachable\" to=10.0.0.5:9090"),
            std::string::npos)
      << log_.text();
}

TEST_F(ClockFollowerTest, CloseStopsEverythingOnce) {
  follower_.Start();
  ASSERT_TRUE(conn_.has(stream::TypeClockReply));
  follower_.SetMaster(kMaster, 1);
  time_.WaitForSleepers(2);  // the ticker and the burst are waiting
  EXPECT_TRUE(follower_.Close().has_value());
  EXPECT_TRUE(follower_.Close().has_value());
  EXPECT_EQ(time_.Sleepers(), 0);
  EXPECT_FALSE(conn_.has(stream::TypeClockReply));
  const size_t sent = conn_.sent().size();
  follower_.SetMaster(kOther, 1);
  EXPECT_EQ(conn_.sent().size(), sent) << "a closed follower probes nothing";
}

// A clock that moves on by one microsecond at every reading, to show in
// which order a component reads it.
class SteppingTime final : public timebase::TimeSource {
 public:
  int64_t Now() override { return next_ += kMicrosecond; }
  bool SleepUntil(int64_t, std::stop_token) override { return false; }
  std::unique_ptr<timebase::Timer> AfterFunc(int64_t, std::function<void()>) override {
    return nullptr;
  }

 private:
  std::atomic<int64_t> next_{1'000 * kSecond};
};

TEST(ClockServerTest, AnswersProbesWithItsOwnTimes) {
  FakeConn conn;
  SteppingTime time;
  LogCapture log;
  Server server(conn, time, log.logger());
  server.Start();
  const auto from = netx::Endpoint::V4({10, 1, 1, 1}, 40000);
  Packet probe{stream::TypeClockProbe, 7, 42, 123456789, 0, 0};
  const int64_t arrival = 999 * kSecond;  // long before the handler runs
  ASSERT_TRUE(conn.deliver(encodePacket(probe), from, arrival));

  auto sent = conn.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, from);
  ASSERT_EQ(sent[0].bytes.size(), kPacketLen);
  auto r = sent[0].packet();
  EXPECT_EQ(r.Type, stream::TypeClockReply);
  EXPECT_EQ(r.Gen, 7u);
  EXPECT_EQ(r.Seq, 42u);
  EXPECT_EQ(r.T1, 123456789);
  // t2 is the probe's arrival; t3 the clock's one reading, for the reply.
  EXPECT_EQ(r.T2, arrival);
  EXPECT_EQ(r.T3, 1'000 * kSecond + kMicrosecond);
}

TEST(ClockServerTest, DropsMalformedRequests) {
  FakeConn conn;
  timebase::FakeTime time;
  LogCapture log;
  Server server(conn, time, log.logger());
  server.Start();
  auto good = encodePacket(Packet{stream::TypeClockProbe, 1, 1, 1, 0, 0});
  auto len23 = good;
  len23[23] = 23;
  conn.deliver(std::span<const uint8_t>(good.data(), 40), netx::Endpoint::V4({10, 1, 1, 1}, 5),
               time.Now());
  conn.deliver(len23, netx::Endpoint::V4({10, 1, 1, 1}, 6), time.Now());
  EXPECT_TRUE(conn.sent().empty());
  EXPECT_EQ(log.count("msg=\"dropping malformed clock request\" comp=clock-server "
                      "err=\"wire: buffer shorter than header\" from=10.1.1.1:"),
            2)
      << log.text();

  conn.failWrites();
  conn.deliver(good, netx::Endpoint::V4({10, 1, 1, 1}, 7), time.Now());
  EXPECT_EQ(log.count("msg=\"clock reply write failed\" comp=clock-server "
                      "err=\"write: network is unreachable\" to=10.1.1.1:7"),
            1)
      << log.text();
}

netx::Socket loopbackUDP() {
  netx::Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

// The real clock and two real sockets. On one machine the true offset is 0.
class ClockLoopbackTest : public ::testing::Test {
 protected:
  ClockLoopbackTest()
      : masterMux_(loopbackUDP(), time_, log_.logger()),
        playerMux_(loopbackUDP(), time_, log_.logger()),
        server_(masterMux_, time_, log_.logger()) {
    server_.Start();
    masterMux_.Run();
    playerMux_.Run();
  }
  ~ClockLoopbackTest() override {
    EXPECT_TRUE(playerMux_.Close().has_value());
    EXPECT_TRUE(masterMux_.Close().has_value());
  }
  netx::Endpoint master() {
    return netx::Endpoint::V4({0, 0, 0, 0}, static_cast<uint16_t>(masterMux_.LocalPort()));
  }

  timebase::RealTime time_;
  LogCapture log_;
  stream::Mux masterMux_;
  stream::Mux playerMux_;
  Server server_;
};

TEST_F(ClockLoopbackTest, TheBurstAloneMakesConversionsUsable) {
  // A period of an hour: every sample comes from the burst.
  Follower follower(playerMux_, time_, log_.logger(), 3600 * kSecond);
  follower.Start();
  follower.SetMaster(master(), 1);
  ASSERT_TRUE(log_.waitFor("clock sync acquired")) << log_.text();
  auto s = follower.Stats();
  EXPECT_LE(s.Probes, 8u);
  EXPECT_GE(s.Samples, 5u);
  auto local = follower.MasterToLocal(5 * kSecond);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, 5 * kSecond - follower.Stats().OffsetNs);
  // Each sample's offset is half the difference of its two legs.
  EXPECT_LE(std::abs(follower.Stats().OffsetNs), 10 * kMillisecond);
  auto m = follower.MasterNow();
  ASSERT_TRUE(m.has_value());
  EXPECT_LT(std::abs(*m - time_.Now()), 10 * kMillisecond);
}

// The player's reader wakes once a second: after the burst's first reply,
// the others wait in the socket for most of a second. Their samples must
// still be as good as the first one's.
TEST_F(ClockLoopbackTest, AReaderThatReadsLateDoesNotBiasTheSamples) {
  playerMux_.SetCoalesce(kSecond);
  Follower follower(playerMux_, time_, log_.logger(), 3600 * kSecond);
  follower.Start();
  follower.SetMaster(master(), 1);
  ASSERT_TRUE(log_.waitFor("clock sync acquired")) << log_.text();
  auto s = follower.Stats();
  EXPECT_GE(s.Samples, Follower::kMinSamples);
  EXPECT_LT(s.RTTNs, 10 * kMillisecond);
  EXPECT_LE(std::abs(s.OffsetNs), 10 * kMillisecond);
}

TEST_F(ClockLoopbackTest, EstimateStaysNearTheTrueOffset) {
  Follower follower(playerMux_, time_, log_.logger(), 20 * kMillisecond);
  follower.Start();
  follower.SetMaster(master(), 1);
  // Wait until the ring has been filled and has turned over.
  ASSERT_TRUE(log_.waitUntil([&] {
    return follower.Stats().Replies >= 8 + Follower::kStartProbesPerRound * Follower::kStartRounds +
                                           Follower::kProbesPerRound * 2;
  })) << log_.text();
  auto s = follower.Stats();
  EXPECT_EQ(s.Samples, estimator::kRing);
  // Both ends share one clock, so the true offset is 0 and a sample is off
  // by at most half its round trip. On a busy machine (or under a sanitizer)
  // even the quickest round trips reach a few hundred microseconds; how close
  // the estimate gets on an idle loopback is measured by bench/clock_sim.
  EXPECT_LT(std::abs(s.OffsetNs), std::max(kMillisecond, s.RTTNs)) << "best rtt " << s.RTTNs;
}

}  // namespace
}  // namespace velmora::clock
