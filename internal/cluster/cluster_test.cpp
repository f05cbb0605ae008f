// The Cluster on the simulated network: changes spread, liveness follows the
// gossip layer, restarts and forgotten nodes converge.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "internal/cluster/testutil.h"
#include "internal/netx/netx.h"

namespace velmora::cluster {
namespace {

using testing::idOf;
using testing::Sim;
using timebase::kSecond;

class ThreeNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint8_t i = 1; i <= 3; i++)
      sim.StartNode(i);
    const std::vector<std::string> seed = {Sim::Endpoint(1).String()};
    for (int i = 1; i < 3; i++)
      ASSERT_TRUE(sim.nodes[i]->Join(seed)) << i;
    ASSERT_TRUE(sim.RunUntil([&] { return everyoneHoldsAllNodes(); }, 10 * kSecond));
  }

  bool everyoneHoldsAllNodes() {
    for (auto& n : sim.nodes) {
      auto d = n->CloneDocument();
      for (uint8_t i = 1; i <= 3; i++)
        if (!d.Nodes.contains(idOf(i))) return false;
    }
    return true;
  }

  bool alive(Cluster& at, const id::ID& about) {
    auto t = at.Liveness();
    auto it = t.alive.find(about);
    return it != t.alive.end() && it->second;
  }

  Sim sim;
};

TEST_F(ThreeNodes, ChangeOnOneReachesAll) {
  auto sub = sim.nodes[2]->Subscribe();
  sub->TryTake();
  sim.nodes[0]->SetGroupName(idOf(1), "Living room");
  sim.nodes[1]->SetVolume(0.25);
  ASSERT_TRUE(sim.RunUntil(
      [&] {
        for (auto& n : sim.nodes) {
          auto d = n->CloneDocument();
          auto g = d.Groups.find(idOf(1));
          if (g == d.Groups.end() || g->second.Name != "Living room") return false;
          if (d.Nodes.at(idOf(2)).Volume != 0.25) return false;
        }
        return true;
      },
      5 * kSecond));
  EXPECT_TRUE(sub->TryTake()) << "subscribers hear of remote changes";
  for (uint8_t i = 1; i <= 3; i++)
    EXPECT_TRUE(alive(*sim.nodes[0], idOf(i))) << int(i);
}

TEST_F(ThreeNodes, EveryNodeDerivesTheSameGroupsFromWhoFollowsWhom) {
  sim.nodes[1]->SetFollowing(idOf(1));
  sim.nodes[2]->SetFollowing(idOf(1));
  sim.nodes[0]->SetGroupName(idOf(1), "Downstairs");
  ASSERT_TRUE(sim.RunUntil(
      [&] {
        for (auto& n : sim.nodes) {
          cluster::Snapshot s = n->Snapshot();
          const GroupView* g = s.GroupOf(idOf(3));
          if (s.Groups.size() != 3 || g == nullptr || g->Master != idOf(1) ||
              g->Members != std::vector<id::ID>{idOf(2), idOf(3)} || g->Name != "Downstairs")
            return false;
        }
        return true;
      },
      5 * kSecond));
  cluster::Snapshot s = sim.nodes[2]->Snapshot();
  for (const auto& v : s.Nodes)
    EXPECT_TRUE(v.Alive) << v.ID.String();
  EXPECT_EQ(s.Groups, sim.nodes[0]->Snapshot().Groups) << "groups are the same on every node";
}

TEST_F(ThreeNodes, NodeGoneWithoutLeaveIsMarkedNotAlive) {
  sim.net.SetDown(Sim::Endpoint(3), true);  // a killed process says no goodbye
  EXPECT_TRUE(alive(*sim.nodes[0], idOf(3)));
  ASSERT_TRUE(
      sim.RunUntil([&] { return !alive(*sim.nodes[0], idOf(3)) && !alive(*sim.nodes[1], idOf(3)); },
                   60 * kSecond));
  EXPECT_TRUE(alive(*sim.nodes[0], idOf(2)));
  EXPECT_TRUE(sim.nodes[0]->CloneDocument().Nodes.contains(idOf(3)))
      << "the record stays until it is forgotten or purged";
}

TEST_F(ThreeNodes, RestartedNodeIsLiftedAboveWhatPeersRemember) {
  for (int i = 0; i < 5; i++)
    sim.nodes[1]->SetVolume(0.1 * (i + 1));
  const uint64_t reached = sim.nodes[1]->CloneDocument().Nodes.at(idOf(2)).Version;
  ASSERT_GE(reached, 6u);
  ASSERT_TRUE(sim.RunUntil(
      [&] { return sim.nodes[0]->CloneDocument().Nodes.at(idOf(2)).Version >= reached; },
      5 * kSecond));
  sim.Close(*sim.nodes[1]);
  // What the old process said last has reached both peers (the survivors
  // pass a departed node's record on only in their whole-state exchanges,
  // every 30 s). A restart quicker than that can tie with it at the peer
  // the join did not ask, until such an exchange lifts it once more.
  sim.time.Advance(100 * timebase::kMillisecond);
  ASSERT_TRUE(sim.RunUntil(
      [&] {
        return sim.nodes[0]->CloneDocument().Nodes.at(idOf(2)).Version ==
               sim.nodes[2]->CloneDocument().Nodes.at(idOf(2)).Version;
      },
      65 * kSecond));

  // Same ID, a fresh process: its own record starts again at version 1.
  Cluster& again = sim.StartNode(2, [](Config& c) { c.Name = "renamed"; });
  ASSERT_TRUE(again.Join(std::vector<std::string>{Sim::Endpoint(1).String()}));
  EXPECT_GT(again.CloneDocument().Nodes.at(idOf(2)).Version, reached)
      << "the join's state exchange lifts the own record";
  ASSERT_TRUE(sim.RunUntil(
      [&] {
        for (int i : {0, 2}) {
          auto r = sim.nodes[i]->CloneDocument().Nodes.at(idOf(2));
          if (r.Name != "renamed") return false;
        }
        return true;
      },
      10 * kSecond));
  // Later changes are taken too.
  again.SetVolume(0.9);
  EXPECT_TRUE(sim.RunUntil(
      [&] { return sim.nodes[2]->CloneDocument().Nodes.at(idOf(2)).Volume == 0.9; }, 5 * kSecond));
}

TEST_F(ThreeNodes, TombstoneSpreadsAndIsClearedWhenTheNodeReturns) {
  sim.nodes[0]->SetFollowing(idOf(3));
  sim.Close(*sim.nodes[2]);
  ASSERT_TRUE(sim.RunUntil([&] { return !alive(*sim.nodes[0], idOf(3)); }, 30 * kSecond));
  ASSERT_TRUE(sim.nodes[0]->ForgetNode(idOf(3)));
  EXPECT_TRUE(sim.nodes[0]->CloneDocument().Nodes.at(idOf(1)).Following.IsZero())
      << "the own reference to the forgotten node is scrubbed";
  ASSERT_TRUE(sim.RunUntil(
      [&] {
        auto d = sim.nodes[1]->CloneDocument();
        return d.Tombstones.contains(idOf(3)) && !d.Nodes.contains(idOf(3));
      },
      5 * kSecond));

  Cluster& back = sim.StartNode(3);
  ASSERT_TRUE(back.Join(std::vector<std::string>{Sim::Endpoint(1).String()}));
  ASSERT_TRUE(sim.RunUntil(
      [&] {
        for (int i : {0, 1}) {
          auto d = sim.nodes[i]->CloneDocument();
          if (d.Tombstones.contains(idOf(3)) || !d.Nodes.contains(idOf(3))) return false;
        }
        return true;
      },
      10 * kSecond));
}

// Every node observes every other, so a node record outgrows one gossip
// datagram at a dozen peers or so; its changes must still spread as deltas,
// not wait for the half-minute whole-state exchange.
TEST(LargeCluster, NodeChangeSpreadsAsADeltaAmongSixteenNodes) {
  constexpr uint8_t kNodes = 16;
  Sim sim;
  for (uint8_t i = 1; i <= kNodes; i++) {
    sim.StartNode(i, [i](Config& c) {
      c.Addrs = {"10.0.0." + std::to_string(i) + "/24"};
      c.Caps = {.Playback = true, .Codecs = {"pcm", "opus"}, .Backends = {"alsa", "null"}};
      c.OutputDevices = {{.ID = "default", .Desc = "Default output"}};
    });
  }
  const std::vector<std::string> seed = {Sim::Endpoint(1).String()};
  for (int i = 1; i < kNodes; i++)
    ASSERT_TRUE(sim.nodes[i]->Join(seed)) << i;
  auto settled = [&] {
    for (auto& n : sim.nodes) {
      auto d = n->CloneDocument();
      if (d.Nodes.size() != kNodes || d.Nodes.at(n->Self()).Observed.size() != kNodes - 1)
        return false;
    }
    return true;
  };
  ASSERT_TRUE(sim.RunUntil(settled, 60 * kSecond));
  const NodeRecord own = sim.nodes[0]->CloneDocument().Nodes.at(idOf(1));
  ASSERT_GT(toJSON(deltaOf(own)).dump().size(), size_t{1400})
      << "the whole record does not fit into one datagram";

  auto observedPeers = [](const NodeRecord& r) {
    std::set<id::ID> ids;
    for (const auto& [peer, _] : r.Observed)
      ids.insert(peer);
    return ids;
  };
  std::vector<std::set<id::ID>> held;
  size_t heldAny = 0;
  for (auto& n : sim.nodes) {
    held.push_back(observedPeers(n->CloneDocument().Nodes.at(idOf(1))));
    heldAny += held.back().empty() ? 0 : 1;
  }
  ASSERT_GT(heldAny, size_t{1}) << "receivers hold some of node 1's observations";
  sim.nodes[0]->SetVolume(0.3);
  EXPECT_TRUE(sim.RunUntil(
      [&] {
        for (auto& n : sim.nodes) {
          if (n->CloneDocument().Nodes.at(idOf(1)).Volume != 0.3) return false;
        }
        return true;
      },
      5 * kSecond))
      << "a volume change reaches every node within a few gossip rounds";
  // A receiver keeps the observations it held rather than losing them. Full
  // observations reach it only by state exchange, which may also land in the
  // meantime and bring more: what was held must still be there.
  for (size_t i = 1; i < kNodes; i++) {
    const auto now = observedPeers(sim.nodes[i]->CloneDocument().Nodes.at(idOf(1)));
    EXPECT_TRUE(std::includes(now.begin(), now.end(), held[i].begin(), held[i].end())) << i;
  }

  // Peers hold records whose observations differ from the owner's; that is
  // no reason for the owner to lift its version at each state exchange.
  std::vector<uint64_t> versions;
  for (auto& n : sim.nodes)
    versions.push_back(n->CloneDocument().Nodes.at(n->Self()).Version);
  sim.time.Advance(2 * timebase::kMinute);
  for (size_t i = 0; i < kNodes; i++)
    EXPECT_EQ(sim.nodes[i]->CloneDocument().Nodes.at(sim.nodes[i]->Self()).Version, versions[i])
        << i;
}

TEST(JoinTask, DiscoveryJoinsMastersAndKeepsPlaybackOnlyNodes) {
  discovery::PeerQueue peers;  // outlives the clusters that read it
  Sim sim;
  Cluster& a = sim.StartNode(1, [&](Config& c) { c.Peers = &peers; });
  sim.StartNode(2);
  auto holds = [&](const id::ID& n) { return a.CloneDocument().Nodes.contains(n); };
  auto waitFor = [&](const std::function<bool()>& pred) {
    // The join task runs on its own thread: wait for it in real time while
    // the clock moves.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred() && std::chrono::steady_clock::now() < until) {
      sim.time.Advance(10 * timebase::kMillisecond);
      std::this_thread::yield();
    }
    return pred();
  };

  // A playback-only node at node 2's address and gossip port is kept as a
  // record, never joined.
  discovery::Peer player{
      .ID = idOf(7), .Addr = "10.0.0.2", .Playback = true, .GossipPort = 7946, .ControlPort = 9300};
  ASSERT_TRUE(peers.TryPush(player));
  ASSERT_TRUE(waitFor([&] { return holds(idOf(7)); }));
  sim.time.Advance(2 * kSecond);
  EXPECT_FALSE(holds(idOf(2)));

  discovery::Peer self{.ID = idOf(1), .Addr = "10.0.0.1", .Master = true, .GossipPort = 7946};
  discovery::Peer master{.ID = idOf(2), .Addr = "10.0.0.2", .Master = true, .GossipPort = 7946};
  ASSERT_TRUE(peers.TryPush(self));
  ASSERT_TRUE(peers.TryPush(master));
  EXPECT_TRUE(waitFor([&] { return holds(idOf(2)); }));
}

TEST(ClusterLoopback, TwoNodesOverRealSockets) {
  std::vector<std::unique_ptr<Cluster>> nodes;
  std::vector<int> ports;
  int base = 30000 + ::getpid() % 20000;
  for (uint8_t i = 1; i <= 2; i++) {
    auto bound = netx::BindTCPUDP("127.0.0.1", base, 64);
    ASSERT_TRUE(bound);
    ports.push_back(bound->port);
    base = bound->port + 1;
  }
  // Free a moment ago; the gossip layer binds them itself.
  for (uint8_t i = 1; i <= 2; i++) {
    Config c;
    c.Self = idOf(i);
    c.GossipPort = ports[i - 1];
    c.BindAddr = "127.0.0.1";
    c.Log = logging::Logger::Discard();
    c.TuneGossip = [](gossip::Config& g) { g.AdvertiseAddr = "127.0.0.1"; };
    auto r = Cluster::New(std::move(c));
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)->Start()) << int(i);
    nodes.push_back(std::move(*r));
  }
  ASSERT_TRUE(nodes[1]->Join(std::vector<std::string>{"localhost:" + std::to_string(ports[0])}));
  nodes[0]->SetGroupName(idOf(1), "Kitchen");
  auto sub = nodes[1]->Subscribe();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < until) {
    sub->WaitFor(std::chrono::milliseconds(200));
    auto d = nodes[1]->CloneDocument();
    auto g = d.Groups.find(idOf(1));
    seen = g != d.Groups.end() && g->second.Name == "Kitchen";
  }
  EXPECT_TRUE(seen);
  for (auto& n : nodes)
    n->Close();
}

}  // namespace
}  // namespace velmora::cluster
