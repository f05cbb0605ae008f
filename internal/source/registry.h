// The source server's subscribers, keyed by transport and endpoint.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "internal/netx/endpoint.h"
#include "internal/stream/wire.h"

namespace velmora::source {

// An accepted TCP connection. The descriptor is closed only when the last
// holder lets go, so that a writer racing with the reader's end can never
// write into a reused descriptor; Shutdown is how it is "closed" meanwhile.
class tcpConn {
 public:
  explicit tcpConn(int fd) : fd_(fd) {}
  ~tcpConn();
  tcpConn(const tcpConn&) = delete;
  tcpConn& operator=(const tcpConn&) = delete;

  int fd() const { return fd_; }
  // Ends reads and writes on the connection; idempotent.
  void Shutdown();

 private:
  const int fd_;
};

// The bounded queue between the release path and a TCP subscriber's writer.
// Buffers travel back and forth by swapping, so a steady stream allocates
// nothing.
class frameQueue {
 public:
  static constexpr size_t kCapacity = 32;
  // Copies msg in without waiting; false when the queue is full.
  bool tryPush(std::span<const uint8_t> msg);
  // Waits for the oldest message and swaps it into out; false once stop is
  // requested.
  bool pop(std::vector<uint8_t>& out, std::stop_token stop);
  size_t size();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::array<std::vector<uint8_t>, kCapacity> q_;
  size_t head_ = 0;
  size_t n_ = 0;
};

struct subscriber {
  netx::Endpoint addr;  // with tr, the registry key
  // addr in the UDP socket's family, prepared once for the batched sends.
  sockaddr_storage sa{};
  socklen_t saLen = 0;
  stream::Transport tr = stream::Transport::UDP;
  std::shared_ptr<tcpConn> conn;       // TCP only
  int64_t lastSeen = 0;                // guarded by the server's lock
  std::mutex wmu;                      // serialises writes on conn; after the server's lock
  std::atomic<bool> dead{false};       // a TCP write failed: nothing more is written
  bool priming = false;                // guarded by the server's lock
  std::unique_ptr<frameQueue> sendCh;  // TCP only
  std::stop_source wdone;              // ends the writer
  std::once_flag stopOnce;

  // Stops the writer (if any) and shuts the connection down.
  void stop();
};

using subRef = std::shared_ptr<subscriber>;

// UDP and TCP ports are separate spaces: a player's stream socket and
// another player's TCP connection can share an address and port number and
// are still two subscribers.
struct subKey {
  stream::Transport tr;
  netx::Endpoint addr;
  bool operator==(const subKey&) const = default;
};

struct subKeyHash {
  size_t operator()(const subKey& k) const {
    return std::hash<netx::Endpoint>{}(k.addr) * 2 + (k.tr == stream::Transport::TCP);
  }
};

class registry {
 public:
  subRef get(stream::Transport tr, const netx::Endpoint& addr) const;
  void upsert(subRef s);
  // The removed subscriber, or null.
  subRef remove(stream::Transport tr, const netx::Endpoint& addr);
  size_t count() const { return subs_.size(); }
  // Replaces out with the subscribers that are not priming, without
  // allocating once out has grown to the number of subscribers.
  void live(std::vector<subscriber*>& out) const;
  // Removes and returns the subscribers not seen for longer than ttl.
  std::vector<subRef> expire(int64_t now, int64_t ttl);
  std::vector<subRef> all() const;

 private:
  std::unordered_map<subKey, subRef, subKeyHash> subs_;
};

}  // namespace velmora::source
