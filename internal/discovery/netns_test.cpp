// Two real mDNS stacks, each in a network namespace of its own on one bridge:
// a master and a playback-only node must find each other with the right
// fields. Skipped where namespaces cannot be made (not root, no iproute2).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/discovery/discovery.h"
#include "internal/discovery/netns.h"

namespace velmora::discovery {
namespace {

using timebase::kSecond;

// Waits for a report of want, ignoring others, until stop: a bound against
// hanging, not a measure of speed.
std::optional<Peer> awaitPeer(Discovery& d, const id::ID& want, std::stop_token stop) {
  while (auto p = d.Peers().Pop(stop))
    if (p->ID == want) return p;
  return std::nullopt;
}

// The real stack, keeping a copy of every answer it delivers with the number
// of the query (from 1) that delivered it.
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
    const int query = ++queries_;
    AnswerQueue mine(answers.Capacity());
    std::jthread forward([&] {
      while (auto a = mine.Pop(std::stop_token())) {
        {
          std::lock_guard lk(mu_);
          seen_.push_back({query, *a});
        }
        answers.TryPush(std::move(*a));
      }
    });
    auto st = real_->Query(type, domain, timeoutNs, mine, stop);
    mine.Close();
    return st;
  }

  // The TXT records of the last answer that carried "id=" + want.
  std::vector<std::string> txtOf(const id::ID& want) {
    std::lock_guard lk(mu_);
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
      if (carries(it->answer, want)) return it->answer.TXT;
    return {};
  }

  // The number of the first query that delivered an answer carrying want;
  // 0 when none did.
  int firstQueryWith(const id::ID& want) {
    std::lock_guard lk(mu_);
    for (const auto& s : seen_)
      if (carries(s.answer, want)) return s.query;
    return 0;
  }

 private:
  struct Seen {
    int query;
    Answer answer;
  };
  static bool carries(const Answer& a, const id::ID& want) {
    return std::find(a.TXT.begin(), a.TXT.end(), "id=" + want.String()) != a.TXT.end();
  }

  std::unique_ptr<MDNS> real_;
  std::atomic<int> queries_{0};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A run that was killed (a time-out, a crash) never ran its destructors: the
// next run removes what it left, and nothing of a run still alive.
TEST(NetnsTest, CreateRemovesTheNamespacesOfARunThatDied) {
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string stale = "vmdc-" + std::to_string(dead) + "-0-hub";
  const std::string alive = "vmdc-" + std::to_string(getpid()) + "-999-hub";
  if (std::system(("ip netns add " + stale + " >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "cannot create network namespaces";
  ASSERT_EQ(std::system(("ip netns add " + alive + " >/dev/null 2>&1").c_str()), 0);
  struct Cleanup {
    std::vector<std::string> names;
    ~Cleanup() {
      for (const auto& n : names)
        (void)std::system(("ip netns del " + n + " >/dev/null 2>&1").c_str());
    }
  } cleanup{{stale, alive}};

  auto lan = NetnsLAN::Create("vmdc", 1);
  ASSERT_TRUE(lan.has_value()) << lan.error().Text();
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + stale));
  EXPECT_TRUE(std::filesystem::exists("/run/netns/" + alive)) << "a live run keeps its own";
  EXPECT_TRUE(std::filesystem::exists("/run/netns/" + (*lan)->Name(0)));
}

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

  // One bound for both waits, well inside the test's time-out: a run killed
  // by that time-out would leave its namespaces behind until the next run.
  timebase::Deadline bound(clock, 40 * kSecond);
  auto seenByMaster = awaitPeer(*nodes[0], player.ID, bound.Token());
  auto seenByPlayer = awaitPeer(*nodes[1], master.ID, bound.Token());
  ASSERT_TRUE(seenByMaster.has_value()) << "the master never reported the player";
  ASSERT_TRUE(seenByPlayer.has_value()) << "the player never reported the master";
  // Both start together, and each registers within about a second: the
  // first query of each, within one browse cycle, already finds the other.
  EXPECT_EQ(stacks[0]->firstQueryWith(player.ID), 1);
  EXPECT_EQ(stacks[1]->firstQueryWith(master.ID), 1);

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
