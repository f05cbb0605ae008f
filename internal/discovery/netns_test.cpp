// Two real mDNS stacks, each in a network namespace of its own on one bridge:
// a master and a playback-only node must find each other with the right
// fields. Skipped where namespaces cannot be made (not root, no iproute2).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/discovery/discovery.h"
#include "internal/discovery/netns.h"

namespace velmora::discovery {
namespace {

using timebase::kSecond;

// Waits for a report of want, ignoring others, for at most boundNs of real
// time: a bound against hanging, not a measure of speed.
std::optional<Peer> awaitPeer(Discovery& d, const id::ID& want, int64_t boundNs) {
  timebase::RealTime clock;
  timebase::Deadline bound(clock, boundNs);
  while (auto p = d.Peers().Pop(bound.Token()))
    if (p->ID == want) return p;
  return std::nullopt;
}

// The real stack, keeping a copy of every answer it delivers.
class Recording final : public MDNS {
 public:
  explicit Recording(std::unique_ptr<MDNS> real) : real_(std::move(real)) {}

  errs::Result<std::unique_ptr<Responder>> Register(const Service& svc) override {
    return real_->Register(svc);
  }
  errs::Result<std::unique_ptr<Responder>> RegisterProxy(
      const Service& svc, const std::string& host, const std::vector<std::string>& addrs) override {
    return real_->RegisterProxy(svc, host, addrs);
  }
  errs::Status Query(const std::string& type, const std::string& domain, int64_t timeoutNs,
                     AnswerQueue& answers, std::stop_token stop) override {
    queries_++;
    AnswerQueue mine(answers.Capacity());
    std::jthread forward([&] {
      while (auto a = mine.Pop(std::stop_token())) {
        {
          std::lock_guard lk(mu_);
          seen_.push_back(*a);
        }
        answers.TryPush(std::move(*a));
      }
    });
    auto st = real_->Query(type, domain, timeoutNs, mine, stop);
    mine.Close();
    return st;
  }

  int queries() const { return queries_; }

  // The TXT records of the last answer that carried "id=" + want.
  std::vector<std::string> txtOf(const id::ID& want) {
    std::lock_guard lk(mu_);
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
      for (const auto& r : it->TXT)
        if (r == "id=" + want.String()) return it->TXT;
    return {};
  }

 private:
  std::unique_ptr<MDNS> real_;
  std::atomic<int> queries_{0};
  std::mutex mu_;
  std::vector<Answer> seen_;
};

TEST(NetnsTest, AMasterAndAProxiedPlaybackOnlyNodeFindEachOther) {
  auto lan = NetnsLAN::Create("vmd", 2);
  if (!lan) GTEST_SKIP() << "cannot create network namespaces: " << lan.error().Text();

  const logging::Logger log =
      logging::Logger(logging::Level::Warn, logging::StderrWriter()).With({"comp", "discovery"});
  Config master;
  master.ID = id::New();
  master.Master = true;
  master.Name = "Den";
  master.Version = "v0.31.1";
  master.GossipPort = 7946;
  master.HTTPPort = 8080;
  master.StreamPort = 9090;
  master.SourcePort = 9200;
  master.Log = log;
  Config player;
  player.ID = id::New();
  player.Playback = true;
  player.Name = "Porch";
  player.Version = "v0.31.1";
  player.ControlPort = 9300;
  player.Caps = {{"opus", "pcm"}, 48000, false, 20, true, false};
  player.Log = log;
  // The player is bound to its address and so registered by proxy; the
  // master advertises the host's own addresses.
  player.HostIP = (*lan)->Addr(1);

  // Each node's stack opens its sockets from threads started inside its
  // namespace.
  timebase::RealTime clock;
  std::unique_ptr<Discovery> nodes[2];
  std::shared_ptr<Recording> stacks[2];
  Config* configs[2] = {&master, &player};
  for (int i = 0; i < 2; i++) {
    stacks[i] =
        std::make_shared<Recording>(NewAvahiMDNS({stackHostName(configs[i]->ID), &clock, log}));
    configs[i]->Platform = stacks[i];
    errs::Status entered;
    std::thread([&] {
      entered = (*lan)->Enter(i);
      if (!entered) return;
      nodes[i] = std::make_unique<Discovery>(*configs[i]);
      nodes[i]->Run();
    }).join();
    ASSERT_TRUE(entered.has_value()) << entered.error().Text();
  }

  // One browse cycle is 13 s; the bound leaves room for a loaded machine.
  auto seenByMaster = awaitPeer(*nodes[0], player.ID, 60 * kSecond);
  const int masterQueries = stacks[0]->queries();
  auto seenByPlayer = awaitPeer(*nodes[1], master.ID, 60 * kSecond);
  const int playerQueries = stacks[1]->queries();
  ASSERT_TRUE(seenByMaster.has_value()) << "the master never reported the player";
  ASSERT_TRUE(seenByPlayer.has_value()) << "the player never reported the master";
  // Both start together: the first query (or, on a slow machine, the one a
  // cycle later) already finds the other.
  EXPECT_LE(masterQueries, 2);
  EXPECT_LE(playerQueries, 2);

  EXPECT_TRUE(seenByMaster->PlaybackOnly());
  EXPECT_EQ(seenByMaster->Addr, (*lan)->Addr(1));
  EXPECT_EQ(seenByMaster->Name, "Porch");
  EXPECT_EQ(seenByMaster->ControlPort, 9300);
  EXPECT_EQ(seenByMaster->AppVersion, "v0.31.1");
  EXPECT_EQ(seenByMaster->Caps, player.Caps);

  EXPECT_TRUE(seenByPlayer->Master);
  EXPECT_FALSE(seenByPlayer->Playback);
  EXPECT_EQ(seenByPlayer->Addr, (*lan)->Addr(0));
  EXPECT_EQ(seenByPlayer->Name, "Den");
  EXPECT_EQ(seenByPlayer->GossipPort, 7946);
  EXPECT_EQ(seenByPlayer->HTTPPort, 8080);
  EXPECT_EQ(seenByPlayer->StreamPort, 9090);
  EXPECT_EQ(seenByPlayer->SourcePort, 9200);

  EXPECT_EQ(stacks[0]->txtOf(player.ID), buildTXT(selfPeer(player)))
      << "the records arrive as advertised, in order";
  EXPECT_EQ(stacks[1]->txtOf(master.ID), buildTXT(selfPeer(master)));

  for (auto& n : nodes) {
    n->Close();
    EXPECT_TRUE(n->Peers().Closed());
  }
}

}  // namespace
}  // namespace velmora::discovery
