#include "internal/group/engine.h"

#include <algorithm>
#include <utility>

#include "internal/group/errors.h"
#include "internal/group/session.h"

namespace velmora::group {

namespace {

contracts::Playback idleRecord() {
  contracts::Playback p;
  p.State = "idle";
  return p;
}

}  // namespace

Engine::Engine(Params p) : p_(std::move(p)), log_(p_.Log.With({"comp", "group"})) {
  if (!p_.Time) {
    ownTime_ = std::make_unique<timebase::RealTime>();
    p_.Time = ownTime_.get();
  }
  time_ = p_.Time;
  self_ = p_.Cluster->Self();
}

Engine::~Engine() {
  Close();
}

void Engine::Close() {
  {
    std::lock_guard wl(wakeMu_);
    done_ = true;
    if (sleeping_) sleeping_->request_stop();
  }
  lock lk(mu_);
  if (closed_) return;
  closed_ = true;
  clearSlotLocked(lk);
  // A command may be waiting, without mu_, for a task it took out of the slot.
  halted_.wait(lk, [this] { return halting_ == 0 && stopping_ == 0; });
}

queueSource* Engine::queueLocked() const {
  return sess_ ? dynamic_cast<queueSource*>(sess_->src.get()) : nullptr;
}

void Engine::stopLocked(lock& lk) {
  auto s = std::move(sess_);
  if (!s) return;
  const uint32_t gen = gen_;
  halting_++;
  lk.unlock();
  s->halt();
  s->closeSrc();
  lk.lock();
  halting_--;
  // A play that came in while the task was ending (a stalled read can take
  // seconds) has started its own session on the server: stopping the server
  // now would cut that one off. Sessions start only once no stop is in
  // flight (clearSlotLocked), so this check holds until StopSession is done.
  if (gen_ == gen) {
    stopping_++;
    lk.unlock();
    p_.Source->StopSession();
    lk.lock();
    stopping_--;
  }
  halted_.notify_all();
}

// A session that ended by itself cleans up after releasing mu_ (it stops the
// server's session and publishes idle); waiting for it keeps that clean-up
// from landing on top of whatever starts next.
void Engine::clearSlotLocked(lock& lk) {
  for (;;) {
    halted_.wait(lk, [this] { return stopping_ == 0; });
    if (!sess_ && ended_.empty()) return;
    if (sess_) {
      stopLocked(lk);
      continue;
    }
    auto ended = std::exchange(ended_, {});
    halting_++;
    lk.unlock();
    for (auto& s : ended)
      s->halt();
    lk.lock();
    halting_--;
    halted_.notify_all();
  }
}

void Engine::republishLocked() {
  if (!sess_) return;
  const auto st = p_.Source->Stats();
  const int64_t t = now();
  p_.Cluster->SetPlayback(sess_->groupID, sess_->playbackRecord(t, st));
  lastBeat_ = t;
}

void Engine::restartSessionLocked(int64_t masterNs) {
  gen_++;
  sess_->gen.store(gen_);
  sess_->reanchor(masterNs + int64_t{p_.LeadMs} * timebase::kMillisecond);
  p_.Source->StartSession(gen_, stream::ParseTransport(sess_->transport), sess_->bufferMs.load());
  republishLocked();
}

void Engine::onSessionEnd(session* s, int reason) {
  if (reason != endEOF) return;
  std::shared_ptr<session> mine;
  {
    std::lock_guard lk(mu_);
    if (sess_.get() != s) return;
    mine = sess_;
    ended_.push_back(std::move(sess_));
  }
  p_.Source->StopSession();
  mine->closeSrc();
  p_.Cluster->SetPlayback(mine->groupID, idleRecord());
  log_.Info("playback ended (EOF)", {{"uri", mine->uri}});
}

errs::Status Engine::Stop() {
  lock lk(mu_);
  if (closed_) return errs::Fail(ErrEngineClosed);
  if (!sess_) return {};
  const auto group = sess_->groupID;
  const auto uri = sess_->uri;
  stopLocked(lk);
  // A play that came in meanwhile has published its own record.
  if (!sess_) p_.Cluster->SetPlayback(group, idleRecord());
  log_.Info("playback stopped", {{"uri", uri}, {"reason", "user"}});
  return {};
}

errs::Status Engine::Pause() {
  std::lock_guard lk(mu_);
  if (closed_) return errs::Fail(ErrEngineClosed);
  if (!sess_ || sess_->paused.load()) return errs::Fail(ErrNothingPlaying);
  sess_->pausedSec = sess_->positionSec(now());
  sess_->paused.store(true);
  p_.Source->StopSession();
  const int64_t t = now();
  p_.Cluster->SetPlayback(sess_->groupID, sess_->playbackRecord(t, {}));
  lastBeat_ = t;
  log_.Info("playback paused", {{"uri", sess_->uri}, {"positionSec", sess_->pausedSec}});
  return {};
}

errs::Status Engine::Resume() {
  const int64_t t = nowMaster();
  auto snap = p_.Cluster->Snapshot();
  std::lock_guard lk(mu_);
  if (closed_) return errs::Fail(ErrEngineClosed);
  if (!sess_ || !sess_->paused.load()) return errs::Fail(ErrNotPaused);
  if (!myGroup(snap, self_).mine) return errs::Fail(ErrSelfNotDerived);
  sess_->paused.store(false);
  restartSessionLocked(t);
  log_.Info("playback resumed", {{"uri", sess_->uri}, {"gen", gen_}});
  return {};
}

errs::Status Engine::Seek(double seconds) {
  seconds = std::max(0.0, seconds);
  const int64_t t = nowMaster();
  auto snap = p_.Cluster->Snapshot();
  std::lock_guard lk(mu_);
  if (closed_) return errs::Fail(ErrEngineClosed);
  if (!sess_) return errs::Fail(ErrNothingPlaying);
  auto* q = queueLocked();
  if (!q) return errs::Fail(ErrNotSeekable);
  if (auto st = q->Seek(seconds); !st) return st;
  if (sess_->paused.load()) {
    sess_->pausedSec = seconds;
    republishLocked();
    log_.Info("queue seek (paused)", {{"positionSec", seconds}});
    return {};
  }
  if (!myGroup(snap, self_).mine) return errs::Fail(ErrSelfNotDerived);
  restartSessionLocked(t);
  log_.Info("queue seek", {{"positionSec", seconds}, {"gen", gen_}});
  return {};
}

void Engine::RefreshPlayback() {
  std::lock_guard lk(mu_);
  if (!closed_ && sess_) republishLocked();
}

}  // namespace velmora::group
