#include "internal/clock/clock.h"

#include <pthread.h>

#include <algorithm>

#include "internal/clock/payload.h"
#include "internal/stream/wire.h"

namespace velmora::clock {

namespace {

// Conversions wrap like the master's own int64 arithmetic instead of being
// undefined for presentation times near the ends of the range.
int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

netx::Endpoint normalise(netx::Endpoint e) {
  bool unspecified = true;
  for (size_t i = 0; i < (e.v6 ? 16u : 4u); i++)
    unspecified = unspecified && e.addr[i] == 0;
  if (!unspecified) return e;
  if (e.v6) {
    e.addr[15] = 1;
  } else {
    e.addr[0] = 127;
    e.addr[3] = 1;
  }
  return e;
}

void nameThread(std::jthread& t, const char* name) {
  pthread_setname_np(t.native_handle(), name);
}

}  // namespace

Server::Server(stream::PacketConn& conn, timebase::TimeSource& time, const logging::Logger& log)
    : conn_(conn), time_(time), log_(log.With({"comp", "clock-server"})) {}

void Server::Start() {
  // Captures what it uses rather than the server, so the handler stays valid
  // for as long as the connection holds it.
  conn_.Register(stream::TypeClockProbe, [&conn = conn_, &time = time_, log = log_](
                                             std::span<const uint8_t> msg,
                                             const netx::Endpoint& from, int64_t arrivalNs) {
    // The arrival, not the time of handling: neither the reader's
    // wake-up nor the decoding below is in the offset.
    const int64_t t2 = arrivalNs;
    auto p = decodePacket(msg);
    if (p && p->Type != stream::TypeClockProbe) p = errs::Fail(ErrUnexpectedType);
    if (!p) {
      log.Debug("dropping malformed clock request", {{"err", p.error()}, {"from", from}});
      return;
    }
    Packet reply{stream::TypeClockReply, p->Gen, p->Seq, p->T1, t2, 0};
    reply.T3 = time.Now();  // as late as possible
    auto b = encodePacket(reply);
    if (auto n = conn.WriteTo(b, from); !n) {
      log.Debug("clock reply write failed", {{"err", n.error()}, {"to", from}});
    }
  });
}

Follower::Follower(stream::PacketConn& conn, timebase::TimeSource& time, const logging::Logger& log,
                   int64_t intervalNs)
    : conn_(conn), time_(time), log_(log.With({"comp", "clock-follower"})), interval_(intervalNs) {}

Follower::~Follower() {
  (void)Close();
}

void Follower::Start() {
  std::lock_guard life(lifeMu_);
  if (started_ || closed_) return;
  started_ = true;
  conn_.Register(stream::TypeClockReply,
                 [this](std::span<const uint8_t> msg, const netx::Endpoint&, int64_t arrivalNs) {
                   handleReply(msg, arrivalNs);
                 });
  const int64_t start = time_.Now();
  ticker_ = std::jthread([this, start](std::stop_token st) { tick(st, start); });
  nameThread(ticker_, "clock-tick");
}

errs::Status Follower::Close() {
  std::jthread ticker, burst;
  bool started;
  {
    std::lock_guard life(lifeMu_);
    if (closed_) return {};
    closed_ = true;
    started = started_;
    ticker = std::move(ticker_);
    burst = std::move(burst_);
  }
  // Unregistering waits for a reply being handled, so none touches the
  // follower after this.
  if (started) conn_.Register(stream::TypeClockReply, nullptr);
  ticker.request_stop();
  burst.request_stop();
  return {};  // the jthreads join here
}

void Follower::SetMaster(const netx::Endpoint& endpoint, uint32_t gen) {
  const netx::Endpoint ep = normalise(endpoint);
  bool hadMaster, same;
  netx::Endpoint previous;
  {
    std::lock_guard lock(mu_);
    if (have_ && dst_ == ep && gen_ == gen) return;
    hadMaster = have_;
    same = have_ && dst_ == ep;
    previous = dst_;
    dst_ = ep;
    gen_ = gen;
    have_ = true;
    if (!same) {
      est_.reset();
      synced_ = false;
      startRounds_ = kStartRounds;
    }
    pending_.clear();
    rounds_.reset();
  }
  if (same) {
    log_.Debug("master clock gen bumped (offset kept)", {{"endpoint", ep}, {"gen", gen}});
    return;
  }
  if (hadMaster) {
    log_.Info("master clock re-pointed", {{"from", previous}, {"to", ep}, {"gen", gen}});
  } else {
    log_.Info("master clock set", {{"endpoint", ep}, {"gen", gen}});
  }
  {
    std::lock_guard life(lifeMu_);
    if (closed_) return;
  }
  // The burst's first probe goes out before SetMaster returns; a thread
  // sends the rest.
  const int64_t start = time_.Now();
  probe();
  std::lock_guard life(lifeMu_);
  if (closed_) return;
  // Replacing the previous burst stops it at its next wait: its remaining
  // probes would have gone to the new master anyway.
  burst_ = std::jthread([this, start](std::stop_token st) { burst(st, start); });
  nameThread(burst_, "clock-burst");
}

void Follower::burst(std::stop_token stop, int64_t startNs) {
  for (int i = 1; i < kBurstProbes; i++) {
    if (!time_.SleepUntil(startNs + i * kBurstGap, stop)) return;
    probe();
  }
}

int Follower::nextRound() {
  std::lock_guard lock(mu_);
  if (auto s = rounds_.close(round_)) addLocked(*s);
  round_++;
  int n = kProbesPerRound;
  if (startRounds_ > 0) {
    startRounds_--;
    n = kStartProbesPerRound;
  }
  rounds_.expect(n);
  return n;
}

void Follower::tick(std::stop_token stop, int64_t startNs) {
  int64_t next = startNs + interval_;
  int perRound = 1, inRound = 0;
  int64_t gap = interval_;
  while (time_.SleepUntil(next, stop)) {
    const bool first = inRound == 0;
    if (first) {
      perRound = nextRound();
      gap = std::max<int64_t>(1, interval_ / perRound);
    }
    probe(true);
    inRound = (inRound + 1) % perRound;
    if (first) {
      FollowerStats s = Stats();
      log_.Debug("stats", {{"synced", s.OK},
                           {"offsetUs", s.OffsetNs / 1000},
                           {"rttUs", s.RTTNs / 1000},
                           {"samples", s.Samples},
                           {"gen", s.Gen},
                           {"probes", s.Probes},
                           {"replies", s.Replies}});
    }
    next += gap;
    // After a stall, skip the missed ticks instead of probing in a rush.
    if (const int64_t now = time_.Now(); next <= now) next = now + gap;
  }
}

void Follower::prunePendingLocked(int64_t t1) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.t1 < t1 - kPendingTTL) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void Follower::probe(bool periodic) {
  Packet p;
  netx::Endpoint dst;
  {
    std::lock_guard lock(mu_);
    if (!have_) return;
    p.T1 = time_.Now();
    p.Seq = seq_++;
    pending_[p.Seq] = {p.T1, periodic ? round_ : 0};
    prunePendingLocked(p.T1);
    probes_++;
    p.Gen = gen_;
    dst = dst_;
  }
  auto b = encodePacket(p);
  if (auto n = conn_.WriteTo(b, dst); !n) {
    log_.Debug("clock probe write failed", {{"err", n.error()}, {"to", dst}});
  }
}

void Follower::handleReply(std::span<const uint8_t> msg, int64_t arrivalNs) {
  // When the reply reached this host: how late the mux's reader ran would
  // otherwise count as round trip and, halved, as offset.
  const int64_t t4 = arrivalNs;
  auto p = decodePacket(msg);
  if (!p || p->Type != stream::TypeClockReply) return;
  std::optional<estimate_t> acquired;
  uint32_t gen;
  netx::Endpoint master;
  size_t samples;
  {
    std::lock_guard lock(mu_);
    if (p->Gen != gen_) return;
    auto it = pending_.find(p->Seq);
    if (it == pending_.end()) return;
    // The probe's own t1, not the echoed one: a reply cannot move it.
    auto s = newSample(it->second.t1, p->T2, p->T3, t4);
    // Garbage timestamps leave the probe pending for its genuine reply.
    if (!s) return;
    const uint64_t round = it->second.round;
    pending_.erase(it);
    est_.count++;
    replies_++;
    if (auto keep = rounds_.offer(round, *s)) addLocked(*keep);
    if (!synced_ && est_.len() >= kMinSamples) {
      acquired = est_.estimate();
      synced_ = acquired.has_value();
    }
    gen = gen_;
    master = dst_;
    samples = est_.len();
  }
  if (acquired) {
    log_.Info("clock sync acquired", {{"gen", gen},
                                      {"master", master},
                                      {"offsetNs", acquired->offset},
                                      {"rttNs", acquired->rtt},
                                      {"samples", samples}});
  }
}

void Follower::addLocked(const sample& s) {
  est_.add(s);
}

std::optional<estimate_t> Follower::usableEstimate() const {
  std::lock_guard lock(mu_);
  if (est_.len() < kMinSamples) return std::nullopt;
  return est_.estimate();
}

std::optional<int64_t> Follower::MasterNow() const {
  auto e = usableEstimate();
  if (!e) return std::nullopt;
  const int64_t now = time_.Now();
  return wrapAdd(now, e->offsetAt(now));
}

std::optional<int64_t> Follower::MasterToLocal(int64_t masterNs) const {
  auto e = usableEstimate();
  if (!e) return std::nullopt;
  // The offset at the local time sought: one step from the offset's own
  // time is exact to a rate squared.
  const int64_t guess = wrapSub(masterNs, e->offset);
  return wrapSub(masterNs, e->offsetAt(guess));
}

std::optional<int64_t> Follower::LocalToMaster(int64_t localNs) const {
  auto e = usableEstimate();
  if (!e) return std::nullopt;
  return wrapAdd(localNs, e->offsetAt(localNs));
}

std::optional<contracts::ClockReading> Follower::ReadAt(int64_t localNs) const {
  auto e = usableEstimate();
  if (!e) return std::nullopt;
  return contracts::ClockReading{wrapAdd(localNs, e->offsetAt(localNs)), e->rate};
}

FollowerStats Follower::Stats() const {
  std::lock_guard lock(mu_);
  return statsLocked();
}

FollowerStats Follower::statsLocked() const {
  FollowerStats s;
  if (auto e = est_.estimate()) {
    s.OK = true;
    s.OffsetNs = e->offset;
    s.RTTNs = e->rtt;
  }
  s.Samples = est_.len();
  s.Gen = gen_;
  if (have_) s.Master = dst_.String();
  s.Probes = probes_;
  s.Replies = replies_;
  return s;
}

}  // namespace velmora::clock
