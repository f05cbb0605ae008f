// Protocol behaviour on the simulated network: deterministic, on a fake
// clock that only the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/gossip/sim_cluster.h"

namespace velmora::gossip {
namespace {

using timebase::kMillisecond;
using timebase::kSecond;

SimNetwork::Options lan(double loss = 0) {
  return {.LatencyNs = 1 * kMillisecond, .JitterNs = 2 * kMillisecond, .Loss = loss, .Seed = 7};
}

bool everyoneSaw(SimCluster& c, int about, NodeState want, const std::set<int>& except) {
  for (size_t i = 0; i < c.members.size(); i++) {
    if (static_cast<int>(i) == about || except.contains(static_cast<int>(i))) continue;
    auto s = c.StateAt(static_cast<int>(i), about);
    if (!s || *s != want) return false;
  }
  return true;
}

int leaveEventsAbout(SimCluster& c, const std::string& name) {
  int n = 0;
  for (auto& m : c.members) {
    for (auto& e : m->events)
      n += e.kind == SimMember::Event::Leave && e.node.Name == name;
  }
  return n;
}

class Converged : public ::testing::Test {
 protected:
  void SetUp() override {
    c = std::make_unique<SimCluster>(10, lan(), 1);
    c->JoinAllThroughFirst();
    ASSERT_TRUE(c->RunUntil([&] { return c->Agree(); }, 20 * kSecond));
  }
  std::unique_ptr<SimCluster> c;
};

TEST(SimGossip, TenMembersConvergeThroughOneSeed) {
  SimCluster c(10, lan(0.05), 3);
  const std::vector<std::string> seed = {c.members[0]->ep.String()};
  for (size_t i = 1; i < c.members.size(); i++) {
    auto r = c.members[i]->layer->Join(seed);
    EXPECT_EQ(r.Joined, 1);
    EXPECT_TRUE(r.Err);
  }
  // Member 1 joined when the seed knew nobody else: only gossip tells it
  // about the later ones.
  EXPECT_TRUE(c.RunUntil([&] { return c.Agree(); }, 10 * kSecond));
  for (auto& m : c.members) {
    EXPECT_EQ(m->layer->NumMembers(), 10) << m->name;
    int joins = 0;
    for (auto& e : m->events)
      joins += e.kind == SimMember::Event::Join;
    EXPECT_EQ(joins, 10) << m->name << " is told of each member once, itself included";
  }
}

TEST(SimGossip, JoinFailsWhenNoSeedAnswers) {
  SimCluster c(2, lan(), 1);
  c.net.SetDown(c.members[0]->ep, true);
  const std::vector<std::string> seeds = {c.members[0]->ep.String(), "not an address"};
  auto r = c.members[1]->layer->Join(seeds);
  EXPECT_EQ(r.Joined, 0);
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(c.members[1]->layer->Join({}).Err) << "no addresses is no failure";
}

TEST_F(Converged, SilentMemberIsSuspectedThenDeclaredDeadByAll) {
  const int victim = 4;
  c->net.SetDown(c->members[victim]->ep, true);
  const int64_t downAt = c->time.Now();
  bool suspected = false;
  // The longest suspicion is 6 × 4 × log10(10) probe intervals; a probe
  // round adds at most a few seconds before the first suspicion.
  ASSERT_TRUE(c->RunUntil(
      [&] {
        for (int i = 0; i < 10; i++)
          suspected |= i != victim && c->StateAt(i, victim) == NodeState::Suspect;
        return everyoneSaw(*c, victim, NodeState::Dead, {});
      },
      30 * kSecond, 50 * kMillisecond));
  EXPECT_TRUE(suspected) << "suspected before being declared dead";
  EXPECT_GE(c->time.Now() - downAt, 4 * kSecond) << "not before the shortest suspicion";
  EXPECT_TRUE(c->Agree({victim}));
  EXPECT_EQ(leaveEventsAbout(*c, c->members[victim]->name), 9);

  // Back on the network within the dead are still gossiped to, it learns of
  // its death, refutes with a higher incarnation and is alive again.
  const uint32_t before = c->members[victim]->layer->LocalNode().Incarnation;
  c->net.SetDown(c->members[victim]->ep, false);
  ASSERT_TRUE(c->RunUntil([&] { return c->Agree(); }, 30 * kSecond));
  for (int i = 0; i < 10; i++) {
    if (i == victim) continue;
    auto n = c->members[i]->layer->Find(c->members[victim]->name);
    ASSERT_TRUE(n);
    EXPECT_GT(n->Incarnation, before);
  }
}

TEST_F(Converged, SlowMemberRefutesAndStaysAlive) {
  const int slow = 3;
  // Every round trip to it takes 1.2 s: longer than the probe time-out and
  // even than a whole probe interval, so probes of it fail.
  c->net.SetExtraDelay(c->members[slow]->ep, 600 * kMillisecond);
  c->Run(60 * kSecond);
  const auto& l = c->members[slow]->layer;
  EXPECT_GT(l->GetStats().Refutations, 0u) << "it was suspected and refuted";
  EXPECT_GT(l->GetStats().Health, 0) << "its own probes failing raised its local health score";
  for (auto& m : c->members)
    EXPECT_EQ(m->layer->GetStats().DeathsDeclared, 0u) << m->name;
  for (auto& m : c->members)
    EXPECT_EQ(leaveEventsAbout(*c, m->name), 0) << m->name;
  EXPECT_TRUE(c->Agree());
}

TEST(SimGossip, PartitionHeals) {
  SimCluster c(10, lan(), 5, [](Config& cfg) { cfg.PushPullIntervalNs = 5 * kSecond; });
  c.JoinAllThroughFirst();
  ASSERT_TRUE(c.RunUntil([&] { return c.Agree(); }, 20 * kSecond));
  for (int i = 5; i < 10; i++)
    c.net.SetGroup(c.members[i]->ep, 1);
  ASSERT_TRUE(c.RunUntil(
      [&] {
        return c.Agree({5, 6, 7, 8, 9}) && c.Agree({0, 1, 2, 3, 4});
      },
      40 * kSecond));
  EXPECT_EQ(c.members[0]->layer->NumMembers(), 5);
  c.net.Heal();
  EXPECT_TRUE(c.RunUntil([&] { return c.Agree(); }, 25 * kSecond));
}

TEST_F(Converged, LeaveIsSeenAsLeftNotFailed) {
  const int leaver = 7;
  auto& l = c->members[leaver]->layer;
  errs::Status st;
  std::thread t([&] { st = l->Leave(5 * kSecond); });
  // The goodbye spreads as this thread moves the clock: from the moment it
  // is queued until every transmission is spent, which is what Leave waits
  // for; the clock's course does not depend on when the other thread runs.
  while (l->LocalNode().State != NodeState::Left)
    std::this_thread::yield();
  ASSERT_TRUE(c->RunUntil(
      [&] {
        return l->GetStats().QueuedBroadcasts == 0 && everyoneSaw(*c, leaver, NodeState::Left, {});
      },
      5 * kSecond));
  t.join();
  ASSERT_TRUE(st) << st.error().Text();
  l->Shutdown();
  c->Run(40 * kSecond);  // long enough for any suspicion to have run out
  for (auto& m : c->members) {
    for (auto& e : m->events) {
      if (e.kind == SimMember::Event::Leave) {
        EXPECT_EQ(e.node.State, NodeState::Left);
      }
    }
  }
  EXPECT_EQ(leaveEventsAbout(*c, c->members[leaver]->name), 9);
  EXPECT_TRUE(c->Agree({leaver}));
}

TEST_F(Converged, BroadcastReachesEveryoneWithItsTransmitLimit) {
  std::vector<Stats> before;
  for (auto& m : c->members)
    before.push_back(m->layer->GetStats());
  c->members[0]->queue.QueueBroadcast(KeyedBroadcast("k", {'h', 'i'}));
  c->Run(5 * kSecond);
  const uint64_t limit = static_cast<uint64_t>(RetransmitLimit(4, 10));
  ASSERT_EQ(limit, 8u);
  int repaired = 0;
  for (size_t i = 0; i < c->members.size(); i++) {
    auto& m = c->members[i];
    auto s = m->layer->GetStats();
    // A member that got the message by repair, asking after a digest, does
    // not relay it; every other holder sends it exactly its limit.
    const bool byRepair = s.UserRepaired > before[i].UserRepaired;
    repaired += byRepair;
    EXPECT_EQ(s.UserSent - before[i].UserSent, byRepair ? 0 : limit) << m->name;
    EXPECT_EQ(s.UserDelivered - before[i].UserDelivered, i == 0 ? 0u : 1u) << m->name;
    if (i == 0) {
      EXPECT_TRUE(m->received.empty()) << "the sender is not told its own message";
      EXPECT_EQ(m->queue.NumQueued(), 0u);
    } else {
      ASSERT_EQ(m->received.size(), 1u) << m->name;
      EXPECT_EQ(m->received[0], (std::vector<uint8_t>{'h', 'i'}));
    }
  }
  EXPECT_LE(repaired, 2) << "repair mends the rare miss; the epidemic does the work";
}

TEST_F(Converged, MemberMissedByEverySenderIsRepairedFromADigest) {
  // Member 9 is cut off while the message spreads, so no transmission
  // reaches it; once back, the digests of the next rounds tell it what it
  // lacks.
  c->net.SetGroup(c->members[9]->ep, 1);
  c->members[0]->queue.QueueBroadcast(KeyedBroadcast("k", {'r'}));
  c->Run(700 * kMillisecond);
  ASSERT_TRUE(c->members[9]->received.empty());
  ASSERT_EQ(c->members[0]->queue.NumQueued(), 0u) << "every transmission is spent";
  c->net.Heal();
  c->Run(1 * kSecond);
  ASSERT_EQ(c->members[9]->received.size(), 1u);
  EXPECT_EQ(c->members[9]->received[0], (std::vector<uint8_t>{'r'}));
  EXPECT_EQ(c->members[9]->layer->GetStats().UserRepaired, 1u);
  c->Run(3 * kSecond);
  EXPECT_EQ(c->members[9]->received.size(), 1u) << "delivered once";
}

TEST_F(Converged, ADatagramFullOfWantsGetsOnlyAFewRepairs) {
  std::vector<std::vector<uint8_t>> payloads;
  for (uint8_t i = 0; i < 3; i++) {
    payloads.push_back({'p', i});
    c->members[0]->queue.QueueBroadcast(KeyedBroadcast(std::string(1, 'a' + i), payloads.back()));
  }
  c->Run(500 * kMillisecond);
  // Someone sending from member 9's address packs many wants for what
  // member 0 holds into one datagram.
  auto forger = c->net.NewTransport(c->members[9]->ep);
  int repairs = 0;
  auto countRepair = [&](std::span<const uint8_t> b) {
    auto m = Decode(b);
    if (m && std::holds_alternative<UserMsg>(*m)) repairs += std::get<UserMsg>(*m).Repair;
  };
  forger->Start(
      [&](const netx::Endpoint& from, std::span<const uint8_t> d) {
        if (from != c->members[0]->ep) return;
        auto m = Decode(d);
        if (m && std::holds_alternative<CompoundMsg>(*m)) {
          for (const auto& p : std::get<CompoundMsg>(*m).Parts)
            countRepair(p);
        } else {
          countRepair(d);
        }
      },
      [](auto&, auto) { return std::vector<uint8_t>{}; });
  WantMsg want;
  for (const auto& p : payloads) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a, the layer's payload hash
    for (uint8_t b : p)
      h = (h ^ b) * 1099511628211ull;
    want.Hashes.push_back(h);
  }
  const std::vector<std::vector<uint8_t>> parts(40, Encode(want));
  forger->SendPacket(c->members[0]->ep, EncodeCompound(parts));
  c->Run(100 * kMillisecond);
  EXPECT_GT(repairs, 0);
  EXPECT_LE(repairs, 8);
}

TEST_F(Converged, QueuedBroadcastIsReplacedByNewerWithSameKey) {
  c->members[2]->queue.QueueBroadcast(KeyedBroadcast("rec", {'v', '1'}));
  c->members[2]->queue.QueueBroadcast(KeyedBroadcast("other", {'o'}));
  c->members[2]->queue.QueueBroadcast(KeyedBroadcast("rec", {'v', '2'}));
  c->Run(5 * kSecond);
  for (size_t i = 0; i < c->members.size(); i++) {
    if (i == 2) continue;
    std::set<std::vector<uint8_t>> got(c->members[i]->received.begin(),
                                       c->members[i]->received.end());
    EXPECT_EQ(got, (std::set<std::vector<uint8_t>>{{'v', '2'}, {'o'}})) << c->members[i]->name;
  }
}

TEST_F(Converged, PushPullCarriesUserState) {
  c->members[5]->state = {'s', '5'};
  c->Run(70 * kSecond);  // two whole-state periods
  int holders = 0;
  for (auto& m : c->members) {
    for (auto& s : m->merged)
      holders += s == std::vector<uint8_t>{'s', '5'};
  }
  EXPECT_GT(holders, 0);
}

TEST_F(Converged, BadDatagramsAreCountedAndHarmless) {
  auto raw = c->net.NewTransport(netx::Endpoint::V4({10, 9, 9, 9}, 1));
  raw->Start([](auto&, auto) {}, [](auto&, auto) { return std::vector<uint8_t>{}; });
  const std::vector<std::vector<uint8_t>> junk = {
      {},
      {0xFF},
      {1, 0, 0},
      {9, 200, 0, 5},
      std::vector<uint8_t>(2000, 9),
      {static_cast<uint8_t>(MsgType::PushPull), 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  for (const auto& j : junk)
    raw->SendPacket(c->members[0]->ep, j);
  c->Run(1 * kSecond);
  auto s = c->members[0]->layer->GetStats();
  EXPECT_EQ(s.DropDecode, 5u);
  EXPECT_EQ(s.DropOversize, 1u);
  c->members[1]->queue.QueueBroadcast(KeyedBroadcast("k", {'a'}));
  c->Run(3 * kSecond);
  EXPECT_EQ(c->members[0]->received.size(), 1u) << "still works";
  EXPECT_TRUE(c->Agree());
}

TEST(SimGossip, NameClaimedByTwoAddressesIsReportedAsConflict) {
  SimCluster c(2, lan(), 1);
  c.JoinAllThroughFirst();
  const int dup = c.Add("m1", netx::Endpoint::V4({10, 0, 9, 1}, 7946));
  const std::vector<std::string> seed = {c.members[0]->ep.String()};
  c.members[dup]->layer->Join(seed);
  c.Run(1 * kSecond);
  bool reported = false;
  for (auto& e : c.members[0]->events) {
    reported |= e.kind == SimMember::Event::Conflict && e.node.Name == "m1" &&
                e.node.Endpoint() == c.members[dup]->ep;
  }
  EXPECT_TRUE(reported);
  auto held = c.members[0]->layer->Find("m1");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Endpoint(), c.members[1]->ep) << "the first claim keeps the name";
  // The second process with the name hears of the first from the seed's
  // state: it is told, and does not try to outbid it.
  bool toldNewcomer = false;
  for (auto& e : c.members[dup]->events) {
    toldNewcomer |= e.kind == SimMember::Event::Conflict && e.node.Name == "m1" &&
                    e.node.Endpoint() == c.members[1]->ep;
  }
  EXPECT_TRUE(toldNewcomer);
  EXPECT_EQ(c.members[dup]->layer->GetStats().Refutations, 0u);
  EXPECT_EQ(c.members[1]->layer->LocalNode().Incarnation, 1u);
}

TEST(SimGossip, ClusterKeyShutsOutOthers) {
  const std::vector<uint8_t> key(kKeyBytes, 0x5A);
  SimCluster c(4, lan(), 2, [&](Config& cfg) {
    cfg.SecretKey = cfg.Name == "m3" ? std::vector<uint8_t>(kKeyBytes, 0x11) : key;
  });
  const std::vector<std::string> seed = {c.members[0]->ep.String()};
  for (int i = 1; i < 3; i++)
    EXPECT_EQ(c.members[i]->layer->Join(seed).Joined, 1);
  EXPECT_EQ(c.members[3]->layer->Join(seed).Joined, 0) << "wrong key";
  EXPECT_TRUE(c.RunUntil([&] { return c.Agree({3}); }, 10 * kSecond));
  EXPECT_GT(c.members[0]->layer->GetStats().DropAuth, 0u);
  EXPECT_EQ(c.members[0]->layer->NumMembers(), 3);
}

}  // namespace
}  // namespace velmora::gossip
