#include "internal/stream/mux.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/stream/wire.h"

namespace velmora::stream {

Mux::Mux(netx::Socket sock, const logging::Logger& log)
    : fd_(sock.Release()), family_(netx::SocketFamily(fd_)), log_(log.With({"comp", "mux"})) {}

Mux::~Mux() {
  (void)Close();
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
  while (!stop_.load(std::memory_order_acquire)) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    // Blocks until a datagram comes or Close shuts the socket's reading
    // side: one system call and one wake-up a datagram, where waiting in a
    // poll first takes two calls.
    ssize_t n = ::recvfrom(fd_, buf.get(), kMaxMessage, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (stop_.load(std::memory_order_acquire)) break;
    // Read errors (a pending ICMP error, a signal) are not fatal: the
    // socket stays usable, so read again.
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
    // Wakes the reader blocked in recvfrom (which then returns 0), on an
    // unconnected UDP socket too, although the call reports ENOTCONN.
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
