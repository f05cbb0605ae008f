/*
 * Keeps this node's replica of the cluster document and connects it to the gossip layer. New seeds
 * the own record and loaded state, and Start creates the layer and the join, purge and save
 * threads. The layer then calls back with deltas (NotifyMsg), whole states (MergeRemoteState) and
 * membership events, which update doc_ and the liveness table. Each merge happens under mu_ and
 * returns copies; broadcasts, disk marking and subscriber signals run only after the lock is
 * released. Close undoes Start in reverse order and saves once more.
 */
#include "internal/cluster/cluster.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>

#include "internal/netx/endpoint.h"

namespace velmora::cluster {

namespace {

// A gossip member's node ID: its name as 32 hex digits, else the first 16
// bytes of its metadata.
std::optional<id::ID> peerID(const gossip::Node& n) {
  // A name that parses as an ID wins. Otherwise at least 16 bytes of metadata are needed, so a
  // member with neither gives nullopt and its events are ignored.
  if (auto v = id::Parse(n.Name)) return *v;
  if (n.Meta.size() >= 16) {
    id::ID v;
    std::copy_n(n.Meta.begin(), 16, v.bytes.begin());
    return v;
  }
  return std::nullopt;
}

// The member's address without port; IPv4-mapped IPv6 becomes IPv4.
std::optional<std::string> addrFromNode(const gossip::Node& n) {
  char buf[INET6_ADDRSTRLEN] = {};
  // Only 4-byte (IPv4) and 16-byte (IPv6) addresses are accepted; any other length gives no
  // address.
  if (n.Addr.size() == 4) {
    if (!inet_ntop(AF_INET, n.Addr.data(), buf, sizeof buf)) return std::nullopt;
    return std::string(buf);
  }
  if (n.Addr.size() != 16) return std::nullopt;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped, mapped + 12, n.Addr.begin())) {
    if (!inet_ntop(AF_INET, n.Addr.data() + 12, buf, sizeof buf)) return std::nullopt;
  } else if (!inet_ntop(AF_INET6, n.Addr.data(), buf, sizeof buf)) {
    return std::nullopt;
  }
  return std::string(buf);
}

// "host:port" with the host resolved to an address, as the gossip layer
// takes it.
errs::Result<std::string> resolve(const std::string& hostPort) {
  // A literal address needs no lookup; only host names reach getaddrinfo.
  if (auto ep = netx::Endpoint::Parse(hostPort)) return ep->String();
  // The split is at the last colon, so a bracketed IPv6 host keeps its inner colons.
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return errs::Fail(errs::Errorf("missing port in {}", hostPort));
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  // The size check keeps "[]" from being stripped to an empty host.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  // Restricting to datagram sockets stops getaddrinfo from listing each address once per socket
  // type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return errs::Fail(errs::Errorf("resolve {}: {}", host, gai_strerror(rc)));
  std::optional<netx::Endpoint> ep;
  // The first result that Endpoint accepts is taken; later ones are not examined.
  for (auto* a = res; a && !ep; a = a->ai_next)
    ep = netx::Endpoint::FromSockaddr(a->ai_addr, a->ai_addrlen);
  ::freeaddrinfo(res);
  if (!ep) return errs::Fail(errs::Errorf("resolve {}: no address", host));
  return ep->String();
}

// Whether two copies of a node record hold the same write. Observations are
// left out: the owner adds them without a new version while it throttles its
// broadcasts, and a delta too big for a datagram goes without them, so a
// peer's copy of the current version may hold older ones.
bool sameWrite(const NodeRecord& a, const NodeRecord& b) {
  // The comparison runs on copies with Observed cleared, so only the remaining fields decide
  // equality.
  NodeRecord x = a, y = b;
  x.Observed.clear();
  y.Observed.clear();
  return x == y;
}

class deltaBroadcast final : public gossip::Broadcast {
 public:
  deltaBroadcast(std::string key, std::vector<uint8_t> msg)
      : key_(std::move(key)), msg_(std::move(msg)) {}
  // True only against another deltaBroadcast with an equal key, so deltas under different keys
  // never invalidate each other.
  bool Invalidates(const gossip::Broadcast& o) const override {
    const auto* d = dynamic_cast<const deltaBroadcast*>(&o);
    return d && d->key_ == key_;
  }
  std::span<const uint8_t> Message() const override { return msg_; }

 private:
  std::string key_;
  std::vector<uint8_t> msg_;
};

}  // namespace

// Non-positive durations fall back to the defaults: PurgeEveryNs = 0 gives one hour, and MaxAgeSec
// = -5 gives 30 days.
Cluster::Cluster(Config cfg)
    : cfg_(std::move(cfg)),
      self_(cfg_.Self),
      time_(cfg_.Time),
      log_(cfg_.Log ? cfg_.Log->With({"comp", "cluster"})
                    : logging::Logger(logging::Level::Info, logging::StderrWriter())
                          .With({"comp", "cluster"})),
      purgeEveryNs_(cfg_.PurgeEveryNs > 0 ? cfg_.PurgeEveryNs : kDefaultPurgeEveryNs),
      maxAgeSec_(cfg_.MaxAgeSec > 0 ? cfg_.MaxAgeSec : kDefaultMaxAgeSec),
      saveDebounceNs_(cfg_.SaveDebounceNs > 0 ? cfg_.SaveDebounceNs : kDefaultSaveDebounceNs),
      queue_(
          [this] {
            // The queue reads the member count through the atomic rather than layer(), so it never
            // takes layerMu_. Before Start, and after destruction clears the pointer, the count is
            // 1.
            auto* l = counted_.load();
            return l ? l->NumMembers() : 1;
          },
          4) {
  // Without a configured time source, the Cluster owns a RealTime and time_ points into it, so
  // both live exactly as long as the Cluster.
  if (!time_) {
    ownTime_ = std::make_unique<timebase::RealTime>();
    time_ = ownTime_.get();
  }
}

errs::Result<std::unique_ptr<Cluster>> Cluster::New(Config cfg) {
  // A zero ID or a non-positive gossip port is refused before any member is built.
  if (cfg.Self.IsZero()) return errs::Fail(ErrSelfZero);
  if (cfg.GossipPort <= 0) return errs::Fail(ErrGossipPort);
  std::unique_ptr<Cluster> c(new Cluster(std::move(cfg)));
  const Config& k = c->cfg_;
  NodeRecord own;
  own.ID = k.Self;
  own.Name = k.Name;
  own.AppVersion = k.AppVersion;
  own.Volume = k.Volume;
  own.OutputDelayMs = k.OutputDelayMs;
  own.OutputDevice = k.OutputDevice;
  own.Channel = k.Channel;
  own.OutputDevices = k.OutputDevices;
  own.OutputBackend = k.OutputBackend;
  own.InputDevices = k.InputDevices;
  own.Caps = k.Caps;
  own.Disabled = k.Disabled;
  own.SpotifyEndpoints = k.SpotifyEndpoints;
  own.Following = k.Following;
  own.Addrs = k.Addrs;
  own.HTTPPort = k.HTTPPort;
  own.StreamPort = k.StreamPort;
  own.SourcePort = k.SourcePort;
  own.GossipPort = k.GossipPort;
  own.ControlPort = k.ControlPort;
  // Every process starts its own record at version 1. Peers that remember a higher version for
  // this ID are out-voted later by liftOwnLocked.
  own.Version = 1;
  own.UpdatedAt = c->nowUnix();
  c->doc_.Nodes[k.Self] = std::move(own);
  // The own record is already in doc_ when the state file is loaded.
  if (!k.StatePath.empty()) c->loadInto();
  // Self counts as alive from construction on, before any gossip event arrives.
  c->live_.markAlive(k.Self, c->nowUnix());
  return c;
}

Cluster::~Cluster() {
  // Close stops and joins the threads before counted_ is cleared, so no queue callback sees the
  // pointer go away mid-run.
  Close();
  counted_.store(nullptr);
}

std::shared_ptr<gossip::Layer> Cluster::layer() {
  std::lock_guard l(layerMu_);
  return layer_;
}

errs::Status Cluster::Start() {
  {
    std::lock_guard l(mu_);
    // Start succeeds once. A second call is a no-op, and a call after Close fails.
    if (closed_) return errs::Fail(ErrClosed);
    if (started_) return {};
    started_ = true;
  }
  gossip::Config gc = gossip::DefaultLANConfig();
  // The member name is the ID's text form, which peerID parses back on other nodes.
  gc.Name = self_.String();
  gc.BindAddr = cfg_.BindAddr.empty() ? "0.0.0.0" : cfg_.BindAddr;
  gc.BindPort = cfg_.GossipPort;
  gc.AdvertisePort = cfg_.GossipPort;
  gc.Events = this;
  gc.Time = time_;
  if (cfg_.Transport) gc.Transport = cfg_.Transport();
  if (log_.Enabled(logging::Level::Debug)) {
    // The gossip layer's log lines lose their trailing newlines and go to this logger at debug
    // level.
    gc.Log = logging::Logger(logging::Level::Debug, [log = log_](std::string_view line) {
      while (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
      log.Debug(line);
    });
  }
  // The tuning hook runs last, so it can override anything set above, such as AdvertiseAddr.
  if (cfg_.TuneGossip) cfg_.TuneGossip(gc);
  auto l = gossip::Layer::Create(std::move(gc));
  if (!l) return errs::Fail(errs::Wrap(l.error(), "cluster: create gossip layer"));
  std::shared_ptr<gossip::Layer> created = std::move(*l);
  {
    std::lock_guard g(layerMu_);
    // layer_ is published before the threads start, so tryJoin's layer() finds it.
    layer_ = created;
  }
  counted_.store(created.get());
  // The join thread runs only with a discovery queue, and the save thread only with a state path.
  if (cfg_.Peers) joinTask_ = std::jthread([this](std::stop_token st) { joinLoop(st); });
  const int64_t start = time_->Now();
  purgeTask_ = std::jthread([this, start](std::stop_token st) { purgeLoop(st, start); });
  if (!cfg_.StatePath.empty())
    saveTask_ = std::jthread([this](std::stop_token st) { saveLoop(st); });
  return {};
}

// Every address is resolved first. Addresses that fail are skipped as long as one resolves; the
// first error is reported only when none does.
errs::Status Cluster::Join(std::span<const std::string> addrs) {
  if (addrs.empty()) return {};
  auto l = layer();
  if (!l) return errs::Fail(ErrJoinBeforeStart);
  std::vector<std::string> resolved;
  std::optional<errs::Error> firstErr;
  for (const auto& a : addrs) {
    auto r = resolve(a);
    if (r) {
      resolved.push_back(std::move(*r));
    } else if (!firstErr) {
      firstErr = r.error();
    }
  }
  if (resolved.empty()) return errs::Fail(errs::Wrap(*firstErr, "cluster: join"));
  auto res = l->Join(resolved);
  if (!res.Err) return errs::Fail(errs::Wrap(res.Err.error(), "cluster: join"));
  return {};
}

errs::Status Cluster::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  {
    // The timer's callback shares save_. Marking it closed and dropping the timer under its lock
    // stops further armed saves.
    std::lock_guard l(save_->mu);
    save_->closed = true;
    // The armed callback holds save_; dropping the timer breaks that cycle.
    if (save_->timer) save_->timer->Stop();
    save_->timer.reset();
  }
  // Stops are requested before Leave, so the loops can wind down while the layer says goodbye.
  joinTask_.request_stop();
  purgeTask_.request_stop();
  saveTask_.request_stop();
  if (auto l = layer()) {
    if (auto st = l->Leave(kLeaveTimeoutNs); !st)
      log_.Warn("gossip layer leave failed", {{"err", st.error()}});
    if (auto st = l->Shutdown(); !st)
      log_.Warn("gossip layer shutdown failed", {{"err", st.error()}});
  }
  // The threads are joined only after Shutdown. joinTask_ may still be inside Join on the layer
  // until then.
  for (auto* t : {&joinTask_, &purgeTask_, &saveTask_}) {
    if (t->joinable()) t->join();
  }
  if (!cfg_.StatePath.empty()) {
    // The final save runs after the save thread has ended, so two saves never overlap.
    if (auto st = saveState(); !st)
      log_.Warn("cluster state save on close failed",
                {{"path", cfg_.StatePath}, {"err", st.error()}});
  }
  std::vector<std::shared_ptr<Signal>> subs;
  {
    std::lock_guard l(mu_);
    // The list is taken under mu_, but the signals are closed outside it.
    subs.swap(subs_);
  }
  for (auto& s : subs)
    s->Close();
  return {};
}

std::shared_ptr<Signal> Cluster::Subscribe() {
  auto s = std::make_shared<Signal>();
  std::lock_guard l(mu_);
  // A subscriber arriving after Close gets an already-closed signal instead of one that would
  // never be raised.
  if (closed_) {
    s->Close();
  } else {
    subs_.push_back(s);
  }
  return s;
}

void Cluster::notify() {
  std::vector<std::shared_ptr<Signal>> subs;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // Subscribers are copied under mu_ and raised after unlocking, so Raise never runs while mu_
    // is held.
    subs = subs_;
  }
  for (auto& s : subs)
    s->Raise();
}

cluster::Snapshot Cluster::Snapshot() {
  Document d = CloneDocument();
  // The document and the liveness table are copied under their own locks, one after the other, and
  // never held together.
  return buildSnapshot(d, live_.copy(), nowUnix(), self_);
}

std::vector<std::string> Cluster::DialCandidates(const id::ID& node) {
  return dialCandidates(CloneDocument(), node);
}

Document Cluster::CloneDocument() {
  std::lock_guard l(mu_);
  return doc_.clone();
}

uint64_t Cluster::DroppedRecords() {
  std::lock_guard l(mu_);
  return doc_.Dropped;
}

void Cluster::enqueueBroadcast(Kind k, const id::ID& key, const delta& d) {
  queue_.QueueBroadcast(std::make_shared<deltaBroadcast>(broadcastKey(k, key), encodeDelta(k, d)));
}

void Cluster::broadcastOwn(const NodeRecord& r) {
  log_.Debug("broadcast own record", {{"version", r.Version}});
  enqueueBroadcast(Kind::Node, id::ID{}, deltaOf(r));
  notify();
}

void Cluster::broadcastNode(const NodeRecord& r) {
  log_.Debug("broadcast node record", {{"id", r.ID}, {"version", r.Version}});
  enqueueBroadcast(Kind::Node, id::ID{}, deltaOf(r));
  notify();
}

// Gossip layer callbacks.

std::vector<uint8_t> Cluster::NodeMeta(size_t limit) {
  // When the metadata budget cannot fit the 16 ID bytes, no metadata is sent. Peers then rely on
  // the name alone.
  if (limit < self_.bytes.size()) return {};
  return {self_.bytes.begin(), self_.bytes.end()};
}

std::vector<std::vector<uint8_t>> Cluster::GetBroadcasts(int overhead, int limit) {
  return queue_.GetBroadcasts(overhead, limit);
}

std::vector<uint8_t> Cluster::LocalState(bool) {
  Document copy = CloneDocument();
  // Each exchange sends the whole document; the join flag does not change what is sent.
  std::string s = encodeDocument(copy);
  return {s.begin(), s.end()};
}

void Cluster::NotifyMsg(std::span<const uint8_t> msg) {
  if (msg.empty()) return;
  auto dec = decodeDelta(msg);
  if (!dec) {
    // Undecodable deltas are counted in badInputs_ and otherwise dropped.
    badInputs_++;
    log_.Debug("bad gossip delta", {{"err", dec.error()}});
    return;
  }
  delta& d = dec->d;
  bool changed = false, tracked = false;
  std::optional<NodeRecord> own;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // changed leads to notify and tracked leads to markDirty. Name and Preset changes are always
    // tracked, Settings only for this node's own group, and Node and Playback never.
    switch (static_cast<Kind>(dec->kind)) {
      case Kind::Name:
        changed = tracked = doc_.mergeGroupName(d.Name ? &*d.Name : nullptr, d.Group);
        break;
      case Kind::Node:
        // A delta sent without observations takes over the observations this node holds for that
        // record, so merging it does not wipe them.
        if (d.Node && d.ObservedOmitted) {
          // Left out to fit the datagram: the observations held stay until a
          // whole state or a smaller record brings newer ones.
          if (auto h = doc_.Nodes.find(d.Node->ID); h != doc_.Nodes.end())
            d.Node->Observed = h->second.Observed;
        }
        changed = doc_.mergeNode(d.Node ? &*d.Node : nullptr, self_);
        break;
      case Kind::Playback:
        changed = doc_.mergePlayback(d.Playback ? &*d.Playback : nullptr, d.Group);
        break;
      case Kind::Preset:
        changed = tracked = doc_.mergeStreamPreset(d.Preset ? &*d.Preset : nullptr, d.Group);
        break;
      case Kind::Settings:
        changed = doc_.mergeSettings(d.Settings ? &*d.Settings : nullptr, d.Group);
        tracked = changed && d.Group == self_;
        break;
      case Kind::Tombstone:
        // A tombstone aimed at this node is never stored. The own record is lifted above the
        // killed version instead.
        if (d.Group == self_) {
          // Others think this node is gone; its record must outlive that.
          if (d.Tombstone) own = liftOwnLocked(d.Tombstone->KilledVersion);
          break;
        }
        changed = doc_.mergeTombstone(d.Tombstone ? &*d.Tombstone : nullptr, d.Group);
        // An accepted tombstone may remove nodes the own record points at, so the own record is
        // scrubbed and rebroadcast.
        if (changed) own = scrubOwnAgainstTombstonesLocked();
        break;
      default: break;
    }
  }
  // All follow-up work uses values captured under the lock and runs after it is released.
  if (tracked) markDirty();
  if (own) broadcastOwn(*own);
  if (changed) notify();
}

std::optional<NodeRecord> Cluster::liftOwnLocked(uint64_t above) {
  NodeRecord& own = ownLocked();
  const uint64_t v = nextVersion(above);
  // Gives nullopt when the own record is already at or above nextVersion(above), leaving nothing
  // to broadcast.
  if (own.Version >= v) return std::nullopt;
  own.Version = v;
  own.UpdatedAt = nowUnix();
  return own;
}

void Cluster::MergeRemoteState(std::span<const uint8_t> state, bool) {
  auto dec = decodeDocument(state);
  if (!dec) {
    badInputs_++;
    log_.Debug("bad remote state", {{"err", dec.error()}});
    return;
  }
  const Document& other = *dec;
  std::optional<NodeRecord> lifted, scrubbed;
  std::optional<GroupSettingsRecord> settings;
  Document::MergeResult res;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // A peer that remembers this node at a version it has reached itself
    // (after a restart, which starts again at 1) would ignore its next
    // changes; lift the own record above it. The own record echoed back
    // unchanged needs nothing.
    const NodeRecord& own = ownLocked();
    if (auto it = other.Nodes.find(self_); it != other.Nodes.end()) {
      const NodeRecord& theirs = it->second;
      // A peer with a higher version, or the same version holding a different write, forces a
      // lift. For example, a restart at version 1 against a remembered 7 moves the own record to
      // nextVersion(7). sameWrite ignores observations, so differing observed lists alone never
      // lift the record.
      if (theirs.Version > own.Version ||
          (theirs.Version == own.Version && !sameWrite(theirs, own)))
        lifted = liftOwnLocked(theirs.Version);
    }
    if (auto it = other.Tombstones.find(self_); it != other.Tombstones.end()) {
      if (auto l2 = liftOwnLocked(it->second.KilledVersion)) lifted = l2;
    }
    if (auto it = other.Settings.find(self_); it != other.Settings.end()) {
      auto held = doc_.Settings.find(self_);
      const GroupSettingsRecord& theirs = it->second;
      // The own group's settings are bumped only when a record is held and the peer's version is
      // below kMaxVersion. This node then becomes the writer at the new version.
      if (held != doc_.Settings.end() && theirs.Version < kMaxVersion &&
          (theirs.Version > held->second.Version ||
           (theirs.Version == held->second.Version && theirs != held->second))) {
        held->second.Version = nextVersion(theirs.Version);
        held->second.UpdatedAt = nowUnix();
        held->second.Writer = self_;
        settings = held->second;
      }
    }
    res = doc_.mergeAllTracked(other, self_);
    // The scrub runs only when the merge changed something; its result is the own record as it
    // stands after any lift.
    if (res.changed) scrubbed = scrubOwnAgainstTombstonesLocked();
  }
  // scrubbed is the later copy of the same own record, so only that copy is broadcast when both
  // exist.
  if (lifted && !scrubbed) broadcastOwn(*lifted);
  if (settings) {
    enqueueBroadcast(Kind::Settings, self_, deltaOf(self_, *settings));
    markDirty();
    notify();
  }
  if (res.tracked) markDirty();
  if (scrubbed) broadcastOwn(*scrubbed);
  if (res.changed) notify();
}

std::optional<std::string> Cluster::nodeName(const id::ID& n) {
  std::lock_guard l(mu_);
  auto it = doc_.Nodes.find(n);
  if (it == doc_.Nodes.end()) return std::nullopt;
  return it->second.Name;
}

void Cluster::memberEvent(const gossip::Node& n, bool join) {
  auto who = peerID(n);
  if (!who) return;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
  }
  // Liveness is updated outside mu_, as the two locks are never held together.
  live_.markAlive(*who, nowUnix());
  auto addr = addrFromNode(n);
  if (addr) Observe(*who, *addr);
  // Seeing a member alive removes any tombstone held for it, so a returning node is kept again.
  clearTombstoneIfAlive(*who);
  if (*who != self_) {
    std::string name = nodeName(*who).value_or("");
    if (join) {
      log_.Info("node joined",
                {{"node", who->String()}, {"name", name}, {"addr", addr.value_or("")}});
    } else {
      log_.Debug("node updated", {{"node", who->String()}, {"name", name}});
    }
  }
  notify();
}

void Cluster::NotifyJoin(const gossip::Node& n) {
  memberEvent(n, true);
}

void Cluster::NotifyUpdate(const gossip::Node& n) {
  memberEvent(n, false);
}

void Cluster::NotifyLeave(const gossip::Node& n) {
  auto who = peerID(n);
  if (!who) return;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
  }
  // The member is only marked dead. Its record stays until it is forgotten or purged.
  live_.markDead(*who);
  if (*who != self_)
    log_.Info("node left", {{"node", who->String()}, {"name", nodeName(*who).value_or("")}});
  notify();
}

void Cluster::NotifyConflict(const gossip::Node& existing, const gossip::Node& other) {
  log_.Error(
      "DUPLICATE NODE ID on the network — another process advertises this node's id; two "
      "instances sharing the same node.json / --data dir?",
      {{"id", existing.Name}, {"thisAddr", existing.Address()}, {"otherAddr", other.Address()}});
}

void Cluster::clearTombstoneIfAlive(const id::ID& n) {
  // Self never holds a tombstone, since NotifyMsg refuses to store one for itself.
  if (n == self_) return;
  bool cleared = false;
  {
    std::lock_guard l(mu_);
    cleared = doc_.Tombstones.erase(n) > 0;
  }
  if (cleared) log_.Info("tombstone cleared; node is alive again", {{"node", n.String()}});
}

void Cluster::joinLoop(std::stop_token stop) {
  // Pop returns empty once a stop is requested, which ends the loop.
  while (auto p = cfg_.Peers->Pop(stop))
    tryJoin(*p);
}

void Cluster::tryJoin(const discovery::Peer& p) {
  if (p.ID == self_) return;
  // Playback-only peers with a control port are kept as records on their behalf and never joined
  // over gossip.
  if (p.PlaybackOnly() && p.ControlPort > 0) {
    UpsertPlaybackNode(p);
    return;
  }
  if (p.GossipPort <= 0) {
    log_.Debug("skipping gossip join for non-gossiping peer",
               {{"peer", p.ID.String()}, {"playback", p.Playback}});
    return;
  }
  auto l = layer();
  if (!l) return;
  const std::string name = p.ID.String();
  // A peer already in the member list is not joined again.
  for (const auto& m : l->Members()) {
    if (m.Name == name) return;
  }
  // An address containing a colon is taken as IPv6 and bracketed: "fe80::1" with port 7946 gives
  // "[fe80::1]:7946".
  const std::string addr = p.Addr.find(':') != std::string::npos
                               ? "[" + p.Addr + "]:" + std::to_string(p.GossipPort)
                               : p.Addr + ":" + std::to_string(p.GossipPort);
  const std::vector<std::string> one{addr};
  if (auto st = Join(one); !st)
    log_.Debug("gossip join failed", {{"peer", name}, {"addr", addr}, {"err", st.error()}});
}

}  // namespace velmora::cluster
