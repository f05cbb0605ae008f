// A cluster of gossip layers on the simulated network, for protocol tests and
// the simulator benchmark: members with recording delegates, a fake clock
// that only this thread moves, and questions about agreement.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/gossip/gossip.h"
#include "internal/gossip/simnet.h"

namespace velmora::gossip {

// A delegate that keeps a user broadcast queue, like the layer's users do,
// and records what reaches it.
class SimMember final : public Delegate {
 public:
  struct Event {
    enum Kind { Join, Update, Leave, Conflict } kind;
    Node node;
    int64_t atNs;
  };

  SimMember(std::string name, netx::Endpoint ep, timebase::TimeSource& time);

  void NotifyMsg(std::span<const uint8_t> msg) override;
  std::vector<std::vector<uint8_t>> GetBroadcasts(int overhead, int limit) override;
  std::vector<uint8_t> LocalState(bool join) override;
  void MergeRemoteState(std::span<const uint8_t> state, bool join) override;
  void NotifyJoin(const Node& n) override;
  void NotifyUpdate(const Node& n) override;
  void NotifyLeave(const Node& n) override;
  void NotifyConflict(const Node& existing, const Node& other) override;

  std::string name;
  netx::Endpoint ep;
  timebase::TimeSource& time;
  std::unique_ptr<Layer> layer;
  BroadcastQueue queue;
  std::vector<std::vector<uint8_t>> received;  // user messages, in arrival order
  std::function<void(std::span<const uint8_t>)> onMsg;
  std::vector<uint8_t> state;                // what LocalState hands out
  std::vector<std::vector<uint8_t>> merged;  // remote states received
  std::vector<Event> events;
};

// Queues one user broadcast with a key; a newer one with the same key
// replaces it while queued.
std::shared_ptr<Broadcast> KeyedBroadcast(std::string key, std::vector<uint8_t> msg);

class SimCluster {
 public:
  // tune adjusts each member's configuration before it is created.
  SimCluster(int n, SimNetwork::Options net, uint64_t seed,
             std::function<void(Config&)> tune = nullptr);
  ~SimCluster();

  // Adds one member (not joined) and returns its index.
  int Add(const std::string& name, const netx::Endpoint& ep);
  // Joins every member but the first through the first.
  void JoinAllThroughFirst();
  void Run(int64_t ns) { time.Advance(ns); }
  // Runs in steps until pred holds or maxNs passes; true when it held.
  bool RunUntil(const std::function<bool()>& pred, int64_t maxNs,
                int64_t stepNs = 10 * timebase::kMillisecond);
  // True when every running member not in `except` sees exactly the running
  // members not in `except` as alive or suspect.
  bool Agree(const std::set<int>& except = {});
  // The state member `of` holds about member `about`; nullopt when unknown.
  std::optional<NodeState> StateAt(int of, int about);

  timebase::FakeTime time;
  SimNetwork net;
  std::vector<std::unique_ptr<SimMember>> members;

 private:
  uint64_t seed_;
  std::function<void(Config&)> tune_;
};

}  // namespace velmora::gossip
