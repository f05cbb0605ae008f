// Discovery's tasks and reporting rules on a fake mDNS platform and a fake
// clock: no network, no real time.
#include "internal/discovery/discovery.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::discovery {
namespace {

using timebase::kSecond;

// Short of this ID gives the "-01234567" host suffix that the proxy test expects.
const id::ID kSelf = *id::Parse("0123456789abcdef0123456789abcdef");

// The IDs are distinct for n from 0 to 65535, which is held in the last two bytes; the 0xa0 first
// byte keeps every one apart from kSelf.
id::ID nthID(int n) {
  id::ID v;
  v.bytes[0] = 0xa0;
  v.bytes[14] = static_cast<uint8_t>(n >> 8);
  v.bytes[15] = static_cast<uint8_t>(n);
  return v;
}

// Collects every log line; the lock is needed because the register and browse tasks log from their
// own threads.
struct Lines {
  std::mutex mu;
  std::string text;
  logging::Logger logger() {
    return logging::Logger(logging::Level::Debug, [this](std::string_view l) {
      std::lock_guard lk(mu);
      text += l;
    });
  }
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
};

// An mDNS platform that records each registration, query and re-announce with the fake clock's
// time, and fails a set number of registers or queries on request.
class FakeMDNS final : public MDNS {
 public:
  struct Registration {
    Service svc;
    std::string host;
    std::vector<std::string> addrs;
    int64_t at;
  };
  struct Query {
    std::string type, domain;
    int64_t timeoutNs, at;
  };

  explicit FakeMDNS(timebase::FakeTime& time) : time_(time) {}

  // Shares the platform's mutex and shut flag, so after Shutdown every SetTXT fails, as Close
  // expects of a responder.
  class FakeResponder final : public Responder {
   public:
    explicit FakeResponder(FakeMDNS& m) : m_(m) {}
    errs::Status SetTXT(const std::vector<std::string>& txt) override {
      std::lock_guard lk(m_.mu_);
      if (m_.shut_) return errs::Fail(errs::Error("shut"));
      m_.reannounced_.push_back({txt, m_.time_.Now()});
      return {};
    }
    void Shutdown() override {
      std::lock_guard lk(m_.mu_);
      m_.shut_ = true;
    }

   private:
    FakeMDNS& m_;
  };

  errs::Result<std::unique_ptr<Responder>> Register(const Service& svc) override {
    return record({svc, "", {}, time_.Now()});
  }
  errs::Result<std::unique_ptr<Responder>> RegisterProxy(
      const Service& svc, const std::string& host, const std::vector<std::string>& addrs) override {
    return record({svc, host, addrs, time_.Now()});
  }

  // Each call takes the next scripted batch, if any, and pushes it. It then either fails at once
  // or waits on the fake clock until its time-out or stop and returns success, so a browse ends
  // without error unless a failure was asked for.
  errs::Status Query(const std::string& type, const std::string& domain, int64_t timeoutNs,
                     AnswerQueue& answers, std::stop_token stop) override {
    const int64_t start = time_.Now();
    std::vector<Answer> batch;
    bool fail;
    {
      std::lock_guard lk(mu_);
      queries_.push_back({type, domain, timeoutNs, start});
      if (!script_.empty()) {
        batch = std::move(script_.front());
        script_.pop_front();
      }
      // The count is decremented only while it is positive: failQueries(1) fails just the first
      // query.
      fail = failQueries_ > 0 && failQueries_--;
    }
    // The queue holds kAnswerQueueCapacity (16) answers, so the six-answer batch of the browse
    // test fits whatever the parser's pace.
    for (auto& a : batch)
      answers.TryPush(std::move(a));
    if (fail) return errs::Fail(errs::Error("mdns: browse: no socket"));
    time_.SleepUntil(start + timeoutNs, stop);
    return {};
  }

  // Called before Run in these tests, before any task reads the count.
  void failRegisters(int n) { failRegisters_ = n; }
  void failQueries(int n) { failQueries_ = n; }
  void script(std::vector<Answer> batch) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(batch));
  }
  std::vector<Registration> registrations() {
    std::lock_guard lk(mu_);
    return registrations_;
  }
  std::vector<struct Query> queries() {
    std::lock_guard lk(mu_);
    return queries_;
  }
  std::vector<std::pair<std::vector<std::string>, int64_t>> reannounced() {
    std::lock_guard lk(mu_);
    return reannounced_;
  }
  bool shut() {
    std::lock_guard lk(mu_);
    return shut_;
  }

 private:
  // Every attempt is recorded, failed ones included, so the registration count includes the
  // retries.
  errs::Result<std::unique_ptr<Responder>> record(Registration r) {
    std::lock_guard lk(mu_);
    registrations_.push_back(std::move(r));
    if (failRegisters_ > 0) {
      failRegisters_--;
      return errs::Fail(errs::Error("mdns: start: no interface"));
    }
    return std::make_unique<FakeResponder>(*this);
  }

  timebase::FakeTime& time_;
  std::mutex mu_;
  int failRegisters_ = 0;
  int failQueries_ = 0;
  std::deque<std::vector<Answer>> script_;
  std::vector<Registration> registrations_;
  std::vector<struct Query> queries_;
  std::vector<std::pair<std::vector<std::string>, int64_t>> reannounced_;
  bool shut_ = false;
};

class DiscoveryTest : public ::testing::Test {
 protected:
  // A master and playback node with every port set; its log, clock and platform are the fixture's
  // fakes.
  Config config() {
    Config c;
    c.ID = kSelf;
    c.Master = true;
    c.Playback = true;
    c.Name = "Den";
    c.Version = "v0.31.1";
    c.GossipPort = 7946;
    c.HTTPPort = 8080;
    c.StreamPort = 9090;
    c.SourcePort = 9200;
    c.ControlPort = 9300;
    c.Log = lines_.logger().With({"comp", "discovery"});
    c.Time = &time_;
    c.Platform = mdns_;
    return c;
  }

  // Moves the clock event by event to t while the register and browse tasks
  // run, leaving both asleep with deadlines ahead.
  void runTo(int64_t t) {
    // Stepping from deadline to deadline makes each task wake at its exact deadline, so the times
    // it records are exact sums of the delays. The 2 is the number of tasks Run starts.
    while (true) {
      time_.WaitForIdle(2);
      const int64_t next = time_.NextDeadline();
      if (next > t) break;
      time_.Set(next);
    }
    // Stops at t itself, not at the next deadline past it.
    time_.Set(t);
    time_.WaitForIdle(2);
  }

  // Does not block: returns only what is queued now.
  std::vector<Peer> drain(Discovery& d) {
    std::vector<Peer> out;
    while (auto p = d.Peers().TryPop())
      out.push_back(*p);
    return out;
  }

  Peer peer(int n, std::string name = "p") {
    Peer p;
    p.ID = nthID(n);
    p.Addr = "192.168.1.20";
    p.Master = true;
    p.Name = std::move(name);
    p.GossipPort = 7946;
    return p;
  }

  timebase::FakeTime time_;
  Lines lines_;
  std::shared_ptr<FakeMDNS> mdns_ = std::make_shared<FakeMDNS>(time_);
  // Declared after time_, so it is read once the clock exists; every test's times are offsets from
  // it.
  const int64_t t0_ = time_.Now();
};

// The registers fail at 0 s and 5 s and succeed at 10 s. The re-announces then fall at 40 s and 70
// s; the next one, at 100 s, is past 75 s.
TEST_F(DiscoveryTest, RegistersRetryingEvery5sThenReannouncesEvery30s) {
  mdns_->failRegisters(2);
  Discovery d(config());
  d.Run();
  runTo(t0_ + 75 * kSecond);

  auto regs = mdns_->registrations();
  ASSERT_EQ(regs.size(), 3u);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(regs[i].at, t0_ + i * 5 * kSecond) << i;
  const Service& svc = regs[2].svc;
  EXPECT_EQ(svc.Instance, kSelf.String());
  EXPECT_EQ(svc.Type, "_velmora._tcp");
  EXPECT_EQ(svc.Domain, "local.");
  // The advertised port is the HTTP port when one is set.
  EXPECT_EQ(svc.Port, 8080);
  EXPECT_EQ(svc.TXT.back(), "control=9300");
  EXPECT_TRUE(regs[2].host.empty()) << "without HostIP the registration is plain";

  auto again = mdns_->reannounced();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].second, t0_ + 40 * kSecond);
  EXPECT_EQ(again[1].second, t0_ + 70 * kSecond);
  EXPECT_EQ(again[0].first, svc.TXT);

  const std::string log = lines_.get();
  EXPECT_NE(
      log.find(
          "level=WARN msg=\"mDNS register failed, retrying\" comp=discovery err=\"mdns: start: no "
          "interface\""),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find("level=INFO msg=\"mDNS registered\" comp=discovery instance=" + kSelf.String()),
      std::string::npos)
      << log;

  d.Close();
  // Close shut the responder down.
  EXPECT_TRUE(mdns_->shut());
  EXPECT_EQ(mdns_->registrations().size(), 3u) << "registration is never repeated";
}

// With HTTPPort 0 and Master false, the advertised port falls back to the control port, and the
// stack host name ends in the first 8 hex digits of kSelf.
TEST_F(DiscoveryTest, ABoundHostAddressIsRegisteredByProxy) {
  Config c = config();
  c.HostIP = "10.1.2.3";
  c.Instance = "den";
  c.Master = false;
  c.HTTPPort = 0;
  Discovery d(std::move(c));
  d.Run();
  runTo(t0_ + kSecond);
  auto regs = mdns_->registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].svc.Instance, "den");
  EXPECT_EQ(regs[0].svc.Port, 9300) << "a playback-only node advertises its control port";
  EXPECT_TRUE(regs[0].host.ends_with("-01234567")) << regs[0].host;
  EXPECT_EQ(regs[0].addrs, std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(regs[0].svc.TXT[1], "role=playback");
}

// Query 1 fails at 0 s without waiting, and the pause puts query 2 at 5 s; that query runs to 13
// s. Query 3 starts at 18 s and ends at 26 s, and the next would start at 31 s, which is past 30
// s.
TEST_F(DiscoveryTest, BrowsesFor8sEvery13sAndRestartsAfterAnError) {
  mdns_->failQueries(1);
  Discovery d(config());
  d.Run();
  runTo(t0_ + 30 * kSecond);
  auto qs = mdns_->queries();
  ASSERT_EQ(qs.size(), 3u);
  EXPECT_EQ(qs[0].at, t0_) << "the failed query";
  EXPECT_EQ(qs[1].at, t0_ + 5 * kSecond) << "5 s after the failure";
  EXPECT_EQ(qs[2].at, t0_ + 18 * kSecond) << "8 s of query, 5 s of pause";
  for (const auto& q : qs) {
    EXPECT_EQ(q.type, "_velmora._tcp");
    EXPECT_EQ(q.domain, "local.");
    EXPECT_EQ(q.timeoutNs, 8 * kSecond);
  }
  const std::string log = lines_.get();
  EXPECT_NE(
      log.find(
          "level=WARN msg=\"mDNS browse error, restarting\" comp=discovery err=\"mdns: browse: no "
          "socket\""),
      std::string::npos)
      << log;
  // Only one browse error is logged, because the two timed-out queries count as success.
  EXPECT_EQ(log.find("browse error", log.find("browse error") + 1), std::string::npos)
      << "a query that times out is no error";
}

// Of the six answers, self is this node's own, ll has only a link-local address and bad has an
// unparsable id, so all three are dropped. The second attic repeats the first within 30 s and is
// not reported again, which leaves attic and porch.
TEST_F(DiscoveryTest, ABrowseReportsTheValidPeersOfItsAnswers) {
  const IPBytes lan{192, 168, 1, 30}, linkLocal{169, 254, 1, 1};
  const std::string other = "id=" + nthID(1).String();
  const std::vector<std::string> masterTXT{other,         "role=master", "ver=v2",
                                           "name=Attic",  "gossip=7946", "http=8080",
                                           "stream=9090", "source=9200"};
  mdns_->script({
      Answer{"self",
             {lan},
             {},
             {"id=" + kSelf.String(), "gossip=1", "http=2", "stream=3", "source=4"}},
      Answer{"ll", {linkLocal}, {}, masterTXT},
      Answer{"bad", {lan}, {}, {"id=nope"}},
      Answer{"attic", {lan}, {}, masterTXT},
      Answer{"porch",
             {lan},
             {},
             {"id=" + nthID(2).String(), "role=playback", "control=9301", "codecs=pcm"}},
      Answer{"attic", {lan}, {}, masterTXT},
  });
  Discovery d(config());
  // A stop that is already requested lets the fake query's wait end at once, so the browse runs
  // without Run and without moving the clock.
  std::stop_source stopped;
  stopped.request_stop();
  ASSERT_TRUE(d.realBrowse(stopped.get_token()).has_value()) << "ended by cancellation";
  auto got = drain(d);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, nthID(1));
  EXPECT_EQ(got[0].Name, "Attic");
  EXPECT_EQ(got[0].Addr, "192.168.1.30");
  EXPECT_EQ(got[0].AppVersion, "v2");
  EXPECT_EQ(got[1].ID, nthID(2));
  EXPECT_TRUE(got[1].PlaybackOnly());
  EXPECT_EQ(got[1].Caps.Codecs, std::vector<std::string>{"pcm"});
  const std::string log = lines_.get();
  EXPECT_NE(log.find("instance=ll reason=\"no usable address\""), std::string::npos) << log;
  EXPECT_NE(log.find("instance=self reason=\"own answer\""), std::string::npos) << log;
  EXPECT_NE(
      log.find(
          "level=DEBUG msg=\"mDNS answer dropped\" comp=discovery instance=bad reason=\"bad id\""),
      std::string::npos)
      << log;
}

// Each step sets the clock, offers one peer and checks whether exactly one report came out.
TEST_F(DiscoveryTest, AnUnchangedPeerIsReportedEvery30sAChangeAtOnce) {
  Discovery d(config());
  struct Step {
    int64_t atS;
    Peer p;
    bool reported;
  };
  Peer renamed = peer(1, "q");
  Peer upgraded = renamed;
  upgraded.AppVersion = "v2";
  Peer moved = upgraded;
  moved.Addr = "192.168.1.21";
  Peer ported = moved;
  ported.GossipPort = 7947;
  // At 0 s the peer is new; at 13 s and 29 s less than 30 s have passed, and at 30 s it is
  // reported again. The rename at 31 s is reported at once. The new version at 35 s is not a
  // change and travels only with the report at 61 s, 30 s after 31 s. A new address and a new
  // gossip port are each reported at once; 92 s is only 29 s after 63 s.
  const Step steps[] = {
      {0, peer(1), true},  {13, peer(1), false},  {29, peer(1), false},  {30, peer(1), true},
      {31, renamed, true}, {35, upgraded, false}, {60, upgraded, false}, {61, upgraded, true},
      {62, moved, true},   {63, ported, true},    {92, ported, false},
  };
  for (const auto& s : steps) {
    time_.Set(t0_ + s.atS * kSecond);
    d.maybeEmit(s.p);
    auto got = drain(d);
    ASSERT_EQ(got.size(), s.reported ? 1u : 0u) << "at " << s.atS << " s";
    if (s.reported) {
      EXPECT_EQ(got[0].Name, s.p.Name);
      EXPECT_EQ(got[0].Addr, s.p.Addr);
      EXPECT_EQ(got[0].AppVersion, s.p.AppVersion) << "the version travels with a report";
    }
  }
}

// The queue holds 64 reports. The 65th is dropped and counted, yet its entry still records the
// report as made at t0, so at 29 s it is withheld and at 30 s it is offered again.
TEST_F(DiscoveryTest, AFullQueueDropsWithAWarningAndReoffersAfter30s) {
  Discovery d(config());
  for (int i = 0; i < 64; i++)
    d.maybeEmit(peer(i));
  EXPECT_EQ(d.Peers().Size(), 64u);
  d.maybeEmit(peer(64));
  EXPECT_EQ(d.Drops(), 1u);
  EXPECT_NE(lines_.get().find("level=WARN msg=\"peers channel full, dropping event (will "
                              "re-offer)\" comp=discovery peer=" +
                              nthID(64).String() + " drops=1"),
            std::string::npos)
      << lines_.get();

  drain(d);
  time_.Advance(29 * kSecond);
  d.maybeEmit(peer(64));
  EXPECT_EQ(d.Peers().Size(), 0u) << "the dropped report counts as made until its 30 s pass";
  time_.Advance(1 * kSecond);
  d.maybeEmit(peer(64));
  auto got = drain(d);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, nthID(64));
}

// Adds kMaxSeen + 1 peers 1 ms apart; adding the last one finds the map full and forgets peer 0,
// heard at 1 ms.
TEST_F(DiscoveryTest, AFloodOfIDsForgetsThePeerHeardFromLongestAgo) {
  Discovery d(config());
  for (int i = 0; i <= static_cast<int>(kMaxSeen); i++) {
    time_.Advance(timebase::kMillisecond);
    d.maybeEmit(peer(i));
    drain(d);
  }
  // Peer kMaxSeen is still remembered and unchanged, so nothing is reported.
  d.maybeEmit(peer(static_cast<int>(kMaxSeen)));
  EXPECT_EQ(d.Peers().Size(), 0u) << "the newest is still remembered";
  // Peer 0 is new again and is reported; remembering it in turn forgets peer 1.
  d.maybeEmit(peer(0));
  EXPECT_EQ(d.Peers().Size(), 1u) << "the oldest was forgotten and is new again";
}

// A consumer blocked in Pop must wake with nothing once Close closes the queue. After that,
// maybeEmit neither reports nor counts, and a second Close does nothing.
TEST_F(DiscoveryTest, CloseEndsTheTasksAndClosesTheQueue) {
  Discovery d(config());
  d.Run();
  runTo(t0_ + 20 * kSecond);
  // A Pop with a token that never stops can end only by the queue closing.
  std::thread consumer([&] { EXPECT_FALSE(d.Peers().Pop(std::stop_token()).has_value()); });
  d.Close();
  consumer.join();
  EXPECT_TRUE(d.Peers().Closed());
  EXPECT_TRUE(mdns_->shut());
  d.maybeEmit(peer(1));
  EXPECT_EQ(d.Drops(), 0u) << "nothing is reported, nor counted, once closed";
  d.Close();
}

}  // namespace
}  // namespace velmora::discovery
