// Helpers of the package's tests: loopback UDP sockets that wait for a
// datagram on the condition itself (its arrival), bounded by a generous
// limit, and a logger that keeps its lines.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/netx/endpoint.h"
#include "internal/stream/wire.h"

namespace velmora::playback::testutil {

class udpSock {
 public:
  explicit udpSock(const char* host = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    ep_ = *netx::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&a), l);
  }
  ~udpSock() {
    if (fd_ >= 0) ::close(fd_);
  }
  udpSock(const udpSock&) = delete;
  udpSock& operator=(const udpSock&) = delete;

  int Fd() const { return fd_; }
  const netx::Endpoint& Ep() const { return ep_; }

  void Send(std::span<const uint8_t> msg, const netx::Endpoint& to) const {
    sockaddr_storage ss{};
    const socklen_t sl = to.ToSockaddr(ss, AF_INET);
    ::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl);
  }

  // The next datagram, waiting at most timeoutMs; none after that.
  std::optional<std::vector<uint8_t>> Recv(int timeoutMs = 5000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(stream::kMaxMessage);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_;
  netx::Endpoint ep_;
};

// One control message: header (generation, sequence, time 0) and payload.
inline std::vector<uint8_t> controlMsg(uint8_t type, std::vector<uint8_t> payload = {}) {
  std::vector<uint8_t> m;
  stream::Header{.Type = type}.AppendFrame(m, payload);
  return m;
}

struct logLines {
  std::mutex mu;
  std::vector<std::string> lines;
  logging::Logger Logger(logging::Level level) {
    return logging::Logger(level, [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  // How many lines hold needle.
  int Count(std::string_view needle) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines)
      n += l.find(needle) != std::string::npos;
    return n;
  }
};

}  // namespace velmora::playback::testutil
