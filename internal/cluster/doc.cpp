#include "internal/cluster/doc.h"

#include <algorithm>

namespace velmora::cluster {

namespace {

// Stores r under key unless the map is full and has no record for key yet.
template <class Map, class Rec>
bool store(Map& m, const id::ID& key, const Rec& r, size_t cap, uint64_t& dropped) {
  auto it = m.find(key);
  if (it != m.end()) {
    it->second = r;
    return true;
  }
  if (m.size() >= cap) {
    dropped++;
    return false;
  }
  m.emplace(key, r);
  return true;
}

// Group names, playback, settings and presets: the later (version, writer)
// wins.
template <class Map, class Rec>
bool mergeVersioned(Map& m, const Rec* r, const id::ID& key, size_t cap, uint64_t& dropped) {
  if (!r) return false;
  auto it = m.find(key);
  if (it != m.end() &&
      !versionedLater(r->Version, r->Writer, it->second.Version, it->second.Writer))
    return false;
  return store(m, key, *r, cap, dropped);
}

}  // namespace

bool idLess(const id::ID& a, const id::ID& b) {
  return std::lexicographical_compare(a.bytes.begin(), a.bytes.end(), b.bytes.begin(),
                                      b.bytes.end());
}

bool versionedLater(uint64_t va, const id::ID& wa, uint64_t vb, const id::ID& wb) {
  if (va != vb) return va > vb;
  return idLess(wb, wa);
}

bool Document::mergeNode(const NodeRecord* r, const id::ID& self) {
  if (!r || r->ID == self) return false;
  if (auto t = Tombstones.find(r->ID);
      t != Tombstones.end() && t->second.KilledVersion >= r->Version)
    return Nodes.erase(r->ID) > 0;
  // Only the node itself writes its record, so equal versions are the same
  // write and never replace.
  auto it = Nodes.find(r->ID);
  if (it != Nodes.end() && r->Version <= it->second.Version) return false;
  NodeRecord next = cloneNode(*r);
  if (it != Nodes.end()) {
    // A peer's copy of the newer version may lack observations (a record too
    // big for a datagram spreads without them, and each copy keeps what it
    // held), so a whole state from such a peer would cost the ones held. The
    // held sightings of nodes still known are kept where the incoming copy
    // lacks them or saw them earlier; so are those from before the owner
    // restarted (it starts with none), on purpose: they only rank after
    // fresher ones. Sightings are ordered by the owner's wall clock, so one
    // stepped back keeps an older address first until it catches up.
    for (const auto& [peer, seen] : it->second.Observed) {
      if (!Nodes.contains(peer)) continue;  // forgotten or purged
      auto o = next.Observed.find(peer);
      if (o == next.Observed.end()) {
        if (next.Observed.size() < kMaxNodes) next.Observed.emplace(peer, seen);
      } else if (seen.LastSeenUnix > o->second.LastSeenUnix) {
        o->second = seen;
      }
    }
  }
  if (!store(Nodes, r->ID, next, kMaxNodes, Dropped)) return false;
  // A record above the tombstone is the node come back: the tombstone is
  // spent, and kept it would have references to the node scrubbed again.
  Tombstones.erase(r->ID);
  return true;
}

bool Document::mergeTombstone(const TombstoneRecord* t, const id::ID& node) {
  if (!t) return false;
  if (auto it = Tombstones.find(node);
      it != Tombstones.end() && it->second.KilledVersion >= t->KilledVersion) {
    it->second.UpdatedAt = std::max(it->second.UpdatedAt, t->UpdatedAt);
    return false;
  }
  // A tombstone below the record held is older than the node's return (a
  // late delta, or a peer that has not yet seen it come back): storing it
  // would mark a live node as forgotten for good.
  if (auto n = Nodes.find(node); n != Nodes.end() && n->second.Version > t->KilledVersion)
    return false;
  if (!store(Tombstones, node, *t, kMaxNodes, Dropped)) return false;
  if (auto n = Nodes.find(node); n != Nodes.end() && n->second.Version <= t->KilledVersion)
    Nodes.erase(n);
  Playback.erase(node);
  return true;
}

bool Document::mergeGroupName(const GroupNameRecord* r, const id::ID& group) {
  return mergeVersioned(Groups, r, group, kMaxGroups, Dropped);
}

bool Document::mergePlayback(const PlaybackRecord* r, const id::ID& group) {
  if (!r) return false;
  if (Tombstones.contains(group)) return Playback.erase(group) > 0;
  return mergeVersioned(Playback, r, group, kMaxGroups, Dropped);
}

bool Document::mergeSettings(const GroupSettingsRecord* r, const id::ID& group) {
  return mergeVersioned(Settings, r, group, kMaxGroups, Dropped);
}

bool Document::mergeStreamPreset(const StreamPresetRecord* r, const id::ID& preset) {
  return mergeVersioned(StreamPresets, r, preset, kMaxPresets, Dropped);
}

Document::MergeResult Document::mergeAllTracked(const Document& o, const id::ID& self) {
  MergeResult res;
  for (const auto& [k, t] : o.Tombstones) {
    if (k != self) res.changed |= mergeTombstone(&t, k);
  }
  for (const auto& [k, n] : o.Nodes) {
    (void)k;
    res.changed |= mergeNode(&n, self);
  }
  for (const auto& [k, g] : o.Groups) {
    bool c = mergeGroupName(&g, k);
    res.changed |= c;
    res.tracked |= c;
  }
  for (const auto& [k, p] : o.Playback)
    res.changed |= mergePlayback(&p, k);
  for (const auto& [k, s] : o.Settings) {
    bool c = mergeSettings(&s, k);
    res.changed |= c;
    res.tracked |= c && k == self;
  }
  for (const auto& [k, p] : o.StreamPresets) {
    bool c = mergeStreamPreset(&p, k);
    res.changed |= c;
    res.tracked |= c;
  }
  return res;
}

}  // namespace velmora::cluster
