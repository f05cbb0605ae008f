/*
 * Runs the engine's watch loop, which reconciles on every cluster change, on refreshSoon and on a
 * one-second tick. The cluster subscription and the stop callback set flags under wakeMu_ and cut
 * the current sleep short by stopping the wake source that the loop publishes in sleeping_. Each
 * reconcile logs composition changes, drops an opus session to pcm when a member lacks opus,
 * republishes on request or when the heartbeat is due, and logs playing stats.
 */
#include <utility>

#include "internal/group/engine.h"
#include "internal/group/session.h"

namespace velmora::group {

namespace {

std::string targetText(const id::ID& t) {
  return t.IsZero() ? "idle" : t.String();
}

}  // namespace

void Engine::Run(std::stop_token stop) {
  // Both callbacks only set flags and interrupt the sleep; all reconcile work stays on the loop
  // thread.
  auto unsubscribe = p_.Cluster->Subscribe([this] {
    std::lock_guard wl(wakeMu_);
    changed_ = true;
    if (sleeping_) sleeping_->request_stop();
  });
  std::stop_callback onStop(stop, [this] {
    std::lock_guard wl(wakeMu_);
    done_ = true;
    if (sleeping_) sleeping_->request_stop();
  });
  int64_t tick = time_->Now() + timebase::kSecond;
  for (;;) {
    reconcile();
    // A fresh stop source is made for each pass, because a stop source that has been stopped stays
    // stopped.
    std::stop_source wake;
    {
      std::lock_guard wl(wakeMu_);
      if (done_) break;
      // A change that arrived during reconcile triggers another reconcile at once instead of a
      // sleep.
      if (std::exchange(changed_, false)) continue;
      sleeping_ = &wake;
    }
    // Returns true when the tick deadline was reached and false when woken early; only a reached
    // tick moves the deadline on.
    const bool ticked = time_->SleepUntil(tick, wake.get_token());
    {
      std::lock_guard wl(wakeMu_);
      sleeping_ = nullptr;
      changed_ = false;  // this wake-up's reconcile covers it
      if (done_) break;
    }
    if (ticked) {
      tick += timebase::kSecond;
      // After a stall the tick jumps ahead instead of firing repeatedly: with tick at 5 s and now
      // at 8.2 s, it becomes 6 s and then 9.2 s.
      if (const int64_t t = time_->Now(); tick <= t) tick = t + timebase::kSecond;
    }
  }
  if (unsubscribe) unsubscribe();
}

// Asks for a republish on the next reconcile even when the heartbeat is not yet due, and wakes the
// loop to run it.
void Engine::refreshSoon() {
  std::lock_guard wl(wakeMu_);
  refresh_ = true;
  changed_ = true;
  if (sleeping_) sleeping_->request_stop();
}

void Engine::reconcile() {
  const int64_t t = now();
  const auto snap = p_.Cluster->Snapshot();
  const auto g = myGroup(snap, self_);
  bool refresh;
  {
    std::lock_guard wl(wakeMu_);
    // refresh_ is taken and cleared under wakeMu_ before mu_ is acquired, so this method never
    // holds both locks at once.
    refresh = std::exchange(refresh_, false);
  }
  std::lock_guard lk(mu_);
  if (closed_ || !g.mine) return;
  logCompositionLocked(g);
  // A paused session is not renegotiated here; the check waits until it plays again.
  if (sess_ && !sess_->paused.load()) renegotiateLocked(snap, g);
  if (sess_ && (refresh || t >= lastBeat_ + p_.HeartbeatNs)) republishLocked();
  logPlayingStatsLocked(t);
}

void Engine::logCompositionLocked(const myGroupView& g) {
  // Members go into a sorted set, so joins and leaves are found by lookup and logged in ID order.
  const std::set<id::ID> members(g.mine->Members.begin(), g.mine->Members.end());
  // With no play target the zero ID is used, which targetText prints as "idle".
  const id::ID target = g.target ? g.target->Master : id::ID{};
  const auto group = g.mine->ID.String();
  // The first call logs the whole composition; later calls log only the differences from the
  // previous call.
  if (!havePrev_) {
    log_.Info("group composition",
              {{"group", group}, {"players", members.size()}, {"playTarget", targetText(target)}});
  } else {
    for (const auto& m : members)
      if (!prevMembers_.contains(m))
        log_.Info("group player joined", {{"group", group}, {"player", m.String()}});
    for (const auto& m : prevMembers_)
      if (!members.contains(m))
        log_.Info("group player left", {{"group", group}, {"player", m.String()}});
    if (target != prevTarget_)
      log_.Info("play target changed",
                {{"from", targetText(prevTarget_)}, {"to", targetText(target)}});
  }
  havePrev_ = true;
  prevMembers_ = members;
  prevTarget_ = target;
}

}  // namespace velmora::group
