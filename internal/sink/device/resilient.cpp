/*
 * Writes through one candidate output at a time. Candidates are opened lazily through the
 * registry, and the backend rotates to the next one when an open or a write fails. Frames that
 * find no open output go to the discard sink; that happens while another writer is opening, while
 * the chain rests, or after a pass where every open failed. One mutex guards the chain state, but
 * opening, writing and closing sinks happen with it released. A bump of chainGen_ during such a
 * gap, by SetPreferred, Revive or Close, makes the result stale. Log lines are queued as closures
 * under the lock and run by tellNotes after release, and the OnActive callback also runs unlocked.
 */
#include "internal/sink/device/resilient.h"

#include <algorithm>
#include <utility>

namespace velmora::sink::device {

Resilient::Resilient(const Registry& reg, std::vector<Candidate> cands,
                     std::shared_ptr<Sink> discard, timebase::TimeSource& now,
                     const logging::Logger& log)
    : reg_(reg), now_(now), log_(log), discard_(std::move(discard)), cands_(std::move(cands)) {}

Resilient::~Resilient() = default;

template <class F>
void Resilient::noteLocked(F&& tell) {
  // This runs with mu_ held; the flag lets tellNotes skip locking when nothing is queued.
  notes_.emplace_back(std::forward<F>(tell));
  notesPending_.store(true, std::memory_order_relaxed);
}

void Resilient::tellNotes() {
  // This check runs without the lock; a note it misses stays queued for a later call.
  if (!notesPending_.load(std::memory_order_relaxed)) return;
  std::vector<std::function<void()>> notes;
  {
    std::lock_guard lock(mu_);
    notes = std::exchange(notes_, {});
    notesPending_.store(false, std::memory_order_relaxed);
  }
  for (auto& tell : notes)
    tell();
}

// Requires lock to be held, but may unlock and relock it while opening or closing sinks. It
// returns null while closed, when there are no candidates, or until restAt_ passes; a finished
// rest restarts from the first candidate. report and kind are filled only after a fresh open, so
// the caller can fire the callback after unlocking.
std::shared_ptr<Sink> Resilient::currentLocked(std::unique_lock<std::mutex>& lock,
                                               std::function<void(const std::string&)>& report,
                                               std::string& kind) {
  if (closed_ || cands_.empty()) return nullptr;
  if (restAt_) {
    if (now_.Now() < *restAt_) return nullptr;
    clearRestLocked();
    idx_ = 0;
    fails_ = 0;
    noteLocked([log = log_] { log.Info("output backoff elapsed; retrying outputs"); });
  }
  std::shared_ptr<Sink> out = active_ ? active_ : openActive(lock);
  // openActive released the lock, so Close may have run in the meantime.
  if (closed_) {
    closeRetired(lock);
    return nullptr;
  }
  if (!pendingReport_.empty()) {
    kind = std::move(pendingReport_);
    pendingReport_.clear();
    report = onActive_;
  }
  closeRetired(lock);
  return out;
}

// Opens an output ahead of the first write if none is open, reporting and logging it as Write
// would.
void Resilient::Prepare() {
  std::function<void(const std::string&)> report;
  std::string kind;
  {
    std::unique_lock lock(mu_);
    (void)currentLocked(lock, report, kind);
  }
  tellNotes();
  if (report) report(kind);
}

errs::Status Resilient::Write(std::span<const uint8_t> frame) {
  // Declared before the lock: what was noted is logged once it is released.
  const TellOnExit tell{this};
  std::unique_lock lock(mu_);
  // A closed backend fails writes rather than discarding them.
  if (closed_) return errs::Fail(ErrBackendClosed);
  std::function<void(const std::string&)> report;
  std::string kind;
  std::shared_ptr<Sink> out = currentLocked(lock, report, kind);
  // currentLocked may have unlocked; a Close during that window is caught here.
  if (closed_) return errs::Fail(ErrBackendClosed);
  lock.unlock();
  tellNotes();

  if (report) report(kind);
  if (!out) return discard_->Write(frame);

  // The flush count is read before the write so that a Flush overlapping it shows up as a changed
  // count. Flush bumps the count both before and after.
  const uint64_t flushes = flushes_.load();
  auto st = out->Write(frame);
  lock.lock();
  // A SetPreferred or Revive may have replaced the output during the write;
  // its outcome then says nothing about the current one. Nor does a failure
  // under a flush, which stops the device on purpose.
  if (active_ != out) return {};
  if (!st && flushes_.load() != flushes) return {};
  if (!st) {
    // idx_ still points at out's candidate: a change of chain would have replaced active_ and
    // returned above.
    std::string label = cands_[idx_].Label;
    closeActiveLocked();
    noteLocked([log = log_, label] {
      log.Warn("output candidate failed; rotating", {{"candidate", label}});
    });
    // Counts a failure and moves to the next candidate, which the next Write opens. Three failures
    // per candidate in a row start a rest.
    advanceLocked();
    closeRetired(lock);
    return {};
  }
  // Runs only after a successful write. Once the output has lasted kStableNs since it opened,
  // earlier failures and any grown backoff are forgotten.
  if ((fails_ > 0 || backoff_ != kInitialBackoffNs) && now_.Now() - since_ >= kStableNs) {
    noteLocked([log = log_, label = cands_[idx_].Label] {
      log.Info("output stable", {{"candidate", label}});
    });
    fails_ = 0;
    backoff_ = kInitialBackoffNs;
  }
  return {};
}

std::shared_ptr<Sink> Resilient::openActive(std::unique_lock<std::mutex>& lock) {
  // Another writer is opening: this frame goes to the discard sink.
  if (opening_) return nullptr;
  opening_ = true;
  const uint64_t gen = chainGen_;
  for (size_t attempt = 0; attempt < cands_.size(); ++attempt) {
    // Copied because cands_ can be replaced while the lock is released.
    const Candidate c = cands_[idx_];
    lock.unlock();
    auto s = reg_.Open(c, log_);
    lock.lock();
    // A changed generation means SetPreferred, Revive or Close ran during the open. The new sink
    // is then retired unused.
    if (closed_ || gen != chainGen_) {
      if (s && *s) retired_.push_back(std::move(*s));
      break;
    }
    if (!s || !*s) {
      // A success that holds a null pointer is logged with its own error text.
      noteLocked([log = log_, label = c.Label,
                  err = s ? errs::Error("device: factory returned no sink") : s.error()] {
        log.Debug("output candidate failed to open", {{"candidate", label}, {"err", err}});
      });
      advanceLocked();
      // enterRestLocked already reset idx_ and fails_; no more opens are tried until restAt_.
      if (resting_) break;
      continue;
    }
    active_ = std::move(*s);
    since_ = now_.Now();
    pendingReport_ = c.Kind;
    rotations_++;
    noteLocked([log = log_, label = c.Label] {
      log.Info("output opened", {{"candidate", label}});
    });
    break;
  }
  // After a failed pass active_ is null, so the caller discards the frame.
  opening_ = false;
  return active_;
}

void Resilient::advanceLocked() {
  fails_++;
  // With 2 candidates, for example, the 6th failure in a row starts a rest.
  idx_ = (idx_ + 1) % cands_.size();
  if (fails_ >= 3 * static_cast<int>(cands_.size())) enterRestLocked();
}

void Resilient::enterRestLocked() {
  closeActiveLocked();
  // This rest uses the current backoff; the next one doubles, up to kMaxBackoffNs.
  restAt_ = now_.Now() + backoff_;
  resting_ = true;
  noteLocked([log = log_, restMs = backoff_ / timebase::kMillisecond] {
    log.Warn("all outputs failing; backing off", {{"restMs", restMs}});
  });
  backoff_ = std::min(2 * backoff_, kMaxBackoffNs);
  fails_ = 0;
  idx_ = 0;
}

void Resilient::closeActiveLocked() {
  // The sink is retired rather than closed, so its Close runs later in closeRetired with the lock
  // released.
  if (active_) retired_.push_back(std::move(active_));
  active_.reset();
}

void Resilient::closeRetired(std::unique_lock<std::mutex>& lock) {
  if (retired_.empty()) return;
  // The list is swapped out first. Sinks retired while unlocked stay queued for a later call and
  // are never closed twice.
  std::vector<std::shared_ptr<Sink>> retired = std::exchange(retired_, {});
  lock.unlock();
  for (auto& s : retired)
    (void)s->Close();
  lock.lock();
}

void Resilient::clearRestLocked() {
  restAt_.reset();
  resting_ = false;
}

void Resilient::Revive() {
  const TellOnExit tell{this};
  std::unique_lock lock(mu_);
  if (closed_) return;
  clearRestLocked();
  backoff_ = kInitialBackoffNs;
  fails_ = 0;
  idx_ = 0;
  // Bumping the generation makes any open in progress retire its result.
  chainGen_++;
  closeActiveLocked();
  noteLocked([log = log_] { log.Info("output revive requested"); });
  closeRetired(lock);
}

bool Resilient::SetPreferred(const std::string& device) {
  // Candidate providers are called before mu_ is taken.
  std::vector<Candidate> cands = reg_.Candidates(device);
  const TellOnExit tell{this};
  std::unique_lock lock(mu_);
  cands_ = std::move(cands);
  idx_ = 0;
  fails_ = 0;
  clearRestLocked();
  backoff_ = kInitialBackoffNs;
  chainGen_++;
  closeActiveLocked();
  noteLocked([log = log_, shown = device.empty() ? std::string("default") : device] {
    log.Info("output device override; preferring", {{"device", shown}});
  });
  closeRetired(lock);
  return true;
}

void Resilient::OnActive(std::function<void(const std::string& kind)> cb) {
  std::lock_guard lock(mu_);
  onActive_ = std::move(cb);
}

// Handing out a copy keeps the output alive while callers query it without the lock.
std::shared_ptr<Sink> Resilient::activeCopy() {
  std::lock_guard lock(mu_);
  return active_;
}

std::optional<int64_t> Resilient::Delay() {
  // Null while no output is open or when the output lacks the interface.
  if (auto d = Query<DelayReporter>(activeCopy())) return d->Delay();
  return std::nullopt;
}

int64_t Resilient::ConfiguredLatencyNs() {
  if (auto l = Query<LatencyReporter>(activeCopy())) return l->ConfiguredLatencyNs();
  return 0;
}

// Counting on both sides lets a Write whose sink fails during the flush see a changed count, so
// that failure does not rotate the chain.
void Resilient::Flush() {
  flushes_++;
  if (auto f = Query<Flusher>(activeCopy())) f->Flush();
  flushes_++;
}

void Resilient::Interrupt() {
  if (auto i = Query<Interrupter>(activeCopy())) i->Interrupt();
}

DeviceStats Resilient::DeviceStats() {
  int64_t backoff;
  std::shared_ptr<Sink> out;
  uint64_t rotations;
  bool resting;
  {
    std::lock_guard lock(mu_);
    backoff = backoff_;
    out = active_;
    rotations = rotations_;
    resting = resting_;
  }
  device::DeviceStats st;
  if (auto r = Query<StatsReporter>(out)) st = r->DeviceStats();
  // With no open output the kind is empty, and it is reported as null because frames then go to
  // the discard sink.
  if (st.Kind.empty()) st.Kind = "null";
  st.Rotations = rotations;
  st.Resting = resting;
  st.BackoffMs = backoff / timebase::kMillisecond;
  return st;
}

// Casts the active output, or returns null when none is open.
std::shared_ptr<void> Resilient::As(Caster cast) {
  auto out = activeCopy();
  return out ? cast(out) : nullptr;
}

errs::Status Resilient::Close() {
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    // Invalidates any open in progress so its sink is retired instead of installed.
    chainGen_++;
    closeActiveLocked();
    closeRetired(lock);
  }
  // The discard sink is closed after mu_ is released.
  return discard_->Close();
}

}  // namespace velmora::sink::device
