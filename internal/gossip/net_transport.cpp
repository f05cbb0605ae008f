/*
 * Carries gossip traffic: single datagrams over UDP, and request/response exchanges over TCP, each
 * message framed as a 4-byte big-endian length followed by the body. New binds both sockets and
 * works out the address to advertise. Start then launches one UDP reader, MaxConcurrentStreams
 * serving threads that each accept and serve one stream at a time, and one worker that runs queued
 * exchanges in order. The started and closed flags, the job queue and the descriptors in use are
 * shared under mu_, so Close can shut them down. The eventfd wake_ is written once by Close and
 * never read, so it stays readable and ends every poll in every thread.
 */
#include "internal/gossip/net_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/timebase/timebase.h"

namespace velmora::gossip {

namespace {

// Enough room for any UDP payload, so udpLoop's reused buffer never truncates a datagram.
constexpr size_t kMaxDatagram = 65536;

// Streams run against one deadline for the whole request or response, not
// a time-out per read: a peer that dribbles a byte now and then must not
// hold a serving thread for longer than the stream time-out. Poll waits in
// real time, so the deadline is on the real clock too.
enum class Wait { Ready, TimedOut, Closed };

// The time left is recomputed on each pass, so retrying after EINTR never stretches the deadline.
// The poll time-out is rounded up by a millisecond (250µs left gives 1ms) and capped at 60s to fit
// an int; a longer wait simply loops. Error or hang-up flags on fd count as Ready, and the
// following send or recv reports them.
Wait waitFor(int fd, short events, int wake, int64_t deadlineNs) {
  for (;;) {
    const int64_t left = deadlineNs - timebase::MonoNow();
    if (left <= 0) return Wait::TimedOut;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int r = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left / 1'000'000 + 1, 60'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents) return Wait::Closed;
    if (fds[0].revents) return Wait::Ready;
  }
}

// A poll failure is reported the same way as the wake signal, as a closed transport.
errs::Status waitError(Wait w, const char* op) {
  if (w == Wait::TimedOut) return errs::Fail(errs::Sys(op, "", ETIMEDOUT));
  return errs::Fail(errs::Error("gossip: transport closed"));
}

// Because MSG_NOSIGNAL is set, a peer that has gone away gives EPIPE rather than a signal. A
// zero-byte send is also treated as EPIPE so the loop cannot spin.
errs::Status writeAll(int fd, std::span<const uint8_t> b, int wake, int64_t deadlineNs) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = waitFor(fd, POLLOUT, wake, deadlineNs); w != Wait::Ready) {
        return waitError(w, "write");
      }
      continue;
    }
    if (n <= 0) return errs::Fail(errs::Sys("write", "", n < 0 ? errno : EPIPE));
    b = b.subspan(static_cast<size_t>(n));
  }
  return {};
}

// A zero return means the peer closed before the buffer was full; a partial frame is never
// returned.
errs::Status readAll(int fd, std::span<uint8_t> b, int wake, int64_t deadlineNs) {
  while (!b.empty()) {
    ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = waitFor(fd, POLLIN, wake, deadlineNs); w != Wait::Ready) {
        return waitError(w, "read");
      }
      continue;
    }
    if (n == 0) return errs::Fail(errs::Error("gossip: stream closed early"));
    if (n < 0) return errs::Fail(errs::Sys("read", "", errno));
    b = b.subspan(static_cast<size_t>(n));
  }
  return {};
}

// For example, a 300-byte body goes out as 00 00 01 2C and then the body, all under the caller's
// single deadline.
errs::Status writeFrame(int fd, std::span<const uint8_t> body, int wake, int64_t deadlineNs) {
  const auto n = static_cast<uint32_t>(body.size());
  const uint8_t hdr[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  if (auto st = writeAll(fd, hdr, wake, deadlineNs); !st) return st;
  return writeAll(fd, body, wake, deadlineNs);
}

// The header is checked against maxBytes before anything else is read, so a header of FF FF FF FF
// fails at once unless the limit is that high.
errs::Result<std::vector<uint8_t>> readFrame(int fd, size_t maxBytes, int wake,
                                             int64_t deadlineNs) {
  uint8_t hdr[4];
  if (auto st = readAll(fd, hdr, wake, deadlineNs); !st) return std::unexpected(st.error());
  const size_t n = static_cast<size_t>(hdr[0]) << 24 | static_cast<size_t>(hdr[1]) << 16 |
                   static_cast<size_t>(hdr[2]) << 8 | hdr[3];
  if (n > maxBytes) return errs::Fail(errs::Errorf("gossip: stream of {} bytes is too large", n));
  // The body grows as bytes arrive: a header that promises megabytes costs
  // nothing until the megabytes come.
  constexpr size_t kChunk = 64 << 10;
  std::vector<uint8_t> body;
  // For a 150000-byte body the vector grows and fills in steps of 65536, 65536 and 18928 bytes.
  while (body.size() < n) {
    const size_t at = body.size();
    body.resize(at + std::min(kChunk, n - at));
    if (auto st = readAll(fd, std::span(body).subspan(at), wake, deadlineNs); !st) {
      return std::unexpected(st.error());
    }
  }
  return body;
}

// The host comes from the first of these that parses: AdvertiseAddr, then BindAddr unless it is a
// wildcard, then the first interface address, then IPv4 loopback. The port is AdvertisePort if
// positive, otherwise the port actually bound, which matters when BindPort is 0.
netx::Endpoint advertisedEndpoint(const NetTransport::Options& o, int port) {
  netx::Endpoint ep;
  const int p = o.AdvertisePort > 0 ? o.AdvertisePort : port;
  auto pick = [&](const std::string& host) -> bool {
    if (host.empty()) return false;
    auto e = netx::Endpoint::Parse(
        host.find(':') != std::string::npos && host[0] != '[' ? "[" + host + "]:0" : host + ":0");
    if (!e) return false;
    ep = *e;
    return true;
  };
  if (!pick(o.AdvertiseAddr) &&
      (o.BindAddr == "0.0.0.0" || o.BindAddr == "::" || !pick(o.BindAddr))) {
    bool found = false;
    for (const auto& cidr : netx::InterfaceCIDRs()) {
      if (pick(cidr.substr(0, cidr.find('/')))) {
        found = true;
        break;
      }
    }
    if (!found) ep = netx::Endpoint::Loopback4(0);
  }
  ep.port = static_cast<uint16_t>(p);
  return ep;
}

}  // namespace

errs::Result<std::unique_ptr<NetTransport>> NetTransport::New(Options opt) {
  auto socks = netx::BindTCPUDP(opt.BindAddr, opt.BindPort, 1);
  if (!socks) return errs::Fail(errs::Wrap(socks.error(), "gossip: bind"));
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return errs::Fail(errs::Sys("eventfd", "", errno));
  auto adv = advertisedEndpoint(opt, socks->port);
  std::unique_ptr<NetTransport> t(new NetTransport(std::move(opt), std::move(*socks), adv));
  // No thread runs yet, so setting wake_ after construction is seen by every thread Start later
  // launches.
  t->wake_ = wake;
  return t;
}

NetTransport::NetTransport(Options opt, netx::TCPUDP socks, netx::Endpoint advertised)
    : opt_(std::move(opt)), socks_(std::move(socks)), advertised_(advertised) {}

NetTransport::~NetTransport() {
  // Close goes first because it writes to wake_ and joins the threads that poll it; only then can
  // the eventfd be closed.
  Close();
  if (wake_ >= 0) ::close(wake_);
}

void NetTransport::Start(PacketHandler onPacket, StreamHandler onStream) {
  std::lock_guard lock(mu_);
  // Only the first Start before Close has any effect; later calls keep the handlers already set.
  if (started_ || closed_) return;
  started_ = true;
  onPacket_ = std::move(onPacket);
  onStream_ = std::move(onStream);
  udp_ = std::thread([this] { udpLoop(); });
  // Several threads wait on the listener and only one wins each connection:
  // the others must find accept empty, not block in it where Close cannot
  // reach them.
  ::fcntl(socks_.tcp.Fd(), F_SETFL, ::fcntl(socks_.tcp.Fd(), F_GETFL) | O_NONBLOCK);
  // Each slot holds the fd its serving thread is handling, or -1 when idle, so Close can shut it
  // down. At least one server runs even if the option is zero.
  serving_.assign(static_cast<size_t>(std::max(opt_.MaxConcurrentStreams, 1)), -1);
  for (size_t i = 0; i < serving_.size(); i++)
    servers_.emplace_back([this, i] { tcpLoop(i); });
  worker_ = std::thread([this] { workerLoop(); });
}

void NetTransport::SendPacket(const netx::Endpoint& to, std::vector<uint8_t> data) {
  sockaddr_storage sa{};
  // The destination is converted for the UDP socket's own address family.
  socklen_t len = to.ToSockaddr(sa, netx::SocketFamily(socks_.udp.Fd()));
  // A full send buffer or an unreachable peer loses this datagram, as the
  // network might have; the protocol copes.
  ::sendto(socks_.udp.Fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<sockaddr*>(&sa), len);
}

// done runs on the worker thread once the exchange finishes. If the transport is closed, not yet
// started, or already holding MaxQueuedExchanges jobs, done runs right away on the caller's thread
// instead.
void NetTransport::Exchange(const netx::Endpoint& to, std::vector<uint8_t> request,
                            int64_t timeoutNs, ExchangeDone done) {
  {
    std::lock_guard lock(mu_);
    if (!closed_ && started_ && jobs_.size() < opt_.MaxQueuedExchanges) {
      jobs_.push_back(Job{to, std::move(request), timeoutNs, std::move(done)});
      cv_.notify_all();
      return;
    }
  }
  done(errs::Fail(errs::Error("gossip: state exchange refused: transport closed or busy")));
}

// Closing and taking the queue under the lock stops new jobs and new stream tracking. Shutting
// down the tracked sockets ends blocked reads, and the eventfd write ends every poll. Queued jobs
// are failed only after the threads are joined and outside the lock, and the sockets close last,
// once no thread uses them.
void NetTransport::Close() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    left.swap(jobs_);
    for (int fd : serving_) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    if (exchanging_ >= 0) ::shutdown(exchanging_, SHUT_RDWR);
  }
  cv_.notify_all();
  const uint64_t one = 1;
  if (wake_ >= 0) [[maybe_unused]]
    auto n = ::write(wake_, &one, sizeof one);
  for (auto* t : {&udp_, &worker_}) {
    if (t->joinable()) t->join();
  }
  for (auto& t : servers_)
    t.join();
  for (auto& j : left)
    j.done(errs::Fail(errs::Error("gossip: transport closed")));
  socks_.udp.Close();
  socks_.tcp.Close();
}

// There is no time-out; this returns false once wake_ has been written, which ends the UDP and TCP
// loops for good.
bool NetTransport::waitReadable(int fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents) return false;
    if (fds[0].revents & POLLIN) return true;
  }
}

void NetTransport::udpLoop() {
  std::vector<uint8_t> buf(kMaxDatagram);
  while (waitReadable(socks_.udp.Fd())) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(socks_.udp.Fd(), buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) continue;
    auto from = netx::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), len);
    if (!from) continue;
    // The span points into the reused buffer, so it is valid only for the duration of the handler
    // call.
    onPacket_(*from, std::span(buf.data(), static_cast<size_t>(n)));
  }
}

void NetTransport::tcpLoop(size_t slot) {
  // Every serving thread waits on the listener itself; a connection that
  // finds them all busy waits in the backlog for at most one stream time-out.
  while (waitReadable(socks_.tcp.Fd())) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(socks_.tcp.Fd(), reinterpret_cast<sockaddr*>(&sa), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;  // another serving thread took it
    // conn closes the accepted socket at the end of each pass, including the skipped ones.
    netx::Socket conn(fd);
    auto from = netx::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), len);
    // track refuses once closed_ is set, so a connection accepted during Close is dropped rather
    // than served unseen by Close's shutdown pass.
    if (!from || !track(serving_[slot], fd)) continue;
    serve(fd, *from);
    // The slot is cleared before conn closes the fd, so Close never shuts down a descriptor number
    // that has already been reused.
    track(serving_[slot], -1);
  }
}

bool NetTransport::track(int& slot, int fd) {
  std::lock_guard lock(mu_);
  if (closed_ && fd >= 0) return false;
  slot = fd;
  return true;
}

void NetTransport::serve(int fd, const netx::Endpoint& from) {
  // Reading and writing each get their own StreamTimeoutNs deadline. An empty response from the
  // handler sends nothing, and the peer just sees the stream close.
  auto req = readFrame(fd, opt_.MaxStreamBytes, wake_, timebase::MonoNow() + opt_.StreamTimeoutNs);
  if (!req) {
    opt_.Log.Debug("gossip stream read failed", {{"from", from.String()}, {"err", req.error()}});
    return;
  }
  auto resp = onStream_(from, *req);
  if (resp.empty()) return;
  if (auto st = writeFrame(fd, resp, wake_, timebase::MonoNow() + opt_.StreamTimeoutNs); !st) {
    opt_.Log.Debug("gossip stream write failed", {{"from", from.String()}, {"err", st.error()}});
  }
}

errs::Result<std::vector<uint8_t>> NetTransport::exchangeNow(const Job& j) {
  sockaddr_storage sa{};
  const int family = j.to.v6 ? AF_INET6 : AF_INET;
  socklen_t len = j.to.ToSockaddr(sa, family);
  netx::Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.Valid()) return errs::Fail(errs::Sys("socket", "", errno));
  const std::string target = j.to.String();
  // One deadline for connecting, sending and receiving: a peer that answers
  // slowly cannot hold the only exchange worker beyond the time-out.
  const int64_t deadline = timebase::MonoNow() + j.timeoutNs;
  // The connect is non-blocking: on EINPROGRESS, writability marks the end of the attempt, and
  // SO_ERROR tells whether it succeeded.
  if (::connect(s.Fd(), reinterpret_cast<sockaddr*>(&sa), len) < 0) {
    if (errno != EINPROGRESS) return errs::Fail(errs::Sys("connect", target, errno));
    if (auto w = waitFor(s.Fd(), POLLOUT, wake_, deadline); w != Wait::Ready) {
      return w == Wait::TimedOut ? errs::Fail(errs::Sys("connect", target, ETIMEDOUT))
                                 : errs::Fail(errs::Error("gossip: transport closed"));
    }
    int err = 0;
    socklen_t elen = sizeof err;
    getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err) return errs::Fail(errs::Sys("connect", target, err));
  }
  // The socket is registered only after connecting, so Close can shut it down; during the connect
  // itself, the wake signal ends the wait.
  if (!track(exchanging_, s.Fd())) return errs::Fail(errs::Error("gossip: transport closed"));
  auto resp = [&]() -> errs::Result<std::vector<uint8_t>> {
    if (auto st = writeFrame(s.Fd(), j.request, wake_, deadline); !st) {
      return std::unexpected(st.error());
    }
    return readFrame(s.Fd(), opt_.MaxStreamBytes, wake_, deadline);
  }();
  // This is cleared before s closes at the end of scope, for the same fd-reuse reason as in
  // tcpLoop.
  track(exchanging_, -1);
  return resp;
}

void NetTransport::workerLoop() {
  for (;;) {
    Job j;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      // Jobs still queued at close are left to Close, which fails them after joining this thread.
      if (closed_) return;
      j = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // done runs without the lock, so it may call Exchange again without deadlocking.
    j.done(exchangeNow(j));
  }
}

}  // namespace velmora::gossip
