#include "internal/stream/mux.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "internal/stream/wire.h"

namespace velmora::stream {

int64_t RealtimeNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * timebase::kSecond + ts.tv_nsec;
}

int64_t ArrivalFromStamp(int64_t localNowNs, int64_t wallNowNs, int64_t stampNs) {
  return localNowNs - std::clamp<int64_t>(wallNowNs - stampNs, 0, kMaxArrivalAge);
}

// The reader's buffers for one recvmmsg call, set up once: one slot per
// datagram, each large enough for any UDP payload, so that a datagram is
// never truncated and nothing is allocated per datagram. The slots are left
// uninitialised: a page is touched only when a datagram lands on it.
struct Mux::batch {
  batch() : data(std::make_unique_for_overwrite<uint8_t[]>(kBatch * kMaxMessage)) {}

  // Reads up to kBatch datagrams; flags are recvmmsg's.
  int recv(int fd, int flags) {
    for (int i = 0; i < kBatch; i++) {
      iov[i] = {slot(i), kMaxMessage};
      msghdr& h = msgs[i].msg_hdr;
      h = {};
      h.msg_name = &addrs[i];
      h.msg_namelen = sizeof addrs[i];
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = ctrl[i].data();
      h.msg_controllen = ctrl[i].size();
      msgs[i].msg_len = 0;
    }
    return ::recvmmsg(fd, msgs.data(), kBatch, flags, nullptr);
  }
  uint8_t* slot(int i) { return data.get() + static_cast<size_t>(i) * kMaxMessage; }
  // The kernel's receive stamp of datagram i, on the wall clock.
  std::optional<int64_t> stamp(int i) {
    msghdr& h = msgs[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return static_cast<int64_t>(ts.tv_sec) * timebase::kSecond + ts.tv_nsec;
    }
    return std::nullopt;
  }

  std::unique_ptr<uint8_t[]> data;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> addrs{};
  // Room for the stamp and one more message the kernel might add.
  std::array<std::array<uint8_t, 2 * CMSG_SPACE(sizeof(timespec))>, kBatch> ctrl{};
};

Mux::Mux(netx::Socket sock, timebase::TimeSource& time, const logging::Logger& log, WallClock wall)
    : fd_(sock.Release()),
      family_(netx::SocketFamily(fd_)),
      time_(time),
      wall_(std::move(wall)),
      log_(log.With({"comp", "mux"})) {
  const int on = 1;
  stamped_ = ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  if (!stamped_) {
    log_.Debug("no receive stamps; arrivals are read times",
               {{"err", errs::Sys("setsockopt", "SO_TIMESTAMPNS", errno)}});
  }
}

Mux::~Mux() {
  (void)Close();
}

void Mux::Register(uint8_t type, Handler h) {
  std::unique_lock lock(handlersMu_);
  handlers_[type] = std::move(h);
}

void Mux::OnReadEnd(std::function<void(int64_t waitNs)> fn) {
  std::unique_lock lock(handlersMu_);
  readEnd_ = std::move(fn);
}

void Mux::SetCoalesce(int64_t intervalNs) {
  coalesceNs_.store(std::max<int64_t>(0, intervalNs), std::memory_order_relaxed);
  if (intervalNs <= 0) return;
  std::shared_lock lock(fdMu_);
  if (fd_ < 0) return;
  int have = 0;
  socklen_t l = sizeof have;
  ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &have, &l);
  if (have < kCoalesceRcvBuf) {
    // Never shrinks a buffer set larger; the kernel caps the request.
    const int want = kCoalesceRcvBuf;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    l = sizeof have;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &have, &l);
  }
  log_.Debug("receive coalescing",
             {{"intervalMs", intervalNs / timebase::kMillisecond}, {"rcvBuf", have}});
}

void Mux::Run() {
  std::lock_guard lock(lifeMu_);
  if (started_ || closed_) return;
  started_ = true;
  reader_ = std::jthread([this](std::stop_token stop) { readLoop(stop); });
  pthread_setname_np(reader_.native_handle(), "mux");
}

void Mux::readLoop(std::stop_token stop) {
  auto b = std::make_unique<batch>();
  while (!stop.stop_requested()) {
    // Blocks until a datagram comes (or Close shuts the socket's reading
    // side), then takes whatever else is queued without waiting: one system
    // call and one wake-up for everything that is there.
    int n = b->recv(fd_, MSG_WAITFORONE);
    if (stop.stop_requested()) break;
    // Read errors (a pending ICMP error, a signal) are not fatal: the
    // socket stays usable, so read again.
    if (n <= 0) continue;
    const int64_t woke = time_.Now();
    dispatch(*b, n, woke);
    // A full batch may have left more behind.
    while (n == kBatch && !stop.stop_requested()) {
      n = b->recv(fd_, MSG_DONTWAIT);
      if (n > 0) dispatch(*b, n, time_.Now());
    }
    // Datagrams carry their arrival, so they may wait in the socket: the
    // next read takes all that came meanwhile. The deadline counts from the
    // wake-up, so handling is part of the interval.
    const int64_t interval = coalesceNs_.load(std::memory_order_relaxed);
    {
      std::shared_lock lock(handlersMu_);
      if (readEnd_)
        readEnd_(interval > 0 ? std::max<int64_t>(0, woke + interval - time_.Now()) : 0);
    }
    if (interval > 0) time_.SleepUntil(woke + interval, stop);
  }
}

void Mux::dispatch(batch& b, int n, int64_t localNow) {
  // One reading of both clocks converts every stamp of the batch.
  const int64_t wallNow = stamped_ ? wall_() : 0;
  for (int i = 0; i < n; i++) {
    const mmsghdr& m = b.msgs[i];
    const uint8_t* data = b.slot(i);
    if (m.msg_len < kHeaderLen || data[0] != kMagic || (m.msg_hdr.msg_flags & MSG_TRUNC) != 0)
      continue;
    auto from = netx::Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&b.addrs[i]),
                                             m.msg_hdr.msg_namelen);
    if (!from) continue;
    int64_t arrival = localNow;
    if (stamped_) {
      if (auto st = b.stamp(i)) arrival = ArrivalFromStamp(localNow, wallNow, *st);
    }
    std::shared_lock lock(handlersMu_);
    const Handler& h = handlers_[data[1]];
    if (h) h(std::span<const uint8_t>(data, m.msg_len), *from, arrival);
  }
}

errs::Result<size_t> Mux::WriteTo(std::span<const uint8_t> msg, const netx::Endpoint& to) {
  sockaddr_storage ss;
  socklen_t sl = to.ToSockaddr(ss, family_);
  std::shared_lock lock(fdMu_);
  if (fd_ < 0) return errs::Fail(ErrMuxClosed);
  for (;;) {
    ssize_t n = ::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return errs::Fail(errs::Sys("write", to.String(), errno));
  }
}

errs::Status Mux::Close() {
  std::lock_guard life(lifeMu_);
  if (closed_) return {};
  closed_ = true;
  if (started_) {
    // The stop ends a coalescing wait; shutting the reading side wakes the
    // reader blocked in recvmmsg (which then returns at once), on an
    // unconnected UDP socket too, although the call reports ENOTCONN.
    reader_.request_stop();
    ::shutdown(fd_, SHUT_RD);
    reader_.join();
  }
  std::unique_lock lock(fdMu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  if (rc < 0) return errs::Fail(errs::Sys("close", "", err));
  return {};
}

int Mux::LocalPort() const {
  std::shared_lock lock(fdMu_);
  if (fd_ < 0) return 0;
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &sl) < 0) return 0;
  auto e = netx::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
  return e ? e->port : 0;
}

}  // namespace velmora::stream
