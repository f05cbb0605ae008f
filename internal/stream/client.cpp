/*
 * Manages one subscription at a time. Subscribe builds a subscription and, for TCP, dials it
 * before taking mu_. It then installs it both under mu_ and in the handlers' copy, and starts its
 * keepalive and watchdog threads; over TCP it also starts a reader. Every way out first detaches
 * the subscription under mu_ and then runs shutdown outside the lock: Unsubscribe, a replacing
 * Subscribe, Close, or a starving watchdog through the reaper thread. shutdown sends a bye, stops
 * the tasks and joins them. Its once flag makes concurrent exits on the same subscription send one
 * bye and join once.
 */
#include "internal/stream/client.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "internal/stream/transport.h"

namespace velmora::stream {

namespace {

// Joins t unless t is the calling thread (a reconfig or delivery callback
// that ends its own subscription), which is left to finish on its own.
void joinUnlessSelf(std::jthread& t) {
  // A UDP subscription never starts a reader, so that thread is not joinable and is skipped here.
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself, since join would fail with a deadlock error. Detached, it
    // returns from its loop once shutdown returns to it.
    t.detach();
    return;
  }
  t.join();
}

void name(std::jthread& t, const char* n) {
  pthread_setname_np(t.native_handle(), n);
}

}  // namespace

// Each atomic is loaded on its own, so a counter may move between two loads; the snapshot is not
// one instant.
ClientCounters clientCounters::snapshot() const {
  ClientCounters c;
  c.Delivered = delivered.load();
  c.Recovered = recovered.load();
  c.Lost = lost.load();
  c.Duplicate = duplicate.load();
  c.StaleGen = staleGen.load();
  c.OutOfWindow = outOfWindow.load();
  c.Malformed = malformed.load();
  c.FECParity = fecParity.load();
  c.Restarts = restarts.load();
  return c;
}

// Both windows start at the subscription's generation. Every log line of this subscription carries
// master, gen and transport.
subscription::subscription(Client& c, const netx::Endpoint& addr_, uint32_t gen_, Transport tr_,
                           const logging::Logger& l)
    : addr(addr_),
      gen(gen_),
      tr(tr_),
      window(gen_),
      fecwin(gen_),
      client(c),
      log(l.With({{"master", addr_}, {"gen", gen_}, {"tr", String(tr_)}})) {}

subscription::~subscription() {
  // The TCP descriptor is closed only here, once no thread holds the shared subscription; shutdown
  // only shuts it down.
  if (conn >= 0) ::close(conn);
}

Client::Client(PacketConn& conn, timebase::TimeSource& time, DeliverFunc deliver,
               ReconfigFunc reconfig, const logging::Logger& log)
    : conn_(conn),
      time_(time),
      deliver_(std::move(deliver)),
      reconfig_(std::move(reconfig)),
      log_(log.With({"comp", "stream-client"})) {
  // One handler serves both frames and parity; onDatagram tells them apart by the message type.
  Handler data = [this](std::span<const uint8_t> msg, const netx::Endpoint& from,
                        int64_t arrivalNs) { onDatagram(msg, from, arrivalNs); };
  conn_.Register(TypeFrame, data);
  conn_.Register(TypeParity, data);
  conn_.Register(TypeReconfig, [this](std::span<const uint8_t> msg, const netx::Endpoint& from,
                                      int64_t) { onReconfigDatagram(msg, from); });
  conn_.OnReadEnd([this](int64_t waitNs) { onReadEnd(waitNs); });
}

Client::~Client() {
  // After Register returns no handler call is running, so nothing can reach
  // this client once these four are gone.
  conn_.Register(TypeFrame, nullptr);
  conn_.Register(TypeParity, nullptr);
  conn_.Register(TypeReconfig, nullptr);
  conn_.OnReadEnd(nullptr);
  (void)Close();
}

// Clears both the guarded pointer and the handlers' copy, so the receive paths stop finding it.
// The caller holds mu_ and shuts the returned subscription down after releasing it.
Client::subPtr_t Client::detachLocked() {
  subPtr_t s = std::move(sub_);
  sub_ = nullptr;
  setCurrent(nullptr);
  return s;
}

errs::Status Client::Subscribe(const netx::Endpoint& addr, uint32_t gen, Transport tr) {
  subPtr_t old;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    // A repeat with the same endpoint, gen and transport changes nothing and sends no second
    // hello.
    if (sub_ && sub_->addr == addr && sub_->gen == gen && sub_->tr == tr) return {};
    old = detachLocked();
  }
  if (old) {
    if (old->gen != gen) {
      log_.Info("subscription gen change", {{"master", addr}, {"from", old->gen}, {"to", gen}});
    }
    // Runs outside mu_ because the old watchdog may be inside giveUp waiting for mu_. Joining it
    // under the lock would never finish.
    shutdown(*old, true);
    old.reset();
  }

  // Built and dialled without mu_, since the dial can block for up to kDialTimeout.
  auto s = std::make_shared<subscription>(*this, addr, gen, tr, log_);
  if (tr == Transport::TCP) {
    auto fd = dialTCP(addr);
    if (fd) {
      s->conn = *fd;
      // A failed TCP hello closes the descriptor and is reported exactly like a failed dial.
      if (auto st = sendControl(*s, TypeHello, 1); !st) {
        ::close(s->conn);
        s->conn = -1;
        fd = errs::Fail(st.error());
      }
    }
    if (!fd) {
      log_.Warn("subscribe: tcp dial failed",
                {{"master", addr}, {"gen", gen}, {"err", fd.error()}});
      return errs::Fail(fd.error());
    }
    // The reader waits on the subscription's done token, not the jthread's own, so shutdown's one
    // request_stop reaches all three tasks.
    s->reader = std::jthread([this, s](std::stop_token) { tcpReadLoop(s, s->done.get_token()); });
    name(s->reader, "stream-tcp");
  }

  subPtr_t displaced;
  {
    std::unique_lock lock(mu_);
    // Closed during the dial: the never-installed subscription is torn down without a bye, and
    // Subscribe still reports success.
    if (closed_) {
      lock.unlock();
      shutdown(*s, false);
      return {};
    }
    // A concurrent Subscribe may have installed its own meanwhile.
    displaced = detachLocked();
    sub_ = s;
    setCurrent(s);
    // Installed before the hello goes out, so that the first primed frames
    // cannot arrive before the handlers can see the subscription.
    if (tr == Transport::UDP) (void)sendControl(*s, TypeHello, 1);
    // Tasks start under mu_, so a Close cannot detach and shut down s before its threads exist to
    // be joined.
    startTasks(s);
  }
  log_.Info("subscribed", {{"master", addr}, {"gen", gen}, {"transport", String(tr)}});
  if (displaced) shutdown(*displaced, true);
  return {};
}

// Both lambdas hold s by shared pointer, keeping the subscription alive while its loops run.
void Client::startTasks(const subPtr_t& s) {
  s->keepalive =
      std::jthread([this, s](std::stop_token) { keepaliveLoop(s, s->done.get_token()); });
  name(s->keepalive, "stream-keepalive");
  s->watchdog = std::jthread([this, s](std::stop_token) { watchdogLoop(s, s->done.get_token()); });
  name(s->watchdog, "stream-watchdog");
}

void Client::Unsubscribe() {
  subPtr_t s;
  {
    std::lock_guard lock(mu_);
    s = detachLocked();
  }
  if (!s) return;
  log_.Info("unsubscribed", {{"master", s->addr}, {"gen", s->gen}});
  shutdown(*s, true);
}

void Client::giveUp(const subPtr_t& s) {
  std::jthread old;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // The previous reaper moves into old and is joined when old leaves scope. That reaper may
    // itself be waiting for mu_.
    old = std::move(reaper_);
    reaper_ = std::jthread([this, s] {
      subPtr_t mine;
      {
        std::lock_guard l(mu_);
        // A Subscribe or Unsubscribe in between has already replaced s, and the newer subscription
        // is left alone.
        if (sub_ != s) return;
        mine = detachLocked();
      }
      log_.Info("unsubscribed", {{"master", mine->addr}, {"gen", mine->gen}});
      // This joins the watchdog that asked for it, which returns right after giveUp.
      shutdown(*mine, true);
    });
  }
  // old (a finished or finishing reaper) is joined here, outside the lock.
}

errs::Status Client::Close() {
  subPtr_t s;
  std::jthread reaper;
  {
    std::lock_guard lock(mu_);
    // A second Close does nothing and still reports success.
    if (closed_) return {};
    closed_ = true;
    s = detachLocked();
    // The reaper is joined when this function returns, after mu_ is released, since the reaper
    // takes mu_ itself.
    reaper = std::move(reaper_);
  }
  if (s) shutdown(*s, true);
  return {};
}

void Client::shutdown(subscription& s, bool bye) {
  std::call_once(s.once, [&] {
    // The bye goes out first, while a TCP descriptor is still open for writing.
    if (bye) (void)sendControl(s, TypeBye, 0);
    s.done.request_stop();
    // Shut down, not closed: the reader may still be blocked on the
    // descriptor, which must not be reused before it returns.
    if (s.conn >= 0) ::shutdown(s.conn, SHUT_RDWR);
    joinUnlessSelf(s.keepalive);
    joinUnlessSelf(s.watchdog);
    joinUnlessSelf(s.reader);
  });
}

errs::Status Client::sendControl(subscription& s, uint8_t type, uint8_t payload) {
  std::array<uint8_t, kHeaderLen + 1> msg;
  // Header fields after the type are gen, zero seq and pts, and 1 for the single payload byte. A
  // payload of 1 on a hello asks to be primed.
  Header{kMagic, type, s.gen, 0, 0, 1}.Encode(
      std::span<uint8_t, kHeaderLen>(msg.data(), kHeaderLen));
  msg[kHeaderLen] = payload;
  if (s.tr == Transport::TCP) {
    // wmu keeps the keepalive, watchdog and shutdown writes from interleaving on the stream.
    std::lock_guard lock(s.wmu);
    if (s.conn < 0) return errs::Fail(errs::Sys("write", "", ENOTCONN));
    return writeFrame(s.conn, msg);
  }
  if (auto n = conn_.WriteTo(msg, s.addr); !n) {
    s.log.Debug("udp control write failed", {{"type", static_cast<int>(type)}, {"err", n.error()}});
    return errs::Fail(n.error());
  }
  return {};
}

void Client::keepaliveLoop(const subPtr_t& s, std::stop_token stop) {
  int64_t t = time_.Now();
  // Example: subscribing at 0 s with no frames sends retries at 0.5, 1.0 and 1.5 s. Keepalives
  // then follow at 6.5 and 11.5 s with payload 0.
  if (s->tr == Transport::UDP) {
    for (int attempt = 1; attempt <= kHelloRetries; attempt++) {
      t += kHelloRetryGap;
      // SleepUntil returns false on a stop request, which ends the loop.
      if (!time_.SleepUntil(t, stop)) return;
      {
        std::lock_guard lock(s->mu);
        if (s->gotFrame) break;
      }
      s->log.Info("hello retry (no frames yet)", {{"attempt", attempt}});
      (void)sendControl(*s, TypeHello, 1);
    }
  }
  int64_t next = t + kKeepaliveInterval;
  while (time_.SleepUntil(next, stop)) {
    (void)sendControl(*s, TypeHello, 0);
    const ClientCounters c = ctr_.snapshot();
    s->log.Debug("stats", {{"delivered", c.Delivered},
                           {"recovered", c.Recovered},
                           {"lost", c.Lost},
                           {"duplicate", c.Duplicate},
                           {"staleGen", c.StaleGen},
                           {"fecParity", c.FECParity},
                           {"restarts", c.Restarts}});
    next += kKeepaliveInterval;
    // After a held-up wake, the next keepalive is set one interval from now rather than fired in a
    // burst to catch up.
    if (const int64_t now = time_.Now(); next <= now) next = now + kKeepaliveInterval;
  }
}

// Steady silence restarts every 3 s. The watchdog is starved at +3, then sees 1 and 2 s since the
// restart at +4 and +5 and clears restarted, then is starved again at +6. Only a check more than 2
// s after a restart gives up.
void Client::watchdogLoop(const subPtr_t& s, std::stop_token stop) {
  bool restarted = false;
  int64_t next = time_.Now() + kWatchdogInterval;
  while (time_.SleepUntil(next, stop)) {
    // The check runs at the time it wakes: a task held up past its tick sees
    // the whole delay, which is what makes it give up after a restart.
    const int64_t now = time_.Now();
    next += kWatchdogInterval;
    if (next <= now) next = now + kWatchdogInterval;
    int64_t since;
    {
      std::lock_guard lock(s->mu);
      // Before the first frame there is nothing to starve of; the hello retries cover that phase.
      if (!s->gotFrame) continue;
      since = now - s->lastRecv;
    }
    if (since <= kStarvedAfter) {
      restarted = false;
      continue;
    }
    if (restarted) {
      s->log.Warn("source starved after restart; giving up");
      giveUp(s);
      // The reaper started by giveUp joins this thread, so the loop must end here.
      return;
    }
    ctr_.restarts++;
    (void)sendControl(*s, TypeRestart, 1);
    s->log.Info("issued RESTART (starvation)");
    {
      std::lock_guard lock(s->mu);
      // Counting from the restart gives the source kStarvedAfter to answer before the next check.
      s->lastRecv = now;
    }
    restarted = true;
  }
}

Client::Held Client::Holding() const {
  // Uses the handlers' copy rather than mu_, as the receive paths do.
  subPtr_t s = current();
  if (!s) return {};
  std::lock_guard lock(s->mu);
  return {s->window.pending(), s->fecwin.blocks()};
}

}  // namespace velmora::stream
