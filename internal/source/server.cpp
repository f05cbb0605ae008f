/*
 * Runs the source server: a UDP reader, a TCP acceptor that starts one reader task per connection,
 * and a once-a-second sweeper, all ended through done_ and woken from poll by the wake_ eventfd.
 * The readers register and remove players in the registry under mu_. ReleaseFrame, under the same
 * lock, numbers each frame, stores it in the ring, batches it with any parity to UDP subscribers
 * and passes it to sendTo for TCP ones. A joiner that is primed gets a catch-up task fed from the
 * ring and stays out of the live fan-out meanwhile.
 */
#include "internal/source/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "internal/stream/transport.h"

namespace velmora::source {

using timebase::kMillisecond;

// Finished threads are reaped first, so the list grows only with threads still running; the start
// happens under the same mu_ that Wait takes, so no thread can start after Wait has taken the
// list.
bool taskGroup::Go(const char* name, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->t.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), done] {
    fn();
    done->store(true);
  });
  pthread_setname_np(t.native_handle(), name);
  tasks_.push_back({std::move(t), std::move(done)});
  return true;
}

void taskGroup::Wait() {
  std::list<task> all;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // Swapped out so the joins run without mu_: a task still running, such as a connection reader
    // registering a player, calls Go and would otherwise block on mu_ forever.
    all.swap(tasks_);
  }
  for (auto& t : all)
    if (t.t.joinable()) t.t.join();
}

Server::Server(id::ID self, int udpFd, int tcpFd, timebase::TimeSource& time,
               const logging::Logger& log, StatusFunc onStatus)
    : self_(self),
      udp_(udpFd),
      tcpLn_(tcpFd),
      udpFamily_(udpFd >= 0 ? netx::SocketFamily(udpFd) : AF_INET),
      time_(time),
      log_(log.With({"comp", "source"})),
      onStatus_(std::move(onStatus)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  scratch_.reserve(stream::kHeaderLen + stream::kPCMFrameLen);
  parityScratch_.reserve(stream::kHeaderLen + stream::kPCMFrameLen);
}

Server::~Server() {
  (void)Close();
  if (wake_ >= 0) ::close(wake_);
}

void Server::Run() {
  std::lock_guard lock(lifeMu_);
  if (started_ || closed_) return;
  started_ = true;
  const std::stop_token stop = done_.get_token();
  if (udp_ >= 0) {
    udpReader_ = std::jthread([this, stop] { udpLoop(stop); });
    pthread_setname_np(udpReader_.native_handle(), "source-udp");
  }
  if (tcpLn_ >= 0) {
    // Non-blocking, so that a connection reset between poll and accept
    // cannot leave the acceptor stuck where Close cannot reach it.
    ::fcntl(tcpLn_, F_SETFL, ::fcntl(tcpLn_, F_GETFL) | O_NONBLOCK);
    acceptor_ = std::jthread([this, stop] { acceptLoop(stop); });
    pthread_setname_np(acceptor_.native_handle(), "source-accept");
  }
  sweeper_ = std::jthread([this, stop] { sweepLoop(stop); });
  pthread_setname_np(sweeper_.native_handle(), "source-sweep");
}

errs::Status Server::Close() {
  {
    std::lock_guard lock(lifeMu_);
    if (closed_) return {};
    closed_ = true;
  }
  // Stop is requested before the eventfd write, so a loop woken by it already sees the stop.
  // Nothing reads the eventfd, so it stays readable and every later poll returns at once.
  done_.request_stop();
  if (wake_ >= 0) {
    uint64_t one = 1;
    ssize_t w = ::write(wake_, &one, sizeof one);
    (void)w;
  }
  {
    // Every connection is shut down, priming or not, and so is every
    // accepted connection that never subscribed: otherwise its reader would
    // block on it and Close would never return.
    std::lock_guard lock(mu_);
    for (auto& s : reg_.all())
      s->stop();
    // ServeConn checks done_ under this same lock before adding to conns_, so a connection either
    // is shut here or is never read.
    for (auto& c : conns_)
      c->Shutdown();
  }
  if (udpReader_.joinable()) udpReader_.join();
  if (acceptor_.joinable()) acceptor_.join();
  if (sweeper_.joinable()) sweeper_.join();
  // The acceptor, which starts reader tasks, has been joined before the task group is waited for.
  tasks_.Wait();
  return {};
}

void Server::StartSession(uint32_t gen, stream::Transport tr, int bufferMs) {
  size_t ringSize, clients;
  {
    std::lock_guard lock(mu_);
    gen_ = gen;
    transport_ = tr;
    bufferMs_ = bufferMs;
    ring_.bufMs = bufferMs;
    // Resizing empties the ring: with 100 ms of buffer it holds ringCapacityFrames(100) = 50
    // frames, and seq_ restarts at 0 below.
    ring_.resize(ringCapacityFrames(bufferMs));
    fec_.reset(gen);
    seq_ = 0;
    active_ = true;
    ringSize = ring_.slots();
    clients = reg_.count();
  }
  log_.Info("session start", {{"gen", gen},
                              {"transport", stream::String(tr)},
                              {"bufferMs", bufferMs},
                              {"ringSize", ringSize},
                              {"clients", clients}});
  Reconfig();
}

uint64_t Server::ReleaseFrame(int64_t pts, std::span<const uint8_t> frame) {
  std::lock_guard lock(mu_);
  if (!active_) return 0;
  const int64_t t = time_.Now();
  // The longest gap between releases since the last stats log; the first release after
  // construction has no predecessor and is skipped.
  if (relLastNs_ != 0) relMaxGapNs_ = std::max(relMaxGapNs_, t - relLastNs_);
  relLastNs_ = t;
  const uint64_t s = seq_++;
  ring_.push(s, pts, frame);

  scratch_.clear();
  stream::Header{stream::kMagic, stream::TypeFrame, gen_, s, pts, 0}.AppendFrame(scratch_, frame);
  reg_.live(fanout_);
  // The frame and its block's parity go to every UDP subscriber in one
  // batch of datagrams: the cost of a release grows with the number of
  // rooms by the kernel's work per datagram, not by a system call each.
  std::span<const uint8_t> par;
  // Parity is built only in UDP sessions: each frame is folded into the current block, and once
  // the block is ready its parity packet is encoded into parityScratch_.
  if (transport_ == stream::Transport::UDP) {
    fec_.fold(s, gen_, frame);
    if (fec_.ready()) {
      par = fec_.parityPacket(parityScratch_);
      ctr_.parity++;
    }
  }
  // Called in TCP sessions too, so UDP subscribers still get the frame then, without parity.
  sendUDPBatch(scratch_, par);
  for (subscriber* sub : fanout_)
    if (sub->tr == stream::Transport::TCP) sendTo(*sub, scratch_);
  if (!par.empty()) fec_.resetCounters();
  fanoutMaxNs_ = std::max(fanoutMaxNs_, time_.Now() - t);
  return s;
}

void Server::Reconfig() {
  uint32_t gen;
  size_t clients;
  {
    std::lock_guard lock(mu_);
    broadcastReconfig(false);
    gen = gen_;
    clients = reg_.count();
  }
  log_.Info("reconfig broadcast", {{"gen", gen}, {"stop", false}, {"clients", clients}});
}

void Server::StopSession() {
  uint32_t gen;
  uint64_t released;
  size_t clients;
  {
    std::lock_guard lock(mu_);
    if (!active_) return;
    if (transport_ == stream::Transport::UDP) {
      // A block not yet full still has its parity sent before the stop reconfig goes out.
      if (auto par = fec_.flushPartial(parityScratch_); !par.empty()) {
        ctr_.parity++;
        reg_.live(fanout_);
        sendUDPBatch(par, {});
      }
      fec_.resetCounters();
    }
    broadcastReconfig(true);
    active_ = false;
    ring_.clear();
    gen = gen_;
    // seq_ counts from 0 since StartSession and is not reset here, so it is the number of frames
    // this session released.
    released = seq_;
    clients = reg_.count();
  }
  log_.Info("session stop", {{"gen", gen}, {"framesReleased", released}, {"clients", clients}});
  log_.Info("reconfig broadcast", {{"gen", gen}, {"stop", true}, {"clients", clients}});
}

std::map<id::ID, PlaybackStatus> Server::Statuses() const {
  std::lock_guard lock(mu_);
  return statuses_;
}

SourceStats Server::Stats() const {
  SourceStats st;
  {
    std::lock_guard lock(mu_);
    st.Clients = static_cast<int>(reg_.count());
    st.Released = seq_;
  }
  st.Connects = ctr_.connects.load();
  st.Restarts = ctr_.restarts.load();
  st.Primes = ctr_.primes.load();
  st.Parity = ctr_.parity.load();
  return st;
}

size_t Server::Priming() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& s : reg_.all())
    n += s->priming;
  return n;
}

void Server::onSubscribe(const netx::Endpoint& addr, stream::Transport tr,
                         std::shared_ptr<tcpConn> conn, bool prime, int64_t now, bool restart) {
  bool joined = false;
  bool primed = false;
  size_t frames = 0;
  int64_t spanMs = 0;
  {
    std::lock_guard lock(mu_);
    // A repeated HELLO or RESTART only refreshes lastSeen; an existing registration keeps the
    // connection it already has.
    subRef sub = reg_.get(tr, addr);
    if (sub) {
      sub->lastSeen = now;
    } else {
      sub = std::make_shared<subscriber>();
      sub->addr = addr;
      sub->saLen = addr.ToSockaddr(sub->sa, udpFamily_);
      sub->tr = tr;
      sub->conn = std::move(conn);
      sub->lastSeen = now;
      if (tr == stream::Transport::TCP) sub->sendCh = std::make_unique<frameQueue>();
      reg_.upsert(sub);
      ctr_.connects++;
      joined = true;
      // If the task group is already closing, no writer starts and the subscriber is marked dead
      // instead.
      if (tr == stream::Transport::TCP &&
          !tasks_.Go("source-tcp-w", [this, sub] { writerLoop(sub); })) {
        sub->dead = true;
      }
    }
    if (restart) ctr_.restarts++;
    // Nothing is primed without a session, and a subscriber already priming is not primed a second
    // time.
    if (prime && active_ && !sub->priming) {
      auto set = ring_.prime();
      if (!set.empty()) {
        frames = set.size();
        spanMs = (set.back().pts - set.front().pts) / kMillisecond;
        // Set before the task starts, so live() keeps the subscriber out of the fan-out from here
        // on.
        sub->priming = true;
        const uint32_t gen = gen_;
        if (tasks_.Go("source-prime", [this, sub, set = std::move(set), gen]() mutable {
              catchUp(sub, std::move(set), gen);
            })) {
          ctr_.primes++;
          primed = true;
        } else {
          sub->priming = false;
        }
      }
    }
  }
  const std::string_view trText = stream::String(tr);
  if (restart) {
    log_.Info("client RESTART", {{"addr", addr}, {"transport", trText}, {"prime", primed}});
  } else if (joined) {
    log_.Info("client joined (HELLO)",
              {{"addr", addr}, {"transport", trText}, {"primeRequested", prime}});
  }
  if (primed) log_.Info("prime burst", {{"addr", addr}, {"frames", frames}, {"spanMs", spanMs}});
}

subRef Server::removeSub(const netx::Endpoint& addr, const tcpConn* conn) {
  const stream::Transport tr = conn ? stream::Transport::TCP : stream::Transport::UDP;
  subRef s;
  {
    std::lock_guard lock(mu_);
    subRef cur = reg_.get(tr, addr);
    // Over TCP the registration is removed only if it is on conn, so the reader of a different
    // connection from the same endpoint leaves it alone.
    if (!cur || (conn && cur->conn.get() != conn)) return nullptr;
    s = reg_.remove(tr, addr);
  }
  s->stop();
  return s;
}

void Server::HandleDatagram(std::span<const uint8_t> msg, const netx::Endpoint& from) {
  auto f = stream::DecodeFrame(msg);
  if (!f) return;
  const auto& p = f->Payload;
  switch (f->H.Type) {
    case stream::TypeHello:
      // Bit 0 of the HELLO payload asks for priming; an empty payload asks for none.
      onSubscribe(from, stream::Transport::UDP, nullptr, !p.empty() && (p[0] & 1), time_.Now(),
                  false);
      break;
    case stream::TypeBye:
      if (removeSub(from, nullptr)) {
        log_.Info("client left (BYE)", {{"addr", from}, {"transport", "udp"}});
      }
      break;
    case stream::TypeRestart:
      // RESTART always asks for priming and counts a restart, registering the sender if it is
      // unknown.
      onSubscribe(from, stream::Transport::UDP, nullptr, true, time_.Now(), true);
      break;
    case stream::TypeStatus: {
      auto st = stream::DecodeStatus(p);
      if (!st) {
        // Decode failures are logged only with debug logging on, so a flood of bad reports writes
        // nothing at normal levels.
        if (log_.Enabled(logging::Level::Debug)) {
          log_.Warn("STATUS decode failed (version/wire mismatch?)",
                    {{"payloadLen", p.size()}, {"from", from}, {"err", st.error()}});
        }
        return;
      }
      {
        std::lock_guard lock(mu_);
        const int64_t now = time_.Now();
        // Only a new node meeting a full table evicts reports older than the keepalive TTL; if the
        // table is still full after that, the report is dropped.
        if (statuses_.size() >= kMaxStatuses && !statuses_.contains(st->NodeID)) {
          std::erase_if(statuses_,
                        [&](const auto& e) { return now - e.second.LastSeen > kKeepaliveTTL; });
        }
        if (statuses_.size() >= kMaxStatuses && !statuses_.contains(st->NodeID)) {
          ctr_.statusDrops++;
          return;
        }
        statuses_[st->NodeID] = PlaybackStatus{*st, now};
      }
      if (onStatus_) onStatus_(st->NodeID);
      break;
    }
    default: break;
  }
}

void Server::udpLoop(std::stop_token stop) {
  // One buffer for every datagram: any UDP payload fits.
  std::vector<uint8_t> buf(stream::kMaxMessage);
  pollfd fds[2] = {{udp_, POLLIN, 0}, {wake_, POLLIN, 0}};
  const nfds_t nfds = wake_ >= 0 ? 2 : 1;
  while (!stop.stop_requested()) {
    // Without the eventfd, the 100 ms timeout lets the loop notice the stop; a failed poll is
    // simply retried.
    if (::poll(fds, nfds, wake_ >= 0 ? -1 : 100) < 0) continue;
    if (stop.stop_requested()) break;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    const ssize_t n = ::recvfrom(udp_, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n < 0) continue;  // retried: only the stop ends the reader
    auto from = netx::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
    if (!from) continue;
    HandleDatagram(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), *from);
  }
}

void Server::acceptLoop(std::stop_token stop) {
  pollfd fds[2] = {{tcpLn_, POLLIN, 0}, {wake_, POLLIN, 0}};
  const nfds_t nfds = wake_ >= 0 ? 2 : 1;
  while (!stop.stop_requested()) {
    if (::poll(fds, nfds, wake_ >= 0 ? -1 : 100) < 0) continue;
    if (stop.stop_requested()) break;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    // The listener is non-blocking, so a connection gone before accept just fails here and the
    // loop polls again.
    const int fd = ::accept4(tcpLn_, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto remote = netx::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
    if (!remote) {
      ::close(fd);
      continue;
    }
    // The count rises before the task starts and falls when ServeConn returns, so every reader
    // started and not finished counts against kMaxTCPConns.
    if (connReaders_.load() >= kMaxTCPConns) {
      ::close(fd);
      ctr_.connDrops++;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const netx::Endpoint r = *remote;
    connReaders_++;
    if (!tasks_.Go("source-tcp-r", [this, fd, r] {
          ServeConn(fd, r);
          connReaders_--;
        })) {
      ::close(fd);
      connReaders_--;
    }
  }
}

void Server::ServeConn(int fd, const netx::Endpoint& remote) {
  // The tcpConn owns fd from here: an early return closes it, and otherwise it closes once the
  // last holder lets go.
  auto conn = std::make_shared<tcpConn>(fd);
  {
    std::lock_guard lock(mu_);
    // Checked under mu_, which Close holds while shutting conns_, so a connection is either shut
    // by Close or never read.
    if (done_.stop_requested()) return;
    conns_.insert(conn);
  }
  log_.Debug("tcp subscriber conn accepted", {{"addr", remote}});
  std::vector<uint8_t> buf;
  while (!done_.stop_requested()) {
    // A failed read, including the end of the stream, ends the loop; the subscriber is removed
    // only if it is still on this connection.
    auto m = stream::readTCPFrame(conn->fd(), buf);
    if (!m) {
      if (removeSub(remote, conn.get())) {
        log_.Info("tcp subscriber conn closed", {{"addr", remote}, {"err", m.error()}});
      }
      break;
    }
    auto f = stream::DecodeFrame(*m);
    if (!f) continue;
    const auto& p = f->Payload;
    if (f->H.Type == stream::TypeHello) {
      onSubscribe(remote, stream::Transport::TCP, conn, !p.empty() && (p[0] & 1), time_.Now(),
                  false);
    } else if (f->H.Type == stream::TypeBye) {
      removeSub(remote, conn.get());
      log_.Info("client left (BYE)", {{"addr", remote}, {"transport", "tcp"}});
      break;
    } else if (f->H.Type == stream::TypeRestart) {
      onSubscribe(remote, stream::Transport::TCP, conn, true, time_.Now(), true);
    }
  }
  // Shut down rather than closed: a subscriber may still hold the connection, and the descriptor
  // closes only when the last reference goes.
  conn->Shutdown();
  std::lock_guard lock(mu_);
  conns_.erase(conn);
}

void Server::sweepLoop(std::stop_token stop) {
  int64_t next = time_.Now() + kSweepInterval;
  while (time_.SleepUntil(next, stop)) {
    const int64_t now = time_.Now();
    sweep(now);
    roomSync(now);
    statsLog();
    next += kSweepInterval;
    // When a pass overran, the next one is set from now instead of firing late passes back to
    // back: next at 3 s with now at 5.2 s gives 6.2 s.
    if (next <= now) next = now + kSweepInterval;
  }
}

void Server::sweep(int64_t now) {
  std::vector<subRef> gone;
  {
    std::lock_guard lock(mu_);
    gone = reg_.expire(now, kKeepaliveTTL);
  }
  for (auto& s : gone) {
    s->stop();
    log_.Info("client left (keepalive expiry)", {{"addr", s->addr}, {"ttl", "15s"}});
  }
}

namespace {

struct room {
  id::ID id;
  int64_t ddMs, offMs, rttMs, phaseMs;
  bool synced, calibrated;
};

}  // namespace

void Server::roomSync(int64_t now) {
  std::vector<room> rooms;
  {
    std::lock_guard lock(mu_);
    for (const auto& [nodeID, ps] : statuses_) {
      if (!ps.Status.Playing || now - ps.LastSeen > kKeepaliveTTL) continue;
      const auto& s = ps.Status;
      rooms.push_back({nodeID, s.DeviceDelayNs / kMillisecond, s.OffsetNs / kMillisecond,
                       s.RTTNs / kMillisecond, s.PhaseErrNs / kMillisecond, s.Synced,
                       s.Calibrated});
    }
  }
  if (rooms.size() < 2) return;
  std::string detail;
  int64_t lo = rooms[0].ddMs, hi = rooms[0].ddMs;
  for (const room& r : rooms) {
    if (!detail.empty()) detail += ' ';
    detail += fmt::format("{}(dd={} phase={} off={} rtt={} sync={} cal={})", r.id.Short(), r.ddMs,
                          r.phaseMs, r.offMs, r.rttMs, r.synced, r.calibrated);
    lo = std::min(lo, r.ddMs);
    hi = std::max(hi, r.ddMs);
  }
  // skewMs is the spread of device delays: rooms at 40, 55 and 48 ms give 15.
  log_.Info("room sync", {{"skewMs", hi - lo}, {"rooms", rooms.size()}, {"detail", detail}});
}

void Server::statsLog() {
  uint32_t gen;
  int64_t relMax, fanMax;
  bool active;
  size_t clients;
  uint64_t released;
  {
    std::lock_guard lock(mu_);
    gen = gen_;
    relMax = relMaxGapNs_;
    fanMax = fanoutMaxNs_;
    active = active_;
    // The maxima are reset on every pass, even outside a session, so each logged value covers one
    // sweep interval.
    relMaxGapNs_ = 0;
    fanoutMaxNs_ = 0;
    clients = reg_.count();
    released = seq_;
  }
  if (!active) return;
  log_.Debug("stats", {{"gen", gen},
                       {"clients", clients},
                       {"released", released},
                       {"connects", ctr_.connects.load()},
                       {"primes", ctr_.primes.load()},
                       {"restarts", ctr_.restarts.load()},
                       {"parity", ctr_.parity.load()},
                       {"fanoutDrops", ctr_.fanoutDrops.load()},
                       {"relMaxGapMs", static_cast<double>(relMax) / 1e6},
                       {"fanoutMaxUs", fanMax / 1000}});
}

}  // namespace velmora::source
