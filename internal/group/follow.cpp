#include "internal/group/engine.h"
#include "internal/group/errors.h"

namespace velmora::group {

// Persisting writes the node file: followMu_ keeps the writes in the order of
// the commands without holding mu_ (and every other command) across the disk.
// Following changes nothing in this engine's own session: the group layout
// follows from the cluster document.
errs::Status Engine::setFollowing(const id::ID& target, bool solo) {
  std::lock_guard fl(followMu_);
  {
    std::lock_guard lk(mu_);
    if (closed_) return errs::Fail(ErrEngineClosed);
  }
  p_.Cluster->SetFollowing(target);
  if (p_.PersistFollowing) {
    log_.Debug("persisting following", {{"target", target.String()}});
    p_.PersistFollowing(target);
  }
  if (solo)
    log_.Info("unfollowing (now solo)", {{"reason", "user"}});
  else
    log_.Info("play target set", {{"target", target.String()}, {"reason", "user"}});
  return {};
}

errs::Status Engine::Follow(const id::ID& target) {
  return setFollowing(target, false);
}

errs::Status Engine::Unfollow() {
  return setFollowing(id::ID{}, true);
}

}  // namespace velmora::group
