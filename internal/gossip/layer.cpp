#include <algorithm>
#include <cmath>
#include <set>

#include "internal/gossip/gossip.h"
#include "internal/gossip/net_transport.h"
#include "internal/netx/netx.h"

namespace velmora::gossip {

namespace {

// Keeps only the significant address bytes: 16 for IPv6, 4 for IPv4. Node::Endpoint reverses this
// by reading a 16-byte address as IPv6.
std::vector<uint8_t> addrBytes(const netx::Endpoint& e) {
  return {e.addr.begin(), e.addr.begin() + (e.v6 ? 16 : 4)};
}

// 64-bit FNV-1a hash (xor each byte, then multiply). It is used as the identity of a user payload
// for duplicate detection, digests and repair lookups, so two payloads with equal bytes count as
// the same message.
uint64_t fnv1a(std::span<const uint8_t> b) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t c : b)
    h = (h ^ c) * 1099511628211ull;
  return h;
}

// Suspect members still count as live: they are probed, gossiped to, counted in numAlive_ and
// returned by Members() until they are declared dead.
bool isLive(NodeState s) {
  return s == NodeState::Alive || s == NodeState::Suspect;
}

}  // namespace

// Any length other than 16 is read as IPv4. At most 16 bytes are copied, so an over-long Addr is
// cut short rather than overflowing the fixed array.
netx::Endpoint Node::Endpoint() const {
  netx::Endpoint e;
  e.v6 = Addr.size() == 16;
  std::copy_n(Addr.begin(), std::min<size_t>(Addr.size(), 16), e.addr.begin());
  e.port = Port;
  return e;
}

std::string Node::Address() const {
  return Endpoint().String();
}

Config DefaultLANConfig() {
  return Config{};
}

// Timing of one suspicion. The deadline starts at maxNs after startNs and shrinks toward minNs as
// distinct members confirm, so a widely confirmed failure is declared sooner.
struct Layer::Suspicion {
  int64_t startNs = 0;
  int64_t minNs = 0, maxNs = 0;
  int k = 0;  // confirmations expected
  int confirmations = 0;
  std::set<std::string> confirmers;
  // Matched against the value captured by the timer in suspicionExpired, so timers left over from
  // a suspicion that was cleared or replaced do nothing.
  uint64_t gen = 0;

  // Interpolates on a log scale between maxNs and minNs. Example: k=3, minNs=5s, maxNs=30s. With
  // no confirmations the deadline is start+30s. With one, frac=log 2/log 4=0.5 and
  // t=30-0.5*25=17.5s. With three, frac=1 and t=5s. When k is 0, no confirmation is wanted and the
  // deadline is start+minNs.
  int64_t deadline() const {
    if (k < 1 || confirmations <= 0) return startNs + (k < 1 ? minNs : maxNs);
    const double frac = std::log(confirmations + 1.0) / std::log(k + 1.0);
    const auto t = static_cast<int64_t>(static_cast<double>(maxNs) -
                                        frac * static_cast<double>(maxNs - minNs));
    return startNs + std::max(minNs, t);
  }
};

// Record kept for every known member, including this one under cfg_.Name. Dead and left records
// stay until gossipTick reaps them after GossipToTheDeadNs.
struct Layer::Member {
  std::string name;
  netx::Endpoint addr;
  std::vector<uint8_t> meta;
  // Incarnation. Suspect and dead news with a lower value is ignored, and alive news from the same
  // address needs a strictly higher one.
  uint32_t inc = 0;
  NodeState state = NodeState::Alive;
  // Time of the last state change. It decides how long a dead member is still gossiped to and when
  // its record is removed.
  int64_t stateChangeNs = 0;
  // Set only while the member is Suspect. It is reset when the member is found alive or declared
  // dead, which also disarms pending timers through the gen check.
  std::unique_ptr<Suspicion> susp;
  netx::Endpoint lastConflict;  // reported once per claiming address
};

// One outstanding probe, keyed by sequence number in probes_. It lives until the probe-interval
// timer in probeTick removes it.
struct Layer::Probe {
  std::string target;
  bool acked = false;
  int nacks = 0;
  // Number of helpers asked to ping indirectly. It is compared with nacks to judge whether our own
  // link is at fault.
  int expectedNacks = 0;
};

// A ping this member forwards for another prober. The target's ack for the fresh sequence number
// is turned back into an ack for origSeq and sent towards requester.
struct Layer::Relay {
  netx::Endpoint requester;
  uint32_t origSeq = 0;
  bool wantNack = false;
};

// Shared with every timer callback through a shared_ptr, so it outlives the Layer. self becomes
// null at shutdown, so callbacks that fire later skip their work.
struct Layer::Guard {
  std::mutex m;
  std::condition_variable cv;
  Layer* self = nullptr;
  // Counts the callbacks currently running. Shutdown waits for it to reach zero before tearing
  // down.
  int inflight = 0;
};

// Membership news replaces older news about the same member; relayed user
// messages (no node) replace nothing.
class Layer::ProtoBroadcast final : public Broadcast {
 public:
  ProtoBroadcast(std::string node, std::vector<uint8_t> msg, std::function<void()> finished)
      : node_(std::move(node)), msg_(std::move(msg)), finished_(std::move(finished)) {}
  // Broadcasts of any other type are never replaced, because the dynamic_cast yields null for
  // them.
  bool Invalidates(const Broadcast& other) const override {
    const auto* o = dynamic_cast<const ProtoBroadcast*>(&other);
    return o && !node_.empty() && o->node_ == node_;
  }
  std::span<const uint8_t> Message() const override { return msg_; }
  void Finished() override {
    if (finished_) finished_();
  }

 private:
  std::string node_;
  std::vector<uint8_t> msg_;
  std::function<void()> finished_;
};

// Missing Events fall back to noop_, so events_ is never null. The queue gets a callback that
// reads the atomic numAlive_, so it can learn the cluster size without taking mu_.
Layer::Layer(Config cfg)
    : cfg_(std::move(cfg)),
      events_(cfg_.Events ? cfg_.Events : &noop_),
      time_(cfg_.Time),
      log_(cfg_.Log),
      guard_(std::make_shared<Guard>()),
      protoQueue_([this] { return numAlive_.load(); }, cfg_.RetransmitMult, cfg_.MaxMembers * 2) {
  guard_->self = this;
  // A zero Seed asks for a random seed. A fixed non-zero one makes shuffles, staggers and helper
  // choices repeatable.
  rng_.seed(cfg_.Seed ? cfg_.Seed : std::random_device{}());
}

Layer::~Layer() {
  Shutdown();
}

// Validates the config before constructing, then calls start(). If start fails, the unique_ptr
// destroys the Layer, and its destructor runs Shutdown.
errs::Result<std::unique_ptr<Layer>> Layer::Create(Config cfg) {
  if (cfg.Name.empty()) return errs::Fail(ErrNoName);
  if (cfg.Name.size() > kMaxNameBytes) {
    return errs::Fail(errs::Errorf("gossip: Config.Name is longer than {} bytes", kMaxNameBytes));
  }
  if (!cfg.Time) return errs::Fail(ErrNoTime);
  std::unique_ptr<Layer> l(new Layer(std::move(cfg)));
  if (auto st = l->start(); !st) return std::unexpected(st.error());
  return l;
}

// Order matters here. The cipher and transport must exist before handlers are installed, the self
// record must exist before packets arrive, and the timers are armed last. The local NotifyJoin is
// queued under mu_ and delivered by the final flushEvents.
errs::Status Layer::start() {
  if (!cfg_.SecretKey.empty()) {
    auto c = Cipher::New(cfg_.SecretKey);
    if (!c) return std::unexpected(c.error());
    cipher_ = std::move(*c);
  }
  transport_ = std::move(cfg_.Transport);
  if (!transport_) {
    NetTransport::Options o;
    o.BindAddr = cfg_.BindAddr;
    o.BindPort = cfg_.BindPort;
    o.AdvertiseAddr = cfg_.AdvertiseAddr;
    o.AdvertisePort = cfg_.AdvertisePort;
    // Streams carry sealed payloads, so the transport limit leaves room for the seal on top of the
    // plaintext limit that pushPull checks.
    o.MaxStreamBytes = cfg_.MaxStreamBytes + kSealOverhead;
    o.StreamTimeoutNs = cfg_.StreamTimeoutNs;
    o.Log = log_;
    auto t = NetTransport::New(std::move(o));
    if (!t) return std::unexpected(t.error());
    transport_ = std::move(*t);
  }
  auto meta = events_->NodeMeta(kMaxMetaBytes);
  // The delegate is told the limit, but its answer is checked anyway. Over-long metadata makes
  // creation fail.
  if (meta.size() > kMaxMetaBytes) return errs::Fail(ErrMetaTooLarge);
  const netx::Endpoint self = transport_->LocalEndpoint();
  {
    std::lock_guard lock(mu_);
    Member& m = members_[cfg_.Name];
    m.name = cfg_.Name;
    m.addr = self;
    m.meta = meta;
    m.inc = incarnation_;
    m.stateChangeNs = time_->Now();
    Node n = nodeOfLocked(m);
    emitLocked([n](Delegate& d) { d.NotifyJoin(n); });
  }
  transport_->Start(
      [this](const netx::Endpoint& from, std::span<const uint8_t> d) { handlePacket(from, d); },
      [this](const netx::Endpoint& from, std::span<const uint8_t> d) {
        return handleStream(from, d);
      });
  // Staggered starts keep members created together from ticking in step.
  int64_t probeAt, gossipAt, pushAt;
  {
    std::lock_guard lock(mu_);
    auto stagger = [&](int64_t ns) {
      // Uniform in [0, ns-1]: with a 1s probe interval, the first probe lands somewhere in the
      // first second. A zero or negative interval gives no delay.
      return ns > 0 ? std::uniform_int_distribution<int64_t>(0, ns - 1)(rng_) : 0;
    };
    probeAt = stagger(cfg_.ProbeIntervalNs);
    gossipAt = stagger(cfg_.GossipIntervalNs);
    pushAt = stagger(cfg_.PushPullIntervalNs);
  }
  after(probeAt, [this] { probeTick(); });
  // The gossip and push-pull loops start only with a positive interval. The probe loop is always
  // armed.
  if (cfg_.GossipIntervalNs > 0) after(gossipAt, [this] { gossipTick(); });
  if (cfg_.PushPullIntervalNs > 0) after(pushAt, [this] { pushPullTick(); });
  flushEvents();
  return {};
}

// Every timer goes through here, and negative delays become zero. The callback copies the guard
// rather than using this. It checks self before running and counts itself in inflight, so Shutdown
// can wait for it.
void Layer::after(int64_t delayNs, std::function<void()> fn) {
  auto g = guard_;
  time_->AfterFunc(std::max<int64_t>(delayNs, 0), [g, fn = std::move(fn)] {
    {
      std::lock_guard lock(g->m);
      if (!g->self) return;
      g->inflight++;
    }
    fn();
    {
      std::lock_guard lock(g->m);
      g->inflight--;
    }
    g->cv.notify_all();
  });
}

// ---- events and sending

void Layer::emitLocked(std::function<void(Delegate&)> ev) {
  // Only queues the event. Delivery happens in flushEvents, outside mu_, so every caller must be
  // followed by flushEvents, directly or through drain.
  pending_.push_back(std::move(ev));
}

// Delivers queued events one at a time with mu_ released. Only one thread delivers at a time, so
// events reach the delegate in the order they were queued, even when several threads flush.
void Layer::flushEvents() {
  {
    std::lock_guard lock(mu_);
    if (delivering_) return;  // the thread delivering now takes ours too, in order
    delivering_ = true;
  }
  for (;;) {
    std::function<void(Delegate&)> ev;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) {
        delivering_ = false;
        return;
      }
      ev = std::move(pending_.front());
      pending_.pop_front();
    }
    // Called outside mu_, so a delegate may call back into the Layer's locking methods.
    ev(*events_);
  }
}

void Layer::outLocked(const netx::Endpoint& to, std::vector<uint8_t> msg) {
  outbox_.emplace_back(to, std::move(msg));
}

// Takes everything the locked handlers queued and acts on it outside mu_. Each datagram goes out
// as its own packet with piggybacked news, then any pending whole-state pull runs, then the events
// are delivered.
void Layer::drain() {
  std::vector<std::pair<netx::Endpoint, std::vector<uint8_t>>> out;
  std::optional<netx::Endpoint> pull;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the queues under mu_, so output queued while this drain is sending waits
    // for the next drain.
    out.swap(outbox_);
    pull.swap(pullTo_);
  }
  for (auto& [to, msg] : out) {
    std::vector<std::vector<uint8_t>> msgs;
    msgs.push_back(std::move(msg));
    sendMsgs(to, std::move(msgs));
  }
  if (pull) pushPull(*pull, false, nullptr);
  flushEvents();
}

std::vector<uint8_t> Layer::seal(std::vector<uint8_t> plain) {
  return cipher_ ? cipher_->Seal(plain) : plain;
}

errs::Result<std::vector<uint8_t>> Layer::open(std::span<const uint8_t> data) {
  if (!cipher_) return std::vector<uint8_t>(data.begin(), data.end());
  return cipher_->Open(data);
}

// Packs the given messages, plus (when piggybacking) as much queued membership news and delegate
// user broadcasts as fits, into one datagram, then seals and sends it. The budget limit is the
// packet size minus the seal. used starts at the compound header, and each part adds its own
// overhead. Nothing is sent when the layer is closed or the list ends up empty.
void Layer::sendMsgs(const netx::Endpoint& to, std::vector<std::vector<uint8_t>> msgs,
                     bool piggyback) {
  if (closed_) return;
  const int limit = static_cast<int>(cfg_.MaxPacketBytes - (cipher_ ? kSealOverhead : 0));
  int used = static_cast<int>(kCompoundHeader);
  for (const auto& m : msgs)
    used += static_cast<int>(m.size() + kCompoundPartOverhead);
  uint64_t userSent = 0;
  std::vector<std::vector<uint8_t>> ownUser;
  if (piggyback && used < limit) {
    for (auto& b : protoQueue_.GetBroadcasts(kCompoundPartOverhead, limit - used)) {
      used += static_cast<int>(b.size() + kCompoundPartOverhead);
      // Parts whose first byte is the User type are relayed user messages, and they count as user
      // traffic sent.
      if (!b.empty() && b[0] == static_cast<uint8_t>(MsgType::User)) userSent++;
      msgs.push_back(std::move(b));
    }
    const int overhead = static_cast<int>(kCompoundPartOverhead + kUserMsgOverhead);
    // Delegate broadcasts are offered only when at least one wrapped part could still fit.
    if (used + overhead < limit) {
      for (auto& p : events_->GetBroadcasts(overhead, limit - used)) {
        msgs.push_back(Encode(UserMsg{p}));
        ownUser.push_back(std::move(p));
        userSent++;
      }
    }
  }
  if (msgs.empty()) return;
  // Parts beyond kMaxCompoundParts are dropped from the end.
  if (msgs.size() > kMaxCompoundParts) msgs.resize(kMaxCompoundParts);
  // A single message goes out bare, without the compound wrapper and its header.
  auto packet = seal(msgs.size() == 1 ? std::move(msgs[0]) : EncodeCompound(msgs));
  {
    std::lock_guard lock(mu_);
    // Our own user messages must not come back to us as news.
    const int64_t now = time_->Now();
    for (const auto& p : ownUser) {
      const uint64_t h = fnv1a(p);
      // Marking our own payload as seen makes its echo count as a duplicate. Storing it lets us
      // answer repair wants for it.
      if (!seenUserLocked(h, now)) recentUserLocked(h, now, p);
    }
    stats_.UserSent += userSent;
    stats_.PacketsOut++;
    stats_.BytesOut += packet.size();
  }
  transport_->SendPacket(to, std::move(packet));
}

// ---- timers

void Layer::probeTick() {
  // Probes one live member per interval. Targets come from a shuffled order of live members that
  // is refilled when used up, so each live member is probed once per round. A probe not acked by
  // the scaled timeout triggers indirect pings through helpers. One not acked by the end of the
  // interval raises our health counter and suspects the target.
  std::optional<netx::Endpoint> to;
  std::vector<std::vector<uint8_t>> msgs;
  uint32_t seq = 0;
  int64_t timeout = 0, interval = 0;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    interval = scaledLocked(cfg_.ProbeIntervalNs);
    timeout = scaledLocked(cfg_.ProbeTimeoutNs);
    Member* target = nullptr;
    // Takes at most size+1 steps, so stale entries for removed or no-longer-live members are
    // skipped without looping forever.
    for (size_t tries = 0; tries <= members_.size() && !target; tries++) {
      if (probeIndex_ >= probeOrder_.size()) {
        probeOrder_.clear();
        for (const auto& [name, m] : members_) {
          if (name != cfg_.Name && isLive(m.state)) probeOrder_.push_back(name);
        }
        std::shuffle(probeOrder_.begin(), probeOrder_.end(), rng_);
        probeIndex_ = 0;
        // With no other live members there is nothing to probe this round, but the next tick is
        // still scheduled.
        if (probeOrder_.empty()) break;
      }
      auto it = members_.find(probeOrder_[probeIndex_++]);
      if (it != members_.end() && isLive(it->second.state)) target = &it->second;
    }
    if (target) {
      // Probe and relay sequence numbers share one counter, so an ack's seq identifies either a
      // probe or a relay.
      seq = nextSeq_++;
      probes_[seq] = Probe{target->name};
      msgs.push_back(Encode(PingMsg{seq, target->name, cfg_.Name}));
      // The suspect hears of its suspicion from us directly and can refute
      // without waiting for gossip to reach it.
      if (target->state == NodeState::Suspect) {
        msgs.push_back(Encode(SuspectMsg{target->inc, target->name, cfg_.Name}));
      }
      to = target->addr;
    }
  }
  if (to) {
    sendMsgs(*to, std::move(msgs));
    // Timeout check, scaled by health. If there is no ack yet, up to IndirectChecks other alive
    // members are asked to ping the target and to nack if they get no answer.
    after(timeout, [this, seq] {
      std::vector<std::pair<netx::Endpoint, std::vector<uint8_t>>> ind;
      {
        std::lock_guard lock(mu_);
        auto it = probes_.find(seq);
        if (shutdown_ || it == probes_.end() || it->second.acked) return;
        auto tm = members_.find(it->second.target);
        if (tm == members_.end()) return;
        const std::string target = it->second.target;
        auto helpers = randomMembersLocked(
            static_cast<size_t>(std::max(cfg_.IndirectChecks, 0)), [&](const Member& m) {
              return m.name != cfg_.Name && m.name != target && m.state == NodeState::Alive;
            });
        // Recorded so that the interval check can tell how many helpers failed even to answer.
        it->second.expectedNacks = static_cast<int>(helpers.size());
        for (Member* h : helpers) {
          ind.emplace_back(h->addr, Encode(IndirectPingMsg{seq, target, tm->second.addr, true}));
        }
      }
      for (auto& [ep, msg] : ind) {
        std::vector<std::vector<uint8_t>> m;
        m.push_back(std::move(msg));
        sendMsgs(ep, std::move(m));
      }
    });
    // End of the probe's interval. The probe entry is removed here whatever happened.
    after(interval, [this, seq] {
      {
        std::lock_guard lock(mu_);
        auto it = probes_.find(seq);
        if (it == probes_.end()) return;
        Probe p = std::move(it->second);
        probes_.erase(it);
        if (shutdown_ || p.acked) return;
        // Helpers that could not even send a nack point at our own trouble.
        const int missed = p.expectedNacks > 0 ? p.expectedNacks - p.nacks : 1;
        if (missed > 0) healthDeltaLocked(missed);
        auto tm = members_.find(p.target);
        // Only an Alive target is suspected. An existing suspicion is left to its own timer.
        if (tm != members_.end() && tm->second.state == NodeState::Alive) {
          stats_.SuspicionsRaised++;
          log_.Debug("gossip probe failed; suspecting member", {{"member", p.target}});
          suspectLocked(SuspectMsg{tm->second.inc, p.target, cfg_.Name});
        }
      }
      drain();
    });
  }
  // The next probe is scheduled in every case except shutdown, including when no target was found.
  // The health-scaled interval makes a struggling member probe less often.
  after(interval, [this] { probeTick(); });
}

// Each gossip interval, this prunes the repair history, builds a digest of settled user-message
// hashes, reaps long-dead members, and sends a datagram carrying the digest and piggybacked news
// to up to GossipNodes distinct targets.
void Layer::gossipTick() {
  std::vector<netx::Endpoint> targets;
  std::vector<uint8_t> digest;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    const int64_t now = time_->Now();
    // A message is offered for repair only once its own transmissions are
    // about spent (a few rounds), so that repair mends misses instead of
    // racing the epidemic.
    const int64_t settle = 3 * cfg_.GossipIntervalNs;
    // Entries older than settle plus the repair window can no longer be offered. The deque is in
    // arrival order, so pruning from the front is enough.
    while (!recentUser_.empty() &&
           now - recentUser_.front().atNs > settle + cfg_.UserRepairWindowNs)
      recentUser_.pop_front();
    DigestMsg d;
    for (auto it = recentUser_.rbegin(); it != recentUser_.rend() && d.Hashes.size() < kMaxDigest;
         ++it) {
      // Hashes are taken newest first, up to kMaxDigest. Example: with a 200ms gossip interval,
      // settle is 600ms, so a message stored 700ms ago is offered and one stored 300ms ago is not
      // yet.
      if (now - it->atNs >= settle) d.Hashes.push_back(it->hash);
    }
    if (!d.Hashes.empty()) digest = Encode(d);
    // Records of dead or left members are dropped once they are older than GossipToTheDeadNs. The
    // local record is never removed.
    std::erase_if(members_, [&](const auto& kv) {
      const Member& m = kv.second;
      return kv.first != cfg_.Name && !isLive(m.state) &&
             now - m.stateChangeNs > cfg_.GossipToTheDeadNs;
    });
    auto eligible = [&](const Member& m) {
      if (m.name == cfg_.Name) return false;
      if (isLive(m.state)) return true;
      return m.state == NodeState::Dead && now - m.stateChangeNs <= cfg_.GossipToTheDeadNs;
    };
    // Targets come from a shuffled round-robin order rather than fresh draws:
    // a message's few transmissions then go to distinct members, which
    // shortens the tail of members that no sender happened to pick.
    std::set<std::string> picked;
    // Bounded by size+1 steps, so stale or ineligible order entries cannot stall the loop. picked
    // keeps each target distinct within one tick.
    for (size_t tries = 0; tries <= members_.size() + 1 &&
                           picked.size() < static_cast<size_t>(std::max(cfg_.GossipNodes, 0));
         tries++) {
      if (gossipIndex_ >= gossipOrder_.size()) {
        gossipOrder_.clear();
        for (const auto& [name, m] : members_) {
          if (eligible(m)) gossipOrder_.push_back(name);
        }
        std::shuffle(gossipOrder_.begin(), gossipOrder_.end(), rng_);
        gossipIndex_ = 0;
        if (gossipOrder_.empty()) break;
      }
      const std::string& name = gossipOrder_[gossipIndex_++];
      auto it = members_.find(name);
      if (it != members_.end() && eligible(it->second) && picked.insert(name).second) {
        targets.push_back(it->second.addr);
      }
    }
  }
  for (const auto& t : targets) {
    std::vector<std::vector<uint8_t>> msgs;
    // An empty list is still passed on. Piggybacked news may fill it, and sendMsgs sends nothing
    // if it stays empty.
    if (!digest.empty()) msgs.push_back(digest);
    sendMsgs(t, std::move(msgs));
  }
  after(cfg_.GossipIntervalNs, [this] { gossipTick(); });
}

// Exchanges whole state with one random alive or recently dead member, then reschedules itself
// with an interval that grows with the live count. Suspect members are not chosen.
void Layer::pushPullTick() {
  std::optional<netx::Endpoint> to;
  int n = 1;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    // The recently dead are candidates too: after a partition heals, an
    // exchange with one of them tells both sides of their deaths, which they
    // refute, so the halves find each other again.
    const int64_t now = time_->Now();
    auto picked = randomMembersLocked(1, [&](const Member& m) {
      if (m.name == cfg_.Name) return false;
      return m.state == NodeState::Alive ||
             (m.state == NodeState::Dead && now - m.stateChangeNs <= cfg_.GossipToTheDeadNs);
    });
    if (!picked.empty()) to = picked[0]->addr;
    n = aliveCountLocked();
  }
  if (to) pushPull(*to, false, nullptr);
  // Whole-state exchanges grow with the cluster; above 32 members they
  // thin out so that the traffic per member stays about flat.
  int64_t interval = cfg_.PushPullIntervalNs;
  // Example: n=64 gives ceil(6-5)+1=2, doubling the interval. n=33 also doubles it, and n=128
  // triples it. At 32 or fewer, the interval stays as configured.
  if (n > 32) interval *= static_cast<int64_t>(std::ceil(std::log2(n) - std::log2(32.0))) + 1;
  after(interval, [this] { pushPullTick(); });
}

// ---- receiving

void Layer::handlePacket(const netx::Endpoint& from, std::span<const uint8_t> data) {
  // Entry point for datagrams from the transport. Counting and the size check happen before
  // decryption, so oversize packets cost no cryptographic work.
  if (closed_) return;
  {
    std::lock_guard lock(mu_);
    stats_.PacketsIn++;
    stats_.BytesIn += data.size();
    // The want-answer budget is per received datagram: onWantLocked spends it across every part of
    // this one packet.
    repairAnswersLeft_ = kMaxRepairAnswers;
    if (data.size() > cfg_.MaxPacketBytes) {
      stats_.DropOversize++;
      return;
    }
  }
  // Packets that fail to decrypt are only counted.
  auto plain = open(data);
  if (!plain) {
    std::lock_guard lock(mu_);
    stats_.DropAuth++;
    return;
  }
  handleMessage(from, *plain, false);
  drain();
}

// Decodes one message and dispatches it. A compound's parts are handled recursively with
// inCompound set, so compounds may be only one level deep. Whole-state messages are rejected here
// because they belong on streams.
void Layer::handleMessage(const netx::Endpoint& from, std::span<const uint8_t> data,
                          bool inCompound) {
  auto msg = Decode(data, cfg_.MaxMembers);
  const bool nested = msg && inCompound && std::holds_alternative<CompoundMsg>(*msg);
  if (!msg || nested || std::holds_alternative<PushPullMsg>(*msg)) {
    std::lock_guard lock(mu_);
    stats_.DropDecode++;
    log_.Debug(
        "gossip dropped a bad datagram",
        {{"from", from.String()}, {"err", msg ? "unexpected message type" : msg.error().Text()}});
    return;
  }
  if (auto* c = std::get_if<CompoundMsg>(&*msg)) {
    for (const auto& part : c->Parts)
      handleMessage(from, part, true);
    return;
  }
  // User messages take mu_ themselves in onUser. They also get the raw encoded bytes, so they can
  // be relayed unchanged.
  if (auto* u = std::get_if<UserMsg>(&*msg)) {
    onUser(*u, data);
    return;
  }
  std::lock_guard lock(mu_);
  // Messages arriving after shutdown are ignored. Every handler below runs with mu_ held and only
  // queues output for the caller's drain.
  if (shutdown_) return;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, PingMsg>) onPingLocked(from, m);
        if constexpr (std::is_same_v<T, IndirectPingMsg>) onIndirectPingLocked(from, m);
        if constexpr (std::is_same_v<T, AckMsg>) onAckLocked(m.Seq);
        if constexpr (std::is_same_v<T, NackMsg>) onNackLocked(m.Seq);
        if constexpr (std::is_same_v<T, SuspectMsg>) suspectLocked(m);
        if constexpr (std::is_same_v<T, AliveMsg>) aliveLocked(m, false);
        if constexpr (std::is_same_v<T, DeadMsg>) deadLocked(m);
        if constexpr (std::is_same_v<T, DigestMsg>) onDigestLocked(from, m);
        if constexpr (std::is_same_v<T, WantMsg>) onWantLocked(from, m);
      },
      *msg);
}

// Pings addressed to another name are dropped, so a stale address that now belongs to someone else
// is not acked.
void Layer::onPingLocked(const netx::Endpoint& from, const PingMsg& m) {
  if (m.Target != cfg_.Name) {
    stats_.DropMisdirected++;
    return;
  }
  // The ack goes to the sender's address, which for a forwarded ping is the relaying member.
  outLocked(from, Encode(AckMsg{m.Seq}));
  // A prober we never heard of means gossip missed us: ask it for the whole
  // state rather than wait for the periodic exchange. Forged names cost at
  // most one exchange per probe interval.
  const int64_t now = time_->Now();
  // pullTo_ holds only one address, and drain performs the pull. The time check limits
  // unknown-prober pulls to one per probe interval.
  if (!m.Source.empty() && !members_.contains(m.Source) && !pullTo_ &&
      now - lastUnknownPullNs_ >= cfg_.ProbeIntervalNs) {
    lastUnknownPullNs_ = now;
    pullTo_ = from;
  }
}

// Forwards a ping for another prober under a fresh sequence number. The relay entry maps the
// target's ack back to the requester, and MaxRelays caps how many relays may be pending at once.
void Layer::onIndirectPingLocked(const netx::Endpoint& from, const IndirectPingMsg& m) {
  if (relays_.size() >= cfg_.MaxRelays) {
    stats_.DropRelays++;
    return;
  }
  const uint32_t seq = nextSeq_++;
  relays_[seq] = Relay{from, m.Seq, m.WantNack};
  outLocked(m.TargetAddr, Encode(PingMsg{seq, m.Target, cfg_.Name}));
  // If the target has not acked within the health-scaled probe timeout, the relay is dropped. When
  // the requester asked for it, a nack tells the requester that we answered but the target did
  // not.
  after(scaledLocked(cfg_.ProbeTimeoutNs), [this, seq] {
    {
      std::lock_guard lock(mu_);
      auto it = relays_.find(seq);
      if (it == relays_.end()) return;
      if (it->second.wantNack && !shutdown_) {
        outLocked(it->second.requester, Encode(NackMsg{it->second.origSeq}));
      }
      relays_.erase(it);
    }
    drain();
  });
}

// Asks the sender for each advertised hash not seen within the dedup window. Nothing is sent when
// all hashes are known.
void Layer::onDigestLocked(const netx::Endpoint& from, const DigestMsg& m) {
  WantMsg want;
  for (uint64_t h : m.Hashes) {
    if (!userSeen_.contains(h)) want.Hashes.push_back(h);
  }
  if (!want.Hashes.empty()) outLocked(from, Encode(want));
}

void Layer::onWantLocked(const netx::Endpoint& from, const WantMsg& m) {
  // Answers go only to members, and a few per datagram however many wants
  // it packs: a forged source address must not turn one small datagram into
  // many towards a stranger or a member.
  const bool member = std::any_of(members_.begin(), members_.end(), [&](const auto& kv) {
    return kv.first != cfg_.Name && isLive(kv.second.state) && kv.second.addr == from;
  });
  if (!member) return;
  // Each hash is answered with the first stored payload that matches, until the datagram's budget
  // runs out. The Repair flag stops the receiver from relaying the payload again.
  for (uint64_t h : m.Hashes) {
    for (const auto& r : recentUser_) {
      if (r.hash != h || repairAnswersLeft_ == 0) continue;
      outLocked(from, Encode(UserMsg{r.payload, true}));
      repairAnswersLeft_--;
      break;
    }
  }
}

// An ack for a relayed ping is passed back under the requester's sequence number. Otherwise it
// completes a probe, and duplicate acks are ignored so health falls only once per probe.
void Layer::onAckLocked(uint32_t seq) {
  if (auto r = relays_.find(seq); r != relays_.end()) {
    outLocked(r->second.requester, Encode(AckMsg{r->second.origSeq}));
    relays_.erase(r);
    return;
  }
  auto p = probes_.find(seq);
  if (p == probes_.end() || p->second.acked) return;
  p->second.acked = true;
  healthDeltaLocked(-1);
}

// Nacks for unknown or finished probes are ignored.
void Layer::onNackLocked(uint32_t seq) {
  auto p = probes_.find(seq);
  if (p != probes_.end()) p->second.nacks++;
}

// Returns whether hash was seen within the dedup window; if it was not, records it as seen now.
// Old records are evicted from the front by age, or while more than 4*MaxMembers are kept.
bool Layer::seenUserLocked(uint64_t hash, int64_t now) {
  while (!userSeenOrder_.empty() && (now - userSeenOrder_.front().first > cfg_.UserDedupWindowNs ||
                                     userSeenOrder_.size() > 4 * cfg_.MaxMembers)) {
    auto [t, h] = userSeenOrder_.front();
    userSeenOrder_.pop_front();
    auto it = userSeen_.find(h);
    // The map entry is erased only while it still holds this order entry's time, so a later record
    // of the same hash is kept.
    if (it != userSeen_.end() && it->second == t) userSeen_.erase(it);
  }
  if (userSeen_.contains(hash)) return true;
  userSeen_[hash] = now;
  userSeenOrder_.emplace_back(now, hash);
  return false;
}

// Keeps payloads for repair answers. Nothing is stored when the repair window is zero or negative,
// and at most 4*kMaxDigest entries are kept, oldest dropped first.
void Layer::recentUserLocked(uint64_t hash, int64_t now, std::span<const uint8_t> payload) {
  if (cfg_.UserRepairWindowNs <= 0) return;
  recentUser_.push_back(RecentUser{hash, now, {payload.begin(), payload.end()}});
  if (recentUser_.size() > 4 * kMaxDigest) recentUser_.pop_front();
}

// Handles a received user message. Duplicates are counted and dropped. New ones are stored for
// repair, relayed onward unless they came as a repair answer, and delivered to the delegate.
void Layer::onUser(const UserMsg& m, std::span<const uint8_t> encoded) {
  std::lock_guard lock(mu_);
  if (shutdown_) return;
  const uint64_t h = fnv1a(m.Payload);
  const int64_t now = time_->Now();
  if (seenUserLocked(h, now)) {
    stats_.UserDuplicate++;
    return;
  }
  stats_.UserDelivered++;
  recentUserLocked(h, now, m.Payload);
  if (m.Repair) {
    stats_.UserRepaired++;
  } else {
    // Queued with an empty node name, so it neither replaces nor is replaced by other news.
    broadcastLocked("", std::vector<uint8_t>(encoded.begin(), encoded.end()));
  }
  emitLocked([payload = m.Payload](Delegate& d) { d.NotifyMsg(payload); });
}

// ---- the membership state machine

void Layer::broadcastLocked(const std::string& node, std::vector<uint8_t> msg,
                            std::function<void()> finished) {
  // Wraps news for the piggyback queue. finished, if given, runs when the queue calls Finished on
  // the broadcast; Leave uses this to learn that its goodbye was spread.
  protoQueue_.QueueBroadcast(
      std::make_shared<ProtoBroadcast>(node, std::move(msg), std::move(finished)));
}

// health_ stays within [0, AwarenessMaxMultiplier-1]. Example: with a maximum multiplier of 8,
// health tops out at 7, so scaledLocked stretches intervals and timeouts up to 8 times.
void Layer::healthDeltaLocked(int d) {
  health_ = std::clamp(health_ + d, 0, std::max(cfg_.AwarenessMaxMultiplier - 1, 0));
}

// At health 0 the configured value is used unchanged.
int64_t Layer::scaledLocked(int64_t ns) const {
  return ns * (health_ + 1);
}

int Layer::aliveCountLocked() const {
  int n = 0;
  for (const auto& [name, m] : members_)
    n += isLive(m.state);
  return n;
}

void Layer::recountLocked() {
  // A leaving member still counts itself, so that its goodbye goes out as
  // many times as any news about a cluster of this size.
  numAlive_ = aliveCountLocked() + (leaving_ ? 1 : 0);
}

// Partial Fisher-Yates shuffle over the members that pass ok. Only the first k slots are
// randomised, so a random k-subset costs k swaps. The pointers stay valid only while mu_ is held
// and members_ is unchanged.
std::vector<Layer::Member*> Layer::randomMembersLocked(
    size_t k, const std::function<bool(const Member&)>& ok) {
  std::vector<Member*> c;
  for (auto& [name, m] : members_) {
    if (ok(m)) c.push_back(&m);
  }
  k = std::min(k, c.size());
  for (size_t i = 0; i < k; i++) {
    std::uniform_int_distribution<size_t> d(i, c.size() - 1);
    std::swap(c[i], c[d(rng_)]);
  }
  c.resize(k);
  return c;
}

Node Layer::nodeOfLocked(const Member& m) const {
  return Node{m.name, addrBytes(m.addr), m.addr.port, m.meta, m.state, m.inc};
}

// Example: our incarnation 4 and a rumour at 7 give incarnation 8, which beats the rumour at every
// receiver. The new alive news is queued for piggybacking.
void Layer::refuteLocked(uint32_t atLeast) {
  incarnation_ = std::max(incarnation_, atLeast) + 1;
  Member& self = members_[cfg_.Name];
  self.inc = incarnation_;
  stats_.Refutations++;
  log_.Debug("gossip refuting a rumour about this member", {{"incarnation", incarnation_}});
  broadcastLocked(cfg_.Name, Encode(AliveMsg{incarnation_, cfg_.Name, self.addr, self.meta}));
}

void Layer::reportConflictLocked(Member& held, const AliveMsg& claim) {
  // Every rumour of the other claim would repeat the report: once per
  // claiming address is enough for the user to act on.
  if (held.lastConflict == claim.Addr) return;
  held.lastConflict = claim.Addr;
  Node other{claim.Node, addrBytes(claim.Addr), claim.Addr.port,
             claim.Meta, NodeState::Alive,      claim.Incarnation};
  emitLocked([a = nodeOfLocked(held), other](Delegate& d) { d.NotifyConflict(a, other); });
  log_.Warn("gossip member name claimed by two addresses",
            {{"member", claim.Node}, {"addr", held.addr.String()}, {"other", claim.Addr.String()}});
}

// Applies alive news. About ourselves, it either reports a name conflict or refutes. About an
// unknown member, it adds one. About a known member, it accepts a newer incarnation, or a new
// address once the old holder is dead or left.
void Layer::aliveLocked(const AliveMsg& m, bool) {
  if (m.Node.empty()) return;
  if (m.Node == cfg_.Name) {
    Member& self = members_[cfg_.Name];
    if (m.Addr != self.addr) {
      // Another process claims our name: refuting would only start a race of
      // incarnations that nobody wins, so tell the user, once per address.
      reportConflictLocked(self, m);
      return;
    }
    // While leaving, we must not undo our departure, and older news is stale.
    if (leaving_ || m.Incarnation < incarnation_) return;
    // Our own news echoed back needs no answer. A same-incarnation claim with different metadata
    // still triggers a refute.
    if (m.Incarnation == incarnation_ && m.Meta == self.meta) return;
    refuteLocked(m.Incarnation);
    return;
  }
  const int64_t now = time_->Now();
  auto it = members_.find(m.Node);
  if (it == members_.end()) {
    // New names beyond MaxMembers are dropped and counted.
    if (members_.size() >= cfg_.MaxMembers) {
      stats_.DropMembers++;
      return;
    }
    Member& n = members_[m.Node];
    n.name = m.Node;
    n.addr = m.Addr;
    n.meta = m.Meta;
    n.inc = m.Incarnation;
    n.stateChangeNs = now;
    // A newcomer goes to a random place in the probe and gossip orders, so
    // that it is reached within one round whatever the orders' positions.
    for (auto [order, index] :
         {std::pair{&probeOrder_, probeIndex_}, {&gossipOrder_, gossipIndex_}}) {
      // Inserting between the current index and the end keeps the newcomer in the part of the
      // round not yet visited. Example: index 3 in an order of 10 picks a slot from 3 to 10.
      std::uniform_int_distribution<size_t> pos(index, order->size());
      order->insert(order->begin() + static_cast<std::ptrdiff_t>(pos(rng_)), m.Node);
    }
    recountLocked();
    broadcastLocked(m.Node, Encode(m));
    emitLocked([node = nodeOfLocked(n)](Delegate& d) { d.NotifyJoin(node); });
    log_.Debug("gossip member joined", {{"member", m.Node}, {"addr", m.Addr.String()}});
    return;
  }
  Member& n = it->second;
  const bool wasLive = isLive(n.state);
  // A different address for a live member is a conflict and changes nothing. For a dead or left
  // member, it is taken as a restart at the new address, at any incarnation.
  if (n.addr != m.Addr) {
    if (wasLive) {
      reportConflictLocked(n, m);
      return;
    }
  } else if (m.Incarnation <= n.inc) {
    return;
  }
  const bool changed = n.meta != m.Meta || n.addr != m.Addr;
  n.inc = m.Incarnation;
  n.meta = m.Meta;
  n.addr = m.Addr;
  // Clearing the suspicion makes its pending timer find no suspicion and return.
  n.susp.reset();
  if (n.state != NodeState::Alive) {
    n.state = NodeState::Alive;
    n.stateChangeNs = now;
  }
  recountLocked();
  broadcastLocked(m.Node, Encode(m));
  // wasLive covers Suspect, so a member returning from suspicion is not a new join. A notification
  // goes out only on return from dead or left, or on changed metadata or address.
  if (!wasLive) {
    emitLocked([node = nodeOfLocked(n)](Delegate& d) { d.NotifyJoin(node); });
    log_.Debug("gossip member is alive again", {{"member", m.Node}});
  } else if (changed) {
    emitLocked([node = nodeOfLocked(n)](Delegate& d) { d.NotifyUpdate(node); });
  }
}

// Applies suspect news. Unknown members and stale incarnations are ignored. About ourselves, it
// raises health and refutes. A new suspicion moves an Alive member to Suspect and starts its
// timer. A further report from a new name counts as a confirmation.
void Layer::suspectLocked(const SuspectMsg& m) {
  auto it = members_.find(m.Node);
  if (it == members_.end()) return;
  Member& n = it->second;
  if (m.Incarnation < n.inc) return;
  if (m.Node == cfg_.Name) {
    if (leaving_) return;
    // Being suspected means others did not hear from us in time: maybe we
    // are the slow one, so probe more patiently for a while.
    healthDeltaLocked(1);
    refuteLocked(m.Incarnation);
    return;
  }
  if (n.state == NodeState::Suspect && n.susp) {
    // Confirmations beyond the expected number change nothing, and a flood
    // of made-up names must not grow the set.
    if (n.susp->confirmations < n.susp->k && n.susp->confirmers.insert(m.From).second) {
      n.susp->confirmations++;
      // Re-arming with the shorter deadline makes the new timer fire first. The older timer later
      // finds the suspicion gone.
      armSuspicionLocked(n);
      broadcastLocked(m.Node, Encode(m));
    }
    return;
  }
  // Dead and left members are not moved back to Suspect.
  if (n.state != NodeState::Alive) return;
  n.inc = m.Incarnation;
  n.state = NodeState::Suspect;
  n.stateChangeNs = time_->Now();
  // The first reporter is recorded as a confirmer but not counted, so confirmations counts only
  // later reporters.
  startSuspicionLocked(n, m.From);
  broadcastLocked(m.Node, Encode(m));
  log_.Debug("gossip member suspected", {{"member", m.Node}, {"from", m.From}});
}

// Sizes the suspicion from the current live count n, which includes ourselves.
void Layer::startSuspicionLocked(Member& m, const std::string& from) {
  const int n = aliveCountLocked();
  auto s = std::make_unique<Suspicion>();
  // Example: SuspicionMult=4 and n=10 give k=min(2, 8)=2. With n=3, k is 1. With n=2 or fewer, k
  // is 0, which makes the deadline minNs.
  s->k = std::max(0, std::min(cfg_.SuspicionMult - 2, n - 2));
  // scale is log10(n), but at least 1. Example: a 1s probe interval with SuspicionMult=4 gives
  // minNs=4s up to 10 members and 8s at 100.
  const double scale = std::max(1.0, std::log10(std::max(1.0, static_cast<double>(n))));
  s->minNs =
      static_cast<int64_t>(cfg_.SuspicionMult * scale * static_cast<double>(cfg_.ProbeIntervalNs));
  s->maxNs = cfg_.SuspicionMaxTimeoutMult * s->minNs;
  s->startNs = time_->Now();
  s->confirmers.insert(from);
  s->gen = ++suspGen_;
  m.susp = std::move(s);
  armSuspicionLocked(m);
}

// Arms a timer for the current deadline. A deadline already past becomes a zero delay in after().
void Layer::armSuspicionLocked(Member& m) {
  const int64_t delay = m.susp->deadline() - time_->Now();
  after(delay, [this, name = m.name, gen = m.susp->gen] { suspicionExpired(name, gen); });
}

void Layer::suspicionExpired(const std::string& name, uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    auto it = members_.find(name);
    if (shutdown_ || it == members_.end()) return;
    Member& m = it->second;
    // The gen check rejects timers from replaced or cleared suspicions. The time check rejects a
    // timer that fires before the current deadline.
    if (!m.susp || m.susp->gen != gen || time_->Now() < m.susp->deadline()) return;
    stats_.DeathsDeclared++;
    log_.Debug("gossip suspect member declared dead", {{"member", name}});
    deadLocked(DeadMsg{m.inc, name, cfg_.Name});
  }
  drain();
}

// Applies dead news. A member's own dead message (From equals Node) means it left; any other means
// it failed. Unknown members and lower incarnations are ignored. Non-live records are not changed
// again, except that a goodbye arriving after we declared the member dead corrects it to Left.
void Layer::deadLocked(const DeadMsg& m) {
  auto it = members_.find(m.Node);
  if (it == members_.end()) return;
  Member& n = it->second;
  if (m.Incarnation < n.inc) return;
  if (n.state == NodeState::Dead && m.From == m.Node && m.Node != cfg_.Name) {
    // We declared it failed before its goodbye reached us: it left. The
    // departure was reported already; only the record is set right.
    n.state = NodeState::Left;
    n.inc = m.Incarnation;
    broadcastLocked(m.Node, Encode(m));
    return;
  }
  // Repeats for an already dead or left member stop here, so each departure is reported once.
  if (!isLive(n.state)) return;
  if (m.Node == cfg_.Name) {
    if (leaving_) return;
    healthDeltaLocked(1);
    refuteLocked(m.Incarnation);
    return;
  }
  n.inc = m.Incarnation;
  // Suspect counts as live here, so a suspect can go straight to Dead or Left.
  n.state = m.From == m.Node ? NodeState::Left : NodeState::Dead;
  n.stateChangeNs = time_->Now();
  n.susp.reset();
  recountLocked();
  broadcastLocked(m.Node, Encode(m));
  emitLocked([node = nodeOfLocked(n)](Delegate& d) { d.NotifyLeave(node); });
  log_.Debug("gossip member gone", {{"member", m.Node}, {"state", StateName(n.state)}});
}

// ---- whole-state exchange

PushPullMsg Layer::localStateLocked(bool join) {
  // Snapshot of every record, including dead and left ones, for a whole-state exchange.
  PushPullMsg msg;
  msg.Join = join;
  for (const auto& [name, m] : members_)
    msg.Members.push_back(MemberState{name, m.addr, m.meta, m.inc, m.state});
  return msg;
}

// Replays a remote table through the ordinary handlers, so the same incarnation rules apply as for
// gossip.
void Layer::mergeStateLocked(const std::vector<MemberState>& remote, const std::string&) {
  for (const auto& s : remote) {
    switch (s.State) {
      case NodeState::Alive:
        aliveLocked(AliveMsg{s.Incarnation, s.Name, s.Addr, s.Meta}, false);
        break;
      // A remote Left record is replayed as that member's own goodbye.
      case NodeState::Left: deadLocked(DeadMsg{s.Incarnation, s.Name, s.Name}); break;
      // Another member's verdict is only a reason to check for ourselves.
      case NodeState::Dead:
      case NodeState::Suspect: suspectLocked(SuspectMsg{s.Incarnation, s.Name, cfg_.Name}); break;
    }
  }
}

// Merges under mu_, queues the delegate's merge of user state when any was sent, and delivers both
// through drain.
void Layer::mergeRemote(const PushPullMsg& m, bool join) {
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    mergeStateLocked(m.Members, "");
    if (!m.UserState.empty()) {
      emitLocked([st = m.UserState, join](Delegate& d) { d.MergeRemoteState(st, join); });
    }
  }
  drain();
}

// Sends our state to one peer over a stream and merges its reply. done, if given, receives the
// outcome, including early failures before any traffic. Without done, the call is fire-and-forget.
void Layer::pushPull(const netx::Endpoint& to, bool join, std::function<void(errs::Status)> done) {
  auto finish = [done](errs::Status st) {
    if (done) done(std::move(st));
  };
  PushPullMsg msg;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return finish(errs::Fail(ErrClosed));
    msg = localStateLocked(join);
    stats_.StreamsOut++;
  }
  // User state is taken outside mu_ because it calls the delegate.
  msg.UserState = events_->LocalState(join);
  auto req = Encode(msg);
  // Checked before sealing, against the plaintext limit; the transport's own limit includes room
  // for the seal.
  if (req.size() > cfg_.MaxStreamBytes) {
    std::lock_guard lock(mu_);
    stats_.DropOversize++;
    return finish(errs::Fail(ErrTooLarge));
  }
  transport_->Exchange(
      to, seal(std::move(req)), cfg_.StreamTimeoutNs,
      [this, join, finish, to](errs::Result<std::vector<uint8_t>> r) {
        if (!r) {
          log_.Debug("gossip state exchange failed", {{"addr", to.String()}, {"err", r.error()}});
          return finish(std::unexpected(r.error()));
        }
        auto plain = open(*r);
        if (!plain) {
          std::lock_guard lock(mu_);
          stats_.DropAuth++;
          return finish(std::unexpected(plain.error()));
        }
        auto m = Decode(*plain, cfg_.MaxMembers);
        if (!m || !std::holds_alternative<PushPullMsg>(*m)) {
          std::lock_guard lock(mu_);
          stats_.DropDecode++;
          return finish(errs::Fail(m ? errs::Error(ErrUnknownType) : m.error()));
        }
        mergeRemote(std::get<PushPullMsg>(*m), join);
        finish({});
      });
}

// Answers a peer's whole-state exchange. Any failure returns an empty reply.
std::vector<uint8_t> Layer::handleStream(const netx::Endpoint& from,
                                         std::span<const uint8_t> data) {
  if (closed_) return {};
  {
    std::lock_guard lock(mu_);
    stats_.StreamsIn++;
  }
  auto plain = open(data);
  if (!plain) {
    std::lock_guard lock(mu_);
    stats_.DropAuth++;
    return {};
  }
  auto m = Decode(*plain, cfg_.MaxMembers);
  if (!m || !std::holds_alternative<PushPullMsg>(*m)) {
    std::lock_guard lock(mu_);
    stats_.DropDecode++;
    log_.Debug("gossip dropped a bad stream", {{"from", from.String()}});
    return {};
  }
  auto& in = std::get<PushPullMsg>(*m);
  PushPullMsg resp;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return {};
    // Our state is captured before the peer's is merged, so the reply shows our view as it was
    // before the merge.
    resp = localStateLocked(in.Join);
  }
  resp.UserState = events_->LocalState(in.Join);
  mergeRemote(in, in.Join);
  return seal(Encode(resp));
}

// ---- operations

JoinResult Layer::Join(std::span<const std::string> addrs) {
  // Starts a join exchange with each address at once and blocks until all of them report. Success
  // with at least one peer means no error; with none, the last error is wrapped. Callbacks hold
  // the shared State, so their final notify stays valid even after Join has returned.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t remaining = 0;
    int ok = 0;
    std::optional<errs::Error> last;
  };
  auto st = std::make_shared<State>();
  st->remaining = addrs.size();
  for (const auto& a : addrs) {
    auto ep = netx::Endpoint::Parse(a);
    // An unparseable address counts as finished, with its parse error.
    if (!ep) {
      std::lock_guard lock(st->mu);
      st->last = ep.error();
      st->remaining--;
      continue;
    }
    pushPull(*ep, true, [st](errs::Status s) {
      {
        std::lock_guard lock(st->mu);
        if (s) {
          st->ok++;
        } else {
          st->last = s.error();
        }
        st->remaining--;
      }
      st->cv.notify_all();
    });
  }
  std::unique_lock lock(st->mu);
  // With an empty address list, remaining is already zero and this returns at once with Joined 0.
  st->cv.wait(lock, [&] { return st->remaining == 0; });
  JoinResult r;
  r.Joined = st->ok;
  if (st->ok == 0 && st->last) r.Err = std::unexpected(errs::Wrap(*st->last, "gossip: join"));
  return r;
}

// Only alive and suspect members are returned.
std::vector<Node> Layer::Members() {
  std::lock_guard lock(mu_);
  std::vector<Node> out;
  for (const auto& [name, m] : members_) {
    if (isLive(m.state)) out.push_back(nodeOfLocked(m));
  }
  return out;
}

// Includes dead and left records not yet reaped.
std::vector<Node> Layer::AllMembers() {
  std::lock_guard lock(mu_);
  std::vector<Node> out;
  for (const auto& [name, m] : members_)
    out.push_back(nodeOfLocked(m));
  return out;
}

std::optional<Node> Layer::Find(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = members_.find(name);
  if (it == members_.end()) return std::nullopt;
  return nodeOfLocked(it->second);
}

// Read without mu_, so it reflects the last recount. While leaving, it still includes this member.
int Layer::NumMembers() {
  return numAlive_.load();
}

Node Layer::LocalNode() {
  std::lock_guard lock(mu_);
  return nodeOfLocked(members_[cfg_.Name]);
}

// Copy taken under mu_, with health and queue length added at read time.
Stats Layer::GetStats() {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.Health = health_;
  s.QueuedBroadcasts = protoQueue_.NumQueued();
  return s;
}

// Marks this member Left, queues its goodbye, and waits until the queue reports the goodbye
// spread, the time-out passes or Shutdown is called. A second call returns success at once. With
// no other live members there is nobody to tell, and it also returns at once.
errs::Status Layer::Leave(int64_t timeoutNs) {
  bool others = false;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return errs::Fail(ErrClosed);
    if (leaving_) return {};
    leaving_ = true;
    Member& self = members_[cfg_.Name];
    self.state = NodeState::Left;
    self.stateChangeNs = time_->Now();
    // Counted after our own record became Left, so only other live members count.
    others = aliveCountLocked() > 0;
    recountLocked();
    if (others) {
      // From equals our name, so receivers record us as Left rather than Dead.
      broadcastLocked(cfg_.Name, Encode(DeadMsg{incarnation_, cfg_.Name, cfg_.Name}), [this] {
        {
          std::lock_guard l(leaveMu_);
          leaveDone_ = true;
        }
        leaveCv_.notify_all();
      });
    }
  }
  if (!others) return {};
  after(timeoutNs, [this] {
    {
      std::lock_guard l(leaveMu_);
      leaveTimedOut_ = true;
    }
    leaveCv_.notify_all();
  });
  std::unique_lock l(leaveMu_);
  leaveCv_.wait(l, [&] { return leaveDone_ || leaveTimedOut_ || leaveStop_; });
  // A Shutdown during the wait also ends here, as an error.
  if (!leaveDone_) return errs::Fail(errs::Error("gossip: leave not spread before the time-out"));
  return {};
}

// Stops the layer once; later calls succeed without effect. closed_ stops sending and receiving,
// and shutdown_ stops handlers and timer work.
errs::Status Layer::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return {};
    shutdown_ = true;
    closed_ = true;
  }
  {
    // Detaching self stops timers that fire later, and the wait lets running callbacks finish
    // before the transport closes.
    std::unique_lock lock(guard_->m);
    guard_->self = nullptr;
    guard_->cv.wait(lock, [&] { return guard_->inflight == 0; });
  }
  {
    std::lock_guard l(leaveMu_);
    leaveStop_ = true;
  }
  leaveCv_.notify_all();
  // Leave waiters are released and the transport is closed only after no timer callback can still
  // be using them.
  if (transport_) transport_->Close();
  protoQueue_.Reset();
  return {};
}

}  // namespace velmora::gossip
