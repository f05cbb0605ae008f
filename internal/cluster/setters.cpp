// Local changes: each is versioned under the lock, then queued for the
// other masters, saved when persisted, and announced, after the lock.
#include <arpa/inet.h>

#include <cmath>

#include "internal/cluster/cluster.h"

namespace velmora::cluster {

namespace {

// Accepts dotted IPv4 or textual IPv6 through inet_pton and reports the family in v6, discarding
// the parsed bytes. Hostnames and prefixed forms such as "x/32" fail.
bool validIP(const std::string& s, bool& v6) {
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    v6 = true;
    return true;
  }
  return false;
}

// Fills only empty or zero fields, so a BufferMs of 0 is stored as 300.
void fillSettingsDefaults(contracts::GroupSettings& s) {
  if (s.Codec.empty()) s.Codec = "opus";
  if (s.Transport.empty()) s.Transport = "udp";
  if (s.BufferMs == 0) s.BufferMs = 300;
}

}  // namespace

// The caller holds mu_. Raises the own record's version and timestamp so peers take it as newer.
void Cluster::bumpOwnLocked() {
  NodeRecord& own = ownLocked();
  own.Version = nextVersion(own.Version);
  own.UpdatedAt = nowUnix();
}

// f runs on the own record under mu_. Only when it reports a change is the version bumped and a
// copy made, which is broadcast after the lock is released. Does nothing after close.
void Cluster::mutateOwn(const std::function<bool(NodeRecord&)>& f) {
  NodeRecord copy;
  {
    std::lock_guard l(mu_);
    if (closed_ || !f(ownLocked())) return;
    bumpOwnLocked();
    copy = ownLocked();
  }
  broadcastOwn(copy);
}

template <class T>
static bool assignIfDifferent(T& field, const T& v) {
  if (field == v) return false;
  field = v;
  return true;
}

void Cluster::SetName(const std::string& v) {
  mutateOwn([&](NodeRecord& r) { return assignIfDifferent(r.Name, v); });
}
void Cluster::SetVolume(double v) {
  mutateOwn([&](NodeRecord& r) { return assignIfDifferent(r.Volume, v); });
}
void Cluster::SetOutputDelayMs(int v) {
  mutateOwn([&](NodeRecord& r) { return assignIfDifferent(r.OutputDelayMs, v); });
}
void Cluster::SetOutputDevice(const std::string& v) {
  mutateOwn([&](NodeRecord& r) { return assignIfDifferent(r.OutputDevice, v); });
}
void Cluster::SetChannel(const std::string& v) {
  mutateOwn([&](NodeRecord& r) { return assignIfDifferent(r.Channel, v); });
}
void Cluster::SetOutputBackend(const std::string& v) {
  mutateOwn([&](NodeRecord& r) { return assignIfDifferent(r.OutputBackend, v); });
}
void Cluster::SetDisabled(const std::vector<std::string>& v) {
  mutateOwn([&](NodeRecord& r) { return assignIfDifferent(r.Disabled, v); });
}
void Cluster::SetFollowing(const id::ID& v) {
  mutateOwn([&](NodeRecord& r) { return assignIfDifferent(r.Following, v); });
}
// Always counts as a change, so even identical endpoints bump the version and broadcast.
void Cluster::SetSpotifyEndpoints(const std::vector<SpotifyEndpoint>& v) {
  mutateOwn([&](NodeRecord& r) {
    r.SpotifyEndpoints = v;
    return true;
  });
}

// Always writes a new version, even with identical content. It is not persisted, so there is no
// markDirty.
void Cluster::SetPlayback(const id::ID& group, const contracts::Playback& p) {
  PlaybackRecord rec;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    auto held = doc_.Playback.find(group);
    rec = PlaybackRecord{
        .State = p.State,
        .URI = p.URI,
        .StartedUnix = p.StartedUnix,
        .PositionSec = p.PositionSec,
        .Codec = p.Codec,
        .Transport = p.Transport,
        .Source = p.Source,
        .Metadata = p.Metadata,
        .QueueLen = p.QueueLen,
        .QueueRev = p.QueueRev,
        .Seekable = p.Seekable,
        .Version = nextVersion(held == doc_.Playback.end() ? 0 : held->second.Version),
        .UpdatedAt = nowUnix(),
        .Writer = self_};
    doc_.Playback[group] = rec;
  }
  enqueueBroadcast(Kind::Playback, group, deltaOf(group, rec));
  notify();
}

// An identical name is a no-op. Otherwise the record is queued for peers, marked for saving and
// announced, all after the lock.
void Cluster::SetGroupName(const id::ID& group, const std::string& name) {
  GroupNameRecord rec;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    auto held = doc_.Groups.find(group);
    if (held != doc_.Groups.end() && held->second.Name == name) return;
    rec = {name, nextVersion(held == doc_.Groups.end() ? 0 : held->second.Version), nowUnix(),
           self_};
    doc_.Groups[group] = rec;
  }
  enqueueBroadcast(Kind::Name, group, deltaOf(group, rec));
  markDirty();
  notify();
}

// Defaults are filled before the record is built, and every call writes a new version. Only the
// own group's settings are saved, matching what snapshotState keeps.
void Cluster::SetGroupSettings(const id::ID& group, contracts::GroupSettings s) {
  fillSettingsDefaults(s);
  GroupSettingsRecord rec;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    auto held = doc_.Settings.find(group);
    rec = {s.Codec,    s.Transport,
           s.BufferMs, nextVersion(held == doc_.Settings.end() ? 0 : held->second.Version),
           nowUnix(),  self_};
    doc_.Settings[group] = rec;
  }
  enqueueBroadcast(Kind::Settings, group, deltaOf(group, rec));
  if (group == self_) markDirty();
  notify();
}

// A zero ID gets a fresh one, which is returned. After close, the given ID comes back with nothing
// stored. A missing auth or an empty scheme stores no credentials.
id::ID Cluster::SetStreamPreset(id::ID preset, const std::string& name, const std::string& url,
                                const std::optional<StreamAuth>& auth) {
  StreamPresetRecord rec;
  {
    std::lock_guard l(mu_);
    if (closed_) return preset;
    if (preset.IsZero()) preset = id::New();
    auto it = doc_.StreamPresets.find(preset);
    const StreamPresetRecord* held = it == doc_.StreamPresets.end() ? nullptr : &it->second;
    rec.Name = name;
    rec.URL = url;
    rec.Version = nextVersion(held ? held->Version : 0);
    rec.UpdatedAt = nowUnix();
    rec.Writer = self_;
    if (auth && !auth->Scheme.empty()) {
      StreamAuth a = *auth;
      // A client may edit a preset without sending its secret again.
      if (held && held->Auth && held->Auth->Scheme == a.Scheme) {
        // For example, if held basic auth is u/secret and the request has basic with no user and
        // no password, u/secret is kept. If only the password is empty, just the password is kept.
        if (a.Scheme == "basic" && a.Pass.empty()) {
          a.Pass = held->Auth->Pass;
          if (a.User.empty()) a.User = held->Auth->User;
        } else if (a.Scheme == "bearer" && a.Token.empty()) {
          a.Token = held->Auth->Token;
        }
      }
      rec.Auth = std::move(a);
    }
    doc_.StreamPresets[preset] = rec;
  }
  enqueueBroadcast(Kind::Preset, preset, deltaOf(preset, rec));
  markDirty();
  notify();
  return preset;
}

// The entry stays as a newer version with Deleted set and credentials dropped, so peers learn of
// the deletion. StreamPreset hides it.
void Cluster::DeleteStreamPreset(const id::ID& preset) {
  StreamPresetRecord rec;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    auto it = doc_.StreamPresets.find(preset);
    if (it == doc_.StreamPresets.end()) return;
    rec = StreamPresetRecord{.Name = it->second.Name,
                             .URL = it->second.URL,
                             .Auth = std::nullopt,
                             .Deleted = true,
                             .Version = nextVersion(it->second.Version),
                             .UpdatedAt = nowUnix(),
                             .Writer = self_};
    it->second = rec;
  }
  enqueueBroadcast(Kind::Preset, preset, deltaOf(preset, rec));
  markDirty();
  notify();
}

std::optional<StreamPresetRecord> Cluster::StreamPreset(const id::ID& preset) {
  std::lock_guard l(mu_);
  auto it = doc_.StreamPresets.find(preset);
  if (it == doc_.StreamPresets.end() || it->second.Deleted) return std::nullopt;
  return it->second;
}

// Records the peer's address in the own record's Observed map, capped at kMaxNodes nodes. It bumps
// and broadcasts only when the address changed or the throttle has passed for that node.
void Cluster::Observe(const id::ID& node, const std::string& addr) {
  bool v6 = false;
  if (node == self_ || !validIP(addr, v6)) return;
  NodeRecord copy;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    const int64_t now = nowUnix();
    auto t = observed_.find(node);
    const bool throttled = t != observed_.end() && t->second.ip == addr &&
                           now - t->second.lastBroadcast < kObserveThrottleSec;
    NodeRecord& own = ownLocked();
    if (own.Observed.contains(node) || own.Observed.size() < kMaxNodes)
      own.Observed[node] = {addr, now};
    if (throttled) return;
    // When the throttle table is full, a new node clears the whole table instead of evicting one
    // entry.
    if (t == observed_.end() && observed_.size() >= kMaxNodes) observed_.clear();
    observed_[node] = {addr, now};
    bumpOwnLocked();
    copy = own;
  }
  broadcastOwn(copy);
}

void Cluster::UpsertPlaybackNode(const discovery::Peer& peer) {
  bool v6 = false;
  if (peer.ID == self_ || peer.ControlPort == 0 || !validIP(peer.Addr, v6)) return;
  const std::string addr = peer.Addr + (v6 ? "/128" : "/32");
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    NodeRecord r;
    r.ID = peer.ID;
    r.PlaybackNode = true;
    r.ControlPort = peer.ControlPort;
    r.Addrs = {addr};
    r.Name = peer.Name;
    r.Caps.Playback = true;
    r.Caps.Codecs = peer.Caps.Codecs;
    r.AppVersion = peer.AppVersion;
    if (auto a = pbAssign_.find(peer.ID); a != pbAssign_.end()) r.Following = a->second;
    if (auto c = pbChannel_.find(peer.ID); c != pbChannel_.end()) r.Channel = c->second;
    auto held = doc_.Nodes.find(peer.ID);
    if (held != doc_.Nodes.end()) {
      NodeRecord& h = held->second;
      // A held record's user-set fields and version override the stored map values set above.
      r.Following = h.Following;
      r.Name = h.Name;
      r.Volume = h.Volume;
      r.OutputDelayMs = h.OutputDelayMs;
      r.Channel = h.Channel;
      r.Version = h.Version;
      if (h.ControlPort == r.ControlPort && h.AppVersion == r.AppVersion && h.Addrs == r.Addrs &&
          h.Caps.Codecs == r.Caps.Codecs) {
        h.UpdatedAt = nowUnix();
        return;
      }
    } else if (doc_.Nodes.size() >= kMaxNodes) {
      doc_.Dropped++;
      return;
    }
    r.Version = nextVersion(r.Version);
    r.UpdatedAt = nowUnix();
    doc_.Nodes[peer.ID] = std::move(r);
  }
  log_.Info("playback node discovered",
            {{"id", peer.ID.String()}, {"control", peer.ControlPort}, {"addr", addr}});
  notify();
}

// Returns false for unknown or non-playback nodes, after close, or when the target is unchanged. A
// zero target erases the stored assignment, and any other target is kept for restarts.
bool Cluster::AssignPlaybackNode(const id::ID& node, const id::ID& target) {
  NodeRecord copy;
  {
    std::lock_guard l(mu_);
    auto it = doc_.Nodes.find(node);
    if (closed_ || it == doc_.Nodes.end() || !it->second.PlaybackNode ||
        it->second.Following == target)
      return false;
    NodeRecord& r = it->second;
    r.Following = target;
    r.Version = nextVersion(r.Version);
    r.UpdatedAt = nowUnix();
    if (target.IsZero()) {
      pbAssign_.erase(node);
    } else {
      pbAssign_[node] = target;
    }
    copy = r;
  }
  markDirty();
  log_.Info("playback node assignment", {{"id", node.String()}, {"target", target.String()}});
  broadcastNode(copy);
  return true;
}

// Keeps a playback node from aging out in runPurge, without a new version or notify.
void Cluster::TouchPlaybackNode(const id::ID& node) {
  std::lock_guard l(mu_);
  auto it = doc_.Nodes.find(node);
  if (it != doc_.Nodes.end() && it->second.PlaybackNode) it->second.UpdatedAt = nowUnix();
}

// Applies only the given fields. Returns false only for unknown or non-playback nodes or after
// close, and true even when nothing changed. Only a channel change marks the state dirty, through
// pbChannel_.
bool Cluster::PatchPlaybackNode(const id::ID& node, const std::optional<std::string>& name,
                                std::optional<double> volume, std::optional<int> delayMs,
                                const std::optional<id::ID>& following,
                                const std::optional<std::string>& channel) {
  bool changed = false, channelChanged = false;
  NodeRecord copy;
  {
    std::lock_guard l(mu_);
    auto it = doc_.Nodes.find(node);
    if (closed_ || it == doc_.Nodes.end() || !it->second.PlaybackNode) return false;
    NodeRecord& r = it->second;
    if (name) changed |= assignIfDifferent(r.Name, *name);
    if (channel && assignIfDifferent(r.Channel, *channel)) {
      pbChannel_[node] = *channel;
      changed = channelChanged = true;
    }
    // NaN never equals itself, so a NaN volume always counts as a change.
    if (volume) changed |= assignIfDifferent(r.Volume, *volume);
    if (delayMs) changed |= assignIfDifferent(r.OutputDelayMs, *delayMs);
    if (following) changed |= assignIfDifferent(r.Following, *following);
    // One version bump covers every field changed in this call.
    if (changed) {
      r.Version = nextVersion(r.Version);
      r.UpdatedAt = nowUnix();
      copy = r;
    }
  }
  if (channelChanged) markDirty();
  if (!changed) return true;
  log_.Info("playback node patched", {{"id", node.String()}});
  broadcastNode(copy);
  return true;
}

}  // namespace velmora::cluster
