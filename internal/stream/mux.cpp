#include "internal/stream/mux.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/stream/wire.h"

namespace velmora::stream {

Mux::Mux(netx::Socket sock, const logging::Logger& log)
    : fd_(sock.Release()),
      family_(netx::SocketFamily(fd_)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      log_(log.With({"comp", "mux"})) {
  if (wake_ < 0) {
    log_.Warn("eventfd failed, closing will use shutdown",
              {{"err", errs::Sys("eventfd", "", errno)}});
  }
}

Mux::~Mux() {
  (void)Close();
  if (wake_ >= 0) ::close(wake_);
}

void Mux::Register(uint8_t type, Handler h) {
  std::unique_lock lock(handlersMu_);
  handlers_[type] = std::move(h);
}

void Mux::Run() {
  std::lock_guard lock(lifeMu_);
  if (started_ || closed_) return;
  started_ = true;
  reader_ = std::jthread([this] { readLoop(); });
  pthread_setname_np(reader_.native_handle(), "mux");
}

void Mux::readLoop() {
  // The one buffer of this reader, large enough for any UDP payload, so a
  // datagram is never truncated and nothing is allocated per datagram.
  auto buf = std::make_unique<uint8_t[]>(kMaxMessage);
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  const nfds_t nfds = wake_ >= 0 ? 2 : 1;
  while (!stop_.load(std::memory_order_acquire)) {
    if (::poll(fds, nfds, -1) < 0) continue;  // EINTR
    if (stop_.load(std::memory_order_acquire)) break;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ssize_t n = ::recvfrom(fd_, buf.get(), kMaxMessage, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&ss), &sl);
    // Read errors (a pending ICMP error, a spurious wake-up) are not fatal:
    // the socket stays usable, so read again.
    if (n < static_cast<ssize_t>(kHeaderLen) || buf[0] != kMagic) continue;
    auto from = netx::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
    if (!from) continue;
    std::shared_lock lock(handlersMu_);
    const Handler& h = handlers_[buf[1]];
    if (h) h(std::span<const uint8_t>(buf.get(), static_cast<size_t>(n)), *from);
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
  stop_.store(true, std::memory_order_release);
  if (started_) {
    if (wake_ >= 0) {
      uint64_t one = 1;
      ssize_t w = ::write(wake_, &one, sizeof one);
      (void)w;
    } else {
      // Ends a blocked poll on a UDP socket too, although it reports ENOTCONN.
      ::shutdown(fd_, SHUT_RDWR);
    }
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
