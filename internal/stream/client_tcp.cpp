// The TCP side of a subscription: dialling the source server and reading the
// frames and reconfig notices it sends on the connection.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/stream/client.h"
#include "internal/stream/transport.h"

namespace velmora::stream {

// Connects in non-blocking mode so the wait is bounded by kDialTimeout. It then restores blocking
// mode for readFrame and writes, and disables Nagle so one-byte control messages go out at once.
errs::Result<int> Client::dialTCP(const netx::Endpoint& addr) {
  const int family = addr.v6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errs::Fail(errs::Sys("dial tcp", addr.String(), errno));
  auto fail = [&](int err) {
    ::close(fd);
    return errs::Fail(errs::Sys("dial tcp", addr.String(), err));
  };
  sockaddr_storage ss;
  const socklen_t sl = addr.ToSockaddr(ss, family);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) < 0) {
    // Any error other than EINPROGRESS is immediate, so no poll is needed.
    if (errno != EINPROGRESS) return fail(errno);
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(kDialTimeout / timebase::kMillisecond));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return fail(ETIMEDOUT);
    if (rc < 0) return fail(errno);
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) return fail(err);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Each frame is ingested with its read time as arrival time. Reconfig notices go on with the
// subscription's address as the master, and other types are ignored.
void Client::tcpReadLoop(const subPtr_t& s, std::stop_token stop) {
  std::vector<uint8_t> buf;
  while (!stop.stop_requested()) {
    auto m = readFrame(s->conn, buf);
    if (!m) {
      // No reconnect: the watchdog notices the silence.
      if (!stop.stop_requested()) s->log.Debug("tcp read ended", {{"err", m.error()}});
      return;
    }
    auto f = DecodeFrame(*m);
    if (!f) {
      ctr_.malformed++;
      continue;
    }
    if (f->H.Type == TypeFrame) {
      ingestFrame(*s, f->H, f->Payload, time_.Now());
    } else if (f->H.Type == TypeReconfig) {
      handleReconfig(f->H, f->Payload, s->addr);
    }
  }
}

}  // namespace velmora::stream
