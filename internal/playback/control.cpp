/*
 * Runs a speaker's control channel over UDP. UDPConn is a datagram socket whose blocking reads a
 * deadline can cut short. Listener reads control frames from it, checks who sent them, and turns
 * them into Player calls. Run starts a reader thread and a thread that sends a status each second
 * to the current master. Close raises the stop token and pulls the read deadline to now, which
 * wakes the reader. Session state sits under mu_ and is shared by both threads, and Player is
 * called after mu_ is released.
 */
#include "internal/playback/control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/playback/remote.h"
#include "internal/stream/wire.h"

namespace velmora::playback {

// An eventfd that makes a blocked read look at its deadline again.
struct UDPConn::waker {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~waker() {
    if (fd >= 0) ::close(fd);
  }
  void signal() const {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  void drain() const {
    uint64_t n;
    (void)!::read(fd, &n, sizeof n);
  }
};

// The family is read once here, and every WriteTo uses it to address peers in the form this socket
// needs.
UDPConn::UDPConn(int fd, timebase::TimeSource& time)
    : fd_(fd), family_(netx::SocketFamily(fd)), time_(time), wake_(std::make_shared<waker>()) {}

UDPConn::~UDPConn() {
  std::lock_guard lock(mu_);
  // Stopping under mu_ ends any timer SetReadDeadline armed; a callback already running holds its
  // own shared_ptr to the waker.
  if (timer_) timer_->Stop();
}

errs::Result<std::pair<size_t, netx::Endpoint>> UDPConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    int64_t deadline;
    {
      std::lock_guard lock(mu_);
      // deadline_ is read afresh on each pass because SetReadDeadline can move it while this call
      // waits in poll.
      deadline = deadline_;
    }
    if (deadline != 0 && time_.Now() >= deadline) return errs::Fail(ErrReadTimeout);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
    // poll has no timeout. Time-outs arrive only through the eventfd, signalled by the deadline
    // timer or by SetReadDeadline with a past time, after which the loop re-reads the deadline.
    if (::poll(fds, wake_->fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(errs::Sys("poll", "control socket", errno));
    }
    if (fds[1].revents) wake_->drain();
    if (fds[0].revents & POLLNVAL) return errs::Fail(ErrConnClosed);
    // POLLERR also goes on to recvfrom, so the pending socket error surfaces there.
    if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    // MSG_DONTWAIT makes readiness that has gone away give EAGAIN and another round, rather than a
    // read blocked past the deadline.
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return errs::Fail(errs::Sys("recvfrom", "control socket", errno));
    }
    auto from = netx::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
    if (!from) continue;
    return std::pair{static_cast<size_t>(n), *from};
  }
}

void UDPConn::SetReadDeadline(int64_t atNs) {
  std::lock_guard lock(mu_);
  deadline_ = atNs;
  if (timer_) timer_->Stop();
  timer_.reset();
  if (atNs == 0) return;
  const int64_t wait = atNs - time_.Now();
  // A deadline already past is signalled at once, so a read in progress wakes and returns
  // ErrReadTimeout; Close relies on this by passing Now().
  if (wait <= 0) {
    wake_->signal();
    return;
  }
  // The closure copies the shared_ptr, so the waker stays alive for as long as the closure does.
  timer_ = time_.AfterFunc(wait, [w = wake_] { w->signal(); });
}

errs::Result<size_t> UDPConn::WriteTo(std::span<const uint8_t> msg, const netx::Endpoint& to) {
  // A status that finds the send buffer full is lost; the next tick or
  // request sends a fresh one.
  return sendDatagram(fd_, family_, msg, to);
}

namespace {

bool sameHost(const netx::Endpoint& a, const netx::Endpoint& b) {
  // Compares address and family only, so any port on the master's host matches.
  return a.v6 == b.v6 && a.addr == b.addr;
}

std::string hex2(uint8_t v) {
  return fmt::format("0x{:02x}", v);
}

}  // namespace

Listener::Listener(controlConn& conn, Player& player, timebase::TimeSource& time,
                   std::optional<logging::Logger> log)
    : conn_(conn),
      player_(player),
      time_(time),
      log_((log ? *log : logging::Logger(logging::Level::Info, logging::StderrWriter()))
               .With({"comp", "pb-control"})) {}

Listener::~Listener() {
  Close();
}

void Listener::Run() {
  // call_once plus the stop check make a second Run a no-op, and a Run after Close starts nothing.
  std::call_once(runOnce_, [this] {
    if (done_.stop_requested()) return;
    const auto stop = done_.get_token();
    reader_ = std::jthread([this, stop] { readLoop(stop); });
    status_ = std::jthread([this, stop] { statusLoop(stop); });
  });
}

errs::Status Listener::Close() {
  std::call_once(closeOnce_, [this] {
    done_.request_stop();
    // Pulling the deadline to now wakes a reader blocked in ReadFrom; setting it back to 0 after
    // the joins leaves the connection with no deadline.
    conn_.SetReadDeadline(time_.Now());
    if (reader_.joinable()) reader_.join();
    if (status_.joinable()) status_.join();
    conn_.SetReadDeadline(0);
  });
  return {};
}

void Listener::readLoop(std::stop_token stop) {
  std::vector<uint8_t> buf(stream::kMaxMessage);
  while (!stop.stop_requested()) {
    // A fresh deadline on each pass: with now+1s, a quiet socket returns ErrReadTimeout once a
    // second and the loop goes round.
    const int64_t deadline = time_.Now() + timebase::kSecond;
    conn_.SetReadDeadline(deadline);
    // Close moves the deadline to now after raising stop: seen here, or
    // that later deadline ends the read below.
    if (stop.stop_requested()) return;
    auto r = conn_.ReadFrom(buf);
    if (!r) {
      if (stop.stop_requested()) return;
      // A socket that fails at once (not a time-out) is not spun on: the
      // next attempt waits for the deadline this one had.
      if (!r.error().Is(ErrReadTimeout) && !time_.SleepUntil(deadline, stop)) return;
      continue;
    }
    HandleDatagram(std::span<const uint8_t>(buf.data(), r->first), r->second);
  }
}

void Listener::HandleDatagram(std::span<const uint8_t> msg, const netx::Endpoint& from) {
  auto f = stream::DecodeFrame(msg);
  if (!f) return;
  handle(f->H.Type, f->Payload, from);
}

// Returns whether a setting from from may be applied: true while detached, or when from shares the
// master's address. A rejection is logged outside mu_.
bool Listener::fromSession(uint8_t type, const netx::Endpoint& from) {
  netx::Endpoint master;
  {
    std::lock_guard lock(mu_);
    // Detached, the settings of the next master come before its attach.
    if (!cur_.attached || sameHost(cur_.source, from)) return true;
    master = cur_.source;
  }
  log_.Debug("control setting rejected",
             {{"type", hex2(type)}, {"from", from}, {"master", master}});
  return false;
}

void Listener::handle(uint8_t type, std::span<const uint8_t> p, const netx::Endpoint& from) {
  // Two passes: the first only gates settings by sender, so a rejected setting is never decoded;
  // the second decodes and applies.
  switch (type) {
    case stream::TypeSetVolume:
    case stream::TypeSetDelay:
    case stream::TypeSetCap:
    case stream::TypeSetEqualize:
    case stream::TypeSetChannel:
      // Anyone can send these; while a session runs, only its master moves
      // the room's settings (a delay re-anchors the playout).
      if (!fromSession(type, from)) return;
      break;
    default: break;
  }
  switch (type) {
    case stream::TypeAttach: {
      auto a = stream::DecodeAttach(p);
      if (!a) return warnDecode(type, p.size(), from, a.error());
      return onAttach(*a, from);
    }
    case stream::TypeDetach: return onDetach(from);
    case stream::TypeSetVolume: {
      auto v = stream::DecodeSetVol(p);
      if (!v) return warnDecode(type, p.size(), from, v.error());
      if (p[0] > v->Percent)
        log_.Debug("control value clamped",
                   {{"type", hex2(type)}, {"value", p[0]}, {"from", from}});
      return onSetVol(v->Percent, v->Mute);
    }
    case stream::TypeSetDelay: {
      auto d = stream::DecodeSetDelay(p);
      if (!d) return warnDecode(type, p.size(), from, d.error());
      // An out-of-range delay is applied at the nearest bound rather than rejected; only the log
      // records the value that was sent.
      const int ms = std::clamp<int>(d->DelayMs, -kMaxDelayMs, kMaxDelayMs);
      if (ms != d->DelayMs)
        log_.Debug("control value clamped",
                   {{"type", hex2(type)}, {"value", d->DelayMs}, {"from", from}});
      return onSetDelay(static_cast<int16_t>(ms));
    }
    case stream::TypeSetCap: {
      auto c = stream::DecodeSetCap(p);
      if (!c) return warnDecode(type, p.size(), from, c.error());
      return player_.SetCap(c->Value, c->Flag);
    }
    case stream::TypeSetEqualize: {
      auto e = stream::DecodeSetEqualize(p);
      if (!e) return warnDecode(type, p.size(), from, e.error());
      const int ms = std::min<int>(e->EqualizeMs, kMaxEqualizeMs);
      if (ms != e->EqualizeMs)
        log_.Debug("control value clamped",
                   {{"type", hex2(type)}, {"value", e->EqualizeMs}, {"from", from}});
      return onSetEqualize(static_cast<uint16_t>(ms));
    }
    case stream::TypeSetChannel: {
      auto c = stream::DecodeSetChannel(p);
      if (!c) return warnDecode(type, p.size(), from, c.error());
      return player_.SetChannel(c->Channel);
    }
    // A poll is answered to its sender, not to the status destination, whether or not a session
    // runs.
    case stream::TypeStatusPoll: return sendStatusTo(from);
    default: log_.Debug("control message ignored", {{"type", hex2(type)}, {"from", from}}); return;
  }
}

void Listener::warnDecode(uint8_t type, size_t payloadLen, const netx::Endpoint& from,
                          const errs::Error& err) {
  if (!log_.Enabled(logging::Level::Debug)) return;
  log_.Warn("control decode failed (version/wire mismatch?)",
            {{"type", hex2(type)}, {"payloadLen", payloadLen}, {"from", from}, {"err", err}});
}

void Listener::onAttach(const stream::AttachPayload& p, const netx::Endpoint& from) {
  // Anyone on the network can send an attach. One that does not name its
  // own sender as the master, or names no ports, would hand this room's
  // sound and statuses to someone else: it is dropped and the current
  // session stays.
  if (p.Source.port == 0 || p.Clock.port == 0 || !sameHost(p.Source, from) ||
      !sameHost(p.Clock, from)) {
    log_.Debug("control attach rejected",
               {{"source", p.Source}, {"clock", p.Clock}, {"from", from}});
    return;
  }
  // Any codec other than Opus is taken as PCM, and any transport other than TCP as UDP, so Player
  // gets only these values.
  const stream::Codec codec =
      p.Codec == stream::Codec::Opus ? stream::Codec::Opus : stream::Codec::PCM;
  const stream::Transport transport =
      p.Transport == stream::Transport::TCP ? stream::Transport::TCP : stream::Transport::UDP;
  const uint16_t bufferMs = std::min<uint16_t>(p.BufferMs, kMaxBufferMs);
  if (bufferMs != p.BufferMs)
    log_.Debug("control value clamped",
               {{"type", hex2(stream::TypeAttach)}, {"value", p.BufferMs}, {"from", from}});
  bool changed;
  {
    std::lock_guard lock(mu_);
    statusDst_ = p.Source;
    // bufferMs is stored but is not part of changed, so a repeated attach differing only in buffer
    // size does not re-attach the player.
    changed = !cur_.attached || cur_.source != p.Source || cur_.clock != p.Clock ||
              cur_.codec != codec || cur_.transport != transport;
    cur_.attached = true;
    cur_.source = p.Source;
    cur_.clock = p.Clock;
    cur_.codec = codec;
    cur_.transport = transport;
    cur_.bufferMs = bufferMs;
  }
  if (!changed) return;
  player_.Attach(playback::Attach{p.Source, p.Clock, 0, codec, transport, bufferMs});
  log_.Info("attached", {{"source", p.Source},
                         {"clock", p.Clock},
                         {"codec", stream::String(codec)},
                         {"transport", stream::String(transport)},
                         {"bufferMs", bufferMs}});
}

void Listener::onDetach(const netx::Endpoint& from) {
  bool was;
  netx::Endpoint master;
  {
    std::lock_guard lock(mu_);
    was = cur_.attached;
    master = cur_.source;
    // Only the master a session came from may end it.
    if (was && sameHost(master, from)) cur_.attached = false;
  }
  // A detach while detached is ignored silently; one from another host is logged and ignored.
  if (!was) return;
  if (!sameHost(master, from)) {
    log_.Debug("control detach rejected", {{"from", from}, {"master", master}});
    return;
  }
  player_.Detach();
  log_.Info("detached");
}

// Stores v in the held member of cur_ and sets have. It returns true when no value was held yet or
// the value differs, so the player is called only on change. Callers hold mu_.
template <class T>
bool Listener::recordLocked(bool applied::*have, T applied::*held, T v) {
  const bool fresh = !(cur_.*have) || cur_.*held != v;
  cur_.*have = true;
  cur_.*held = v;
  return fresh;
}

void Listener::onSetVol(uint8_t pct, bool mute) {
  bool fresh;
  {
    std::lock_guard lock(mu_);
    fresh = recordLocked(&applied::haveVol, &applied::volPct, pct);
    // Both fields share haveVol. After the first call sets it, the second reports fresh only for a
    // new mute, and || keeps the first result.
    fresh = recordLocked(&applied::haveVol, &applied::mute, mute) || fresh;
  }
  if (fresh) player_.SetVolume(pct, mute);
}

void Listener::onSetDelay(int16_t ms) {
  bool fresh;
  {
    std::lock_guard lock(mu_);
    fresh = recordLocked(&applied::haveDelay, &applied::delayMs, ms);
  }
  if (fresh) player_.SetDelay(ms);
}

void Listener::onSetEqualize(uint16_t ms) {
  bool fresh;
  {
    std::lock_guard lock(mu_);
    fresh = recordLocked(&applied::haveEq, &applied::eqMs, ms);
  }
  if (fresh) player_.SetEqualize(ms);
}

void Listener::statusLoop(std::stop_token stop) {
  int64_t tick = time_.Now() + timebase::kSecond;
  while (time_.SleepUntil(tick, stop)) {
    sendStatus();
    tick += timebase::kSecond;
    // A tick already passed restarts the schedule one second from now instead of sending a burst
    // to catch up: with tick at 3s and now at 5.2s, the next tick is 6.2s.
    if (const int64_t t = time_.Now(); tick <= t) tick = t + timebase::kSecond;
  }
}

void Listener::sendStatus() {
  netx::Endpoint dst;
  {
    std::lock_guard lock(mu_);
    if (!cur_.attached) return;
    dst = statusDst_;
  }
  sendStatusTo(dst);
}

void Listener::sendStatusTo(const netx::Endpoint& dst) {
  // Polls and statuses go nowhere while the destination has port 0 or an all-zero address, as a
  // default Endpoint does.
  if (dst.port == 0 ||
      std::all_of(dst.addr.begin(), dst.addr.end(), [](uint8_t b) { return b == 0; }))
    return;
  const stream::StatusPayload st = player_.Status();
  std::vector<uint8_t> msg;
  msg.reserve(stream::kHeaderLen + stream::kStatusLen);
  // The header slot is reserved first, so AppendTo places the payload after it; the header is then
  // encoded into the first kHeaderLen bytes.
  msg.resize(stream::kHeaderLen);
  st.AppendTo(msg);
  stream::Header{.Type = stream::TypeStatus, .PayloadLen = stream::kStatusLen}.Encode(
      std::span<uint8_t, stream::kHeaderLen>(msg.data(), stream::kHeaderLen));
  if (auto w = conn_.WriteTo(msg, dst); !w)
    log_.Debug("status send failed", {{"to", dst}, {"err", w.error()}});
}

}  // namespace velmora::playback
