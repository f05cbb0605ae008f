/*
 * Builds a test cluster in which each SimMember is both the delegate its gossip layer reports to
 * and the owner of a user broadcast queue. SimCluster gives every member a layer bound to its own
 * transport on one shared simulated network and one fake clock. Members start unjoined;
 * JoinAllThroughFirst joins them through member 0, and RunUntil advances the clock in fixed steps
 * while polling a predicate. Agree and StateAt then read each layer's view to judge convergence.
 */
#include "internal/gossip/sim_cluster.h"

#include <fmt/format.h>

namespace velmora::gossip {

namespace {

// Invalidates matches only another Keyed with an equal key, so a broadcast of any other type never
// replaces one of these or is replaced by one.
class Keyed final : public Broadcast {
 public:
  Keyed(std::string key, std::vector<uint8_t> msg) : key_(std::move(key)), msg_(std::move(msg)) {}
  bool Invalidates(const Broadcast& o) const override {
    const auto* k = dynamic_cast<const Keyed*>(&o);
    return k && k->key_ == key_;
  }
  std::span<const uint8_t> Message() const override { return msg_; }

 private:
  std::string key_;
  std::vector<uint8_t> msg_;
};

}  // namespace

std::shared_ptr<Broadcast> KeyedBroadcast(std::string key, std::vector<uint8_t> msg) {
  return std::make_shared<Keyed>(std::move(key), std::move(msg));
}

// The queue is built before Add assigns layer, so its member-count callback answers 1 until a
// layer exists.
SimMember::SimMember(std::string n, netx::Endpoint e, timebase::TimeSource& t)
    : name(std::move(n)),
      ep(e),
      time(t),
      queue([this] { return layer ? layer->NumMembers() : 1; }, 4) {}

void SimMember::NotifyMsg(std::span<const uint8_t> msg) {
  received.emplace_back(msg.begin(), msg.end());
  if (onMsg) onMsg(msg);
}

std::vector<std::vector<uint8_t>> SimMember::GetBroadcasts(int overhead, int limit) {
  return queue.GetBroadcasts(overhead, limit);
}

std::vector<uint8_t> SimMember::LocalState(bool) {
  return state;
}

void SimMember::MergeRemoteState(std::span<const uint8_t> s, bool) {
  merged.emplace_back(s.begin(), s.end());
}

void SimMember::NotifyJoin(const Node& n) {
  events.push_back({Event::Join, n, time.Now()});
}
void SimMember::NotifyUpdate(const Node& n) {
  events.push_back({Event::Update, n, time.Now()});
}
void SimMember::NotifyLeave(const Node& n) {
  events.push_back({Event::Leave, n, time.Now()});
}
// Only the other claimant is recorded; the existing node is dropped, so tests match the event
// against the newcomer's endpoint.
void SimMember::NotifyConflict(const Node&, const Node& other) {
  events.push_back({Event::Conflict, other, time.Now()});
}

SimCluster::SimCluster(int n, SimNetwork::Options opt, uint64_t seed,
                       std::function<void(Config&)> tune)
    : net(time, opt), seed_(seed), tune_(std::move(tune)) {
  for (int i = 0; i < n; i++) {
    // Member i gets 10.(i>>8).(i&255).1 on port 7946; the casts keep the low byte, so i=300 gives
    // 10.1.44.1.
    Add(fmt::format("m{}", i),
        netx::Endpoint::V4({10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1}, 7946));
  }
}

// Every layer is shut down before the members vector destroys layers and the delegates they report
// to.
SimCluster::~SimCluster() {
  for (auto& m : members) {
    if (m->layer) m->layer->Shutdown();
  }
}

int SimCluster::Add(const std::string& name, const netx::Endpoint& ep) {
  auto m = std::make_unique<SimMember>(name, ep, time);
  Config c = DefaultLANConfig();
  c.Name = name;
  c.Time = &time;
  c.Transport = net.NewTransport(ep);
  c.Events = m.get();
  // Gives a distinct seed per member and cluster seed: with seed 3, the first member (size 0) gets
  // 3*1000003+0+1 = 3000010.
  c.Seed = seed_ * 1'000'003 + members.size() + 1;
  // tune runs after every field above is set, so it may override Name, Transport or Seed as well
  // as the defaults.
  if (tune_) tune_(c);
  auto l = Layer::Create(std::move(c));
  if (!l) std::abort();  // the simulated transport cannot fail to bind
  m->layer = std::move(*l);
  members.push_back(std::move(m));
  return static_cast<int>(members.size()) - 1;
}

void SimCluster::JoinAllThroughFirst() {
  const std::vector<std::string> seed = {members[0]->ep.String()};
  for (size_t i = 1; i < members.size(); i++)
    members[i]->layer->Join(seed);
}

// pred is checked before each step, so it returns true at once without moving the clock if pred
// already holds. The last check may fall after end: with maxNs 25 ms and step 10 ms, checks run at
// 0, 10, 20 and 30 ms, and it returns false at 30.
bool SimCluster::RunUntil(const std::function<bool()>& pred, int64_t maxNs, int64_t stepNs) {
  const int64_t end = time.Now() + maxNs;
  while (!pred()) {
    if (time.Now() >= end) return false;
    time.Advance(stepNs);
  }
  return true;
}

// Compares name sets only, so a view with an extra or a missing name fails. Indices in except are
// neither checked nor expected.
bool SimCluster::Agree(const std::set<int>& except) {
  std::set<std::string> want;
  for (size_t i = 0; i < members.size(); i++) {
    if (!except.contains(static_cast<int>(i))) want.insert(members[i]->name);
  }
  for (size_t i = 0; i < members.size(); i++) {
    if (except.contains(static_cast<int>(i))) continue;
    std::set<std::string> got;
    for (const auto& n : members[i]->layer->Members())
      got.insert(n.Name);
    if (got != want) return false;
  }
  return true;
}

// nullopt when the observer's layer finds no node under that name.
std::optional<NodeState> SimCluster::StateAt(int of, int about) {
  auto n = members[of]->layer->Find(members[about]->name);
  if (!n) return std::nullopt;
  return n->State;
}

}  // namespace velmora::gossip
