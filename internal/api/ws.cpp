/*
 * Pushes cluster snapshots to WebSocket clients. Each wsClient holds a bounded queue of shared
 * encoded events; the hub fills it with offer and a writer drains it with pop. A single hub
 * thread, run, owns the client set, and other threads reach it only through the shared signals
 * object, whose mutex and condition variable carry registrations, unregistrations and the done,
 * timerFired and tick flags. Cluster changes arm a one-shot coalescing timer while a periodic
 * ticker runs alongside, and each leads to a broadcast.
 */
#include "internal/api/ws.h"

#include <algorithm>

#include "internal/api/http.h"
#include "internal/api/server_impl.h"

namespace velmora::api {

bool wsClient::offer(const wsEvent& ev) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    // When the queue is full the oldest event is dropped and counted, so a slow reader still gets
    // the latest snapshots and the queue never grows past kWSQueue.
    if (send_.size() >= kWSQueue) {
      send_.pop_front();
      dropped_++;
    }
    send_.push_back(ev);
  }
  wake_();
  return true;
}

void wsClient::closeSend() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  wake_();
}

// An empty event with closed false means more may come; with closed true, the queue is drained and
// nothing more will come.
wsClient::Next wsClient::pop() {
  std::lock_guard lk(mu_);
  if (!send_.empty()) {
    wsEvent ev = std::move(send_.front());
    send_.pop_front();
    return {std::move(ev), false};
  }
  return {nullptr, closed_};
}

size_t wsClient::queued() {
  std::lock_guard lk(mu_);
  return send_.size();
}

uint64_t wsClient::dropped() {
  std::lock_guard lk(mu_);
  return dropped_;
}

// flag is a pointer to member, so one helper sets done, timerFired or tick and wakes the hub
// thread.
void wsHub::signals::set(bool signals::*flag) {
  {
    std::lock_guard lk(mu);
    this->*flag = true;
  }
  cv.notify_all();
}

void wsHub::signals::changed_(const std::weak_ptr<signals>& self) {
  {
    std::lock_guard lk(mu);
    // pending allows one coalescing timer per burst; run clears it when it takes timerFired.
    if (done || pending) return;
    pending = true;
  }
  // Armed outside mu: the clock may hold its own lock while it runs the
  // timer callback, which takes mu.
  auto t = time->AfterFunc(kWSCoalesceNs, [self] {
    if (auto s = self.lock()) s->set(&signals::timerFired);
  });
  std::lock_guard lk(timerMu);
  coalesce = std::move(t);
}

void wsHub::signals::armTick(const std::weak_ptr<signals>& self, int64_t at) {
  // at is an absolute time, and each firing rearms for at + kWSPeriodNs, so ticks keep to the
  // first schedule. A tick due at T that fires 5 ms late arms the next one for T + period. The
  // delay is clamped at 0 once at has passed.
  auto t = time->AfterFunc(std::max<int64_t>(0, at - time->Now()), [self, at] {
    auto s = self.lock();
    if (!s) return;
    s->set(&signals::tick);
    {
      std::lock_guard lk(s->mu);
      if (s->done) return;
    }
    s->armTick(self, at + kWSPeriodNs);
  });
  std::lock_guard lk(timerMu);
  ticker = std::move(t);
}

wsHub::wsHub(Cluster* cluster, logging::Logger log, timebase::TimeSource& time)
    : cluster_(cluster), log_(std::move(log)), time_(time) {
  sig_->time = &time;
}

wsHub::~wsHub() {
  close();
}

void wsHub::start() {
  if (cluster_) {
    std::weak_ptr<signals> w = sig_;
    // Changes are coalesced as they arrive, not when the hub task gets to
    // them: a burst gives one push 250 ms after its first change however
    // late the task runs.
    unsubscribe_ = cluster_->Subscribe([w] {
      if (auto s = w.lock()) s->changed_(w);
    });
  }
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void wsHub::close() {
  // done is set before joining so that run leaves its wait. closeMu_ keeps close and the
  // destructor from joining at once, and a later call finds the thread no longer joinable.
  sig_->set(&signals::done);
  std::lock_guard lk(closeMu_);
  if (thread_.joinable()) thread_.join();
}

bool wsHub::registerClient(const std::shared_ptr<wsClient>& c) {
  {
    std::lock_guard lk(sig_->mu);
    // After shutdown, registration is refused, so the caller learns that this client will get no
    // events.
    if (sig_->done) return false;
    sig_->reg.push_back(c);
  }
  sig_->cv.notify_all();
  return true;
}

void wsHub::unregisterClient(const std::shared_ptr<wsClient>& c) {
  {
    std::lock_guard lk(sig_->mu);
    if (sig_->done) return;
    sig_->unreg.push_back(c);
  }
  sig_->cv.notify_all();
}

void wsHub::addTasks(int n) {
  std::lock_guard lk(sig_->mu);
  sig_->tasks += n;
}

void wsHub::taskDone() {
  {
    std::lock_guard lk(sig_->mu);
    sig_->tasks--;
  }
  sig_->tasksCV.notify_all();
}

bool wsHub::waitTasks(std::stop_token token) {
  std::unique_lock lk(sig_->mu);
  return sig_->tasksCV.wait(lk, token, [&] { return sig_->tasks == 0; });
}

uint64_t wsHub::broadcasts() {
  std::lock_guard lk(sig_->mu);
  return sig_->broadcasts;
}

wsEvent wsHub::encodeSnapshot() {
  if (!cluster_) return nullptr;
  ojson ev;
  ev["type"] = "cluster";
  ev["data"] = cluster::toJSON(cluster_->Snapshot());
  // One shared immutable string goes to every client, so a snapshot is encoded once per broadcast.
  return std::make_shared<const std::string>(dumpJSON(ev));
}

void wsHub::broadcast(const std::set<std::shared_ptr<wsClient>>& clients) {
  wsEvent ev = encodeSnapshot();
  {
    std::lock_guard lk(sig_->mu);
    // Counted before the null check, so a hub without a cluster still counts its pushes.
    sig_->broadcasts++;
  }
  if (!ev) return;
  for (const auto& c : clients)
    c->offer(ev);
}

void wsHub::run(std::stop_token stop) {
  std::set<std::shared_ptr<wsClient>> clients;
  sig_->armTick(sig_, time_.Now() + kWSPeriodNs);

  for (;;) {
    std::vector<std::shared_ptr<wsClient>> reg, unreg;
    bool done, timerFired, tick;
    {
      std::unique_lock lk(sig_->mu);
      sig_->cv.wait(lk, [&] {
        return sig_->done || sig_->timerFired || sig_->tick || !sig_->reg.empty() ||
               !sig_->unreg.empty() || stop.stop_requested();
      });
      reg.swap(sig_->reg);
      unreg.swap(sig_->unreg);
      // A stop request is folded into done, so both ways of shutting down take the same exit.
      if (stop.stop_requested()) sig_->done = true;
      done = sig_->done;
      timerFired = std::exchange(sig_->timerFired, false);
      // The push below takes its snapshot after this: a change from now on
      // needs a push of its own.
      if (timerFired) sig_->pending = false;
      tick = std::exchange(sig_->tick, false);
    }
    if (done) {
      for (const auto& c : clients)
        c->closeSend();
      // Clients registered in this very round are closed too, since they never reached the set.
      for (const auto& c : reg)
        c->closeSend();
      {
        std::lock_guard lk(sig_->timerMu);
        if (sig_->coalesce) sig_->coalesce->Stop();
        if (sig_->ticker) sig_->ticker->Stop();
      }
      if (unsubscribe_) unsubscribe_();
      return;
    }
    for (const auto& c : unreg) {
      // Only clients the hub still holds are closed, so a repeated unregister does nothing.
      if (clients.erase(c) > 0) c->closeSend();
    }
    for (const auto& c : reg) {
      clients.insert(c);
      // A new client gets the current snapshot at once instead of waiting for the next push.
      if (wsEvent ev = encodeSnapshot()) c->offer(ev);
    }
    if (timerFired) broadcast(clients);
    if (tick) broadcast(clients);
  }
}

}  // namespace velmora::api

namespace velmora::api {

void Server::Impl::handleWS(Request& r, Response& w) {
  // The origin check comes first, so a foreign page is refused with 403 even without an upgrade
  // request.
  if (foreignOrigin(r)) return w.Text(403, "text/plain; charset=utf-8", "Forbidden\n");
  if (!r.wsUpgrade) return w.Text(400, "text/plain; charset=utf-8", "Bad Request\n");
  w.upgradeWS = true;
}

}  // namespace velmora::api
