#include "internal/sink/device/resilient.h"

#include <algorithm>

namespace velmora::sink::device {

Resilient::Resilient(const Registry& reg, std::vector<Candidate> cands,
                     std::shared_ptr<Sink> discard, timebase::TimeSource& now,
                     const logging::Logger& log)
    : reg_(reg), now_(now), log_(log), discard_(std::move(discard)), cands_(std::move(cands)) {}

Resilient::~Resilient() = default;

errs::Status Resilient::Write(std::span<const uint8_t> frame) {
  std::unique_lock lock(mu_);
  if (closed_) return errs::Fail(ErrBackendClosed);
  if (cands_.empty()) {
    lock.unlock();
    return discard_->Write(frame);
  }
  if (restAt_) {
    if (now_.Now() < *restAt_) {
      lock.unlock();
      return discard_->Write(frame);
    }
    clearRestLocked();
    idx_ = 0;
    fails_ = 0;
    log_.Info("output backoff elapsed; retrying outputs");
  }
  if (!active_) openFromLocked();
  std::shared_ptr<Sink> out = active_;
  std::function<void(const std::string&)> report;
  std::string kind;
  if (!pendingReport_.empty()) {
    kind = std::move(pendingReport_);
    pendingReport_.clear();
    report = onActive_;
  }
  lock.unlock();

  if (report) report(kind);
  if (!out) return discard_->Write(frame);

  auto st = out->Write(frame);
  lock.lock();
  // A SetPreferred or Revive may have replaced the output during the write;
  // its outcome then says nothing about the current one.
  if (active_ != out) return {};
  if (!st) {
    std::string label = cands_[idx_].Label;
    closeActiveLocked();
    log_.Warn("output candidate failed; rotating", {{"candidate", label}});
    advanceLocked();
    return {};
  }
  if ((fails_ > 0 || backoff_ != kInitialBackoffNs) && now_.Now() - since_ >= kStableNs) {
    log_.Info("output stable", {{"candidate", cands_[idx_].Label}});
    fails_ = 0;
    backoff_ = kInitialBackoffNs;
  }
  return {};
}

void Resilient::openFromLocked() {
  for (size_t attempt = 0; attempt < cands_.size(); ++attempt) {
    const Candidate c = cands_[idx_];
    auto s = reg_.Open(c, log_);
    if (!s || !*s) {
      log_.Debug("output candidate failed to open",
                 {{"candidate", c.Label},
                  {"err", s ? errs::Error("device: factory returned no sink") : s.error()}});
      advanceLocked();
      if (resting_) return;
      continue;
    }
    active_ = std::move(*s);
    since_ = now_.Now();
    pendingReport_ = c.Kind;
    rotations_++;
    log_.Info("output opened", {{"candidate", c.Label}});
    return;
  }
}

void Resilient::advanceLocked() {
  fails_++;
  idx_ = (idx_ + 1) % cands_.size();
  if (fails_ >= 3 * static_cast<int>(cands_.size())) enterRestLocked();
}

void Resilient::enterRestLocked() {
  closeActiveLocked();
  restAt_ = now_.Now() + backoff_;
  resting_ = true;
  log_.Warn("all outputs failing; backing off", {{"restMs", backoff_ / timebase::kMillisecond}});
  backoff_ = std::min(2 * backoff_, kMaxBackoffNs);
  fails_ = 0;
  idx_ = 0;
}

void Resilient::closeActiveLocked() {
  if (!active_) return;
  (void)active_->Close();
  active_.reset();
}

void Resilient::clearRestLocked() {
  restAt_.reset();
  resting_ = false;
}

void Resilient::Revive() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  clearRestLocked();
  backoff_ = kInitialBackoffNs;
  fails_ = 0;
  idx_ = 0;
  closeActiveLocked();
  log_.Info("output revive requested");
}

bool Resilient::SetPreferred(const std::string& device) {
  std::vector<Candidate> cands = reg_.Candidates(device);
  std::lock_guard lock(mu_);
  cands_ = std::move(cands);
  idx_ = 0;
  fails_ = 0;
  clearRestLocked();
  backoff_ = kInitialBackoffNs;
  closeActiveLocked();
  log_.Info("output device override; preferring",
            {{"device", device.empty() ? std::string("default") : device}});
  return true;
}

void Resilient::OnActive(std::function<void(const std::string& kind)> cb) {
  std::lock_guard lock(mu_);
  onActive_ = std::move(cb);
}

std::shared_ptr<Sink> Resilient::activeCopy() {
  std::lock_guard lock(mu_);
  return active_;
}

std::optional<int64_t> Resilient::Delay() {
  if (auto d = Query<DelayReporter>(activeCopy())) return d->Delay();
  return std::nullopt;
}

int64_t Resilient::ConfiguredLatencyNs() {
  if (auto l = Query<LatencyReporter>(activeCopy())) return l->ConfiguredLatencyNs();
  return 0;
}

void Resilient::Flush() {
  if (auto f = Query<Flusher>(activeCopy())) f->Flush();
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
  if (st.Kind.empty()) st.Kind = "null";
  st.Rotations = rotations;
  st.Resting = resting;
  st.BackoffMs = backoff / timebase::kMillisecond;
  return st;
}

std::shared_ptr<void> Resilient::As(Caster cast) {
  auto out = activeCopy();
  return out ? cast(out) : nullptr;
}

errs::Status Resilient::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closeActiveLocked();
  }
  return discard_->Close();
}

}  // namespace velmora::sink::device
