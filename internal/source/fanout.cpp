// Sending: datagrams to UDP subscribers, the bounded queue and writer task
// of each TCP subscriber, and reconfig notices.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "internal/source/server.h"

namespace velmora::source {

errs::Status writeFramedWithin(int fd, std::span<const uint8_t> msg, int64_t timeoutNs,
                               timebase::TimeSource& time, std::atomic<uint32_t>* stalled) {
  // The deadline is kept on the injected clock; poll waits in short slices so
  // that a clock which is not the wall clock is looked at again.
  constexpr int kPollSliceMs = 10;
  const int64_t deadline = time.Now() + timeoutNs;
  std::array<uint8_t, 4> len;
  stream::PutU32(len.data(), static_cast<uint32_t>(msg.size()));
  const size_t total = len.size() + msg.size();
  size_t done = 0;
  bool waiting = false;
  struct unstall {
    std::atomic<uint32_t>* n;
    bool& on;
    ~unstall() {
      if (n && on) n->fetch_sub(1);
    }
  } unstallOnReturn{stalled, waiting};
  while (done < total) {
    iovec iov[2];
    int n = 0;
    if (done < len.size()) {
      iov[n++] = {len.data() + done, len.size() - done};
      iov[n++] = {const_cast<uint8_t*>(msg.data()), msg.size()};
    } else {
      const size_t off = done - len.size();
      iov[n++] = {const_cast<uint8_t*>(msg.data()) + off, msg.size() - off};
    }
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(n);
    // Never blocking in the call itself: the deadline is kept by poll.
    const ssize_t w = ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w >= 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errs::Fail(errs::Sys("write", "", errno));
    const int64_t left = deadline - time.Now();
    if (left <= 0) return errs::Fail(ErrWriteTimeout);
    if (stalled && !waiting) {
      waiting = true;
      stalled->fetch_add(1);
    }
    const int64_t leftMs = (left + timebase::kMillisecond - 1) / timebase::kMillisecond;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(leftMs, kPollSliceMs)));
  }
  return {};
}

void Server::sendUDP(const netx::Endpoint& to, std::span<const uint8_t> msg) {
  sockaddr_storage ss;
  const socklen_t sl = to.ToSockaddr(ss, udpFamily_);
  ssize_t n;
  do {
    // Fire and forget: a full socket buffer drops the datagram rather than
    // stalling the release path.
    n = ::sendto(udp_, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&ss), sl);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && log_.Enabled(logging::Level::Debug)) {
    log_.Debug("udp fan-out write failed",
               {{"addr", to}, {"err", errs::Sys("write", to.String(), errno)}});
  }
}

void Server::sendUDPBatch(std::span<const uint8_t> msg, std::span<const uint8_t> par) {
  const size_t per = par.empty() ? 1 : 2;
  if (batch_.size() < per * fanout_.size()) {
    batch_.resize(per * fanout_.size());
    batchIov_.resize(per * fanout_.size());
  }
  size_t n = 0;
  auto add = [&](subscriber& sub, std::span<const uint8_t> m) {
    batchIov_[n] = {const_cast<uint8_t*>(m.data()), m.size()};
    msghdr& h = batch_[n].msg_hdr;
    h = msghdr{};
    h.msg_name = &sub.sa;
    h.msg_namelen = sub.saLen;
    h.msg_iov = &batchIov_[n];
    h.msg_iovlen = 1;
    n++;
  };
  // All frames first, then all parity packets, as a player expects them.
  for (std::span<const uint8_t> m : {msg, par}) {
    if (m.empty()) continue;
    for (subscriber* sub : fanout_)
      if (sub->tr == stream::Transport::UDP && !sub->dead.load()) add(*sub, m);
  }
  size_t off = 0;
  while (off < n) {
    // Fire and forget, as with single sends: a full socket buffer drops a
    // datagram rather than stalling the release path.
    const unsigned int chunk = static_cast<unsigned int>(std::min<size_t>(n - off, UIO_MAXIOV));
    const int sent = ::sendmmsg(udp_, &batch_[off], chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      off += static_cast<size_t>(sent);
      continue;
    }
    const int err = errno;
    if (sent < 0 && err == EINTR) continue;
    // The datagram at off failed (sent: -1) or the kernel took none: it is
    // skipped, the rest goes on.
    if (log_.Enabled(logging::Level::Debug)) {
      const auto* to = static_cast<const sockaddr*>(batch_[off].msg_hdr.msg_name);
      auto ep = netx::Endpoint::FromSockaddr(to, batch_[off].msg_hdr.msg_namelen);
      log_.Debug("udp fan-out write failed",
                 {{"addr", ep ? ep->String() : std::string("?")},
                  {"err", errs::Sys("write", ep ? ep->String() : "", err)}});
    }
    off++;
  }
}

void Server::sendTo(subscriber& sub, std::span<const uint8_t> msg) {
  if (sub.dead.load()) return;
  if (sub.tr == stream::Transport::UDP) {
    sendUDP(sub.addr, msg);
    return;
  }
  if (!sub.sendCh || !sub.sendCh->tryPush(msg)) ctr_.fanoutDrops++;
}

void Server::writeTCP(subscriber& sub, std::span<const uint8_t> msg) {
  std::lock_guard lock(sub.wmu);
  if (!sub.conn || sub.dead.load()) return;
  if (auto st = writeFramedWithin(sub.conn->fd(), msg, kTCPWriteTimeout, time_, &stalledWrites_);
      !st) {
    log_.Debug("tcp fan-out write failed; marking dead", {{"addr", sub.addr}, {"err", st.error()}});
    sub.dead = true;
    sub.conn->Shutdown();
  }
}

void Server::writerLoop(const subRef& sub) {
  // The server's stop ends the writer as well as the subscriber's own.
  std::stop_callback onStop(done_.get_token(), [sub] { sub->wdone.request_stop(); });
  std::vector<uint8_t> msg;
  msg.reserve(stream::kHeaderLen + stream::kPCMFrameLen);
  while (sub->sendCh->pop(msg, sub->wdone.get_token()))
    writeTCP(*sub, msg);
}

void Server::broadcastReconfig(bool stop) {
  std::array<uint8_t, stream::kHeaderLen + 1> msg;
  stream::Header{stream::kMagic, stream::TypeReconfig, gen_, 0, 0, 1}.Encode(
      std::span<uint8_t, stream::kHeaderLen>(msg.data(), stream::kHeaderLen));
  msg[stream::kHeaderLen] = stop ? 1 : 0;
  // TCP subscribers get it through their queue, in order with the frames,
  // so that a stalled one holds up neither this caller nor, through the
  // server's lock, the release path.
  reg_.live(fanout_);
  for (subscriber* sub : fanout_)
    sendTo(*sub, msg);
}

}  // namespace velmora::source
