// Forgetting a node: a tombstone that outranks its record, and the removal of
// every reference the own record holds to it.
#include <algorithm>

#include "internal/cluster/cluster.h"

namespace velmora::cluster {

namespace {

// Removes what gone() names from the own record's references; true when
// anything was removed.
template <class Pred>
bool scrub(NodeRecord& own, Pred gone) {
  bool changed = false;
  if (!own.Following.IsZero() && gone(own.Following)) {
    own.Following = {};
    changed = true;
  }
  for (auto& ep : own.SpotifyEndpoints) {
    auto n = std::erase_if(ep.Players, gone);
    changed |= n > 0;
  }
  return changed;
}

}  // namespace

std::optional<NodeRecord> Cluster::scrubOwnRefsLocked(const id::ID& gone) {
  if (!scrub(ownLocked(), [&](const id::ID& n) { return n == gone; })) return std::nullopt;
  bumpOwnLocked();
  return ownLocked();
}

std::optional<NodeRecord> Cluster::scrubOwnAgainstTombstonesLocked() {
  if (doc_.Tombstones.empty()) return std::nullopt;
  if (!scrub(ownLocked(), [&](const id::ID& n) { return doc_.Tombstones.contains(n); }))
    return std::nullopt;
  bumpOwnLocked();
  return ownLocked();
}

errs::Status Cluster::ForgetNode(const id::ID& node) {
  if (node == self_) return errs::Fail(ErrDeleteSelf);
  if (live_.isAlive(node)) return errs::Fail(ErrNodeOnline);
  TombstoneRecord t;
  std::optional<NodeRecord> own;
  {
    std::lock_guard l(mu_);
    if (closed_) return errs::Fail(ErrClosed);
    const int64_t now = nowUnix();
    auto it = doc_.Nodes.find(node);
    if (it != doc_.Nodes.end() && it->second.PlaybackNode &&
        now - it->second.UpdatedAt < kPlaybackOnlineSec)
      return errs::Fail(ErrNodeOnline);
    t = {it == doc_.Nodes.end() ? 0 : it->second.Version, now};
    doc_.mergeTombstone(&t, node);
    own = scrubOwnRefsLocked(node);
    pbAssign_.erase(node);
    pbChannel_.erase(node);
  }
  markDirty();
  enqueueBroadcast(Kind::Tombstone, node, deltaOf(node, t));
  if (own) broadcastOwn(*own);
  notify();
  log_.Info("node forgotten", {{"node", node.String()}, {"killedVersion", t.KilledVersion}});
  return {};
}

}  // namespace velmora::cluster
