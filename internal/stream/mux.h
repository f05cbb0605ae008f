// Mux demultiplexes one UDP socket by message type: one reader thread hands
// each datagram to the handler registered for its type byte.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>

#include "internal/errs/errs.h"
#include "internal/logging/logging.h"
#include "internal/netx/endpoint.h"
#include "internal/netx/netx.h"

namespace velmora::stream {

inline const errs::Kind ErrMuxClosed{"stream: mux closed"};

// msg is the whole datagram (header included), a view into the reader's
// buffer that is valid only until the handler returns.
using Handler = std::function<void(std::span<const uint8_t> msg, const netx::Endpoint& from)>;

// What the users of a mux need of it; their tests stand in for the socket.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Replaces any handler of the type; an empty handler removes it. When this
  // returns, no call of the previous handler is still running.
  virtual void Register(uint8_t type, Handler h) = 0;
  // Sends one datagram; callable from any thread.
  virtual errs::Result<size_t> WriteTo(std::span<const uint8_t> msg, const netx::Endpoint& to) = 0;
};

class Mux final : public PacketConn {
 public:
  // Takes ownership of the UDP socket; the logger gets "comp"="mux".
  Mux(netx::Socket sock, const logging::Logger& log);
  ~Mux() override;
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Handlers run on the reader thread, one at a time, and must return
  // quickly: they stall all traffic on the socket. A handler must not call
  // Register on its own mux (it runs under the table's read lock).
  void Register(uint8_t type, Handler h) override;
  // Starts the reader thread; later calls do nothing.
  void Run();
  errs::Result<size_t> WriteTo(std::span<const uint8_t> msg, const netx::Endpoint& to) override;
  // Stops the reader, waits for it and closes the socket, returning the
  // close error. Later calls return no error.
  errs::Status Close();

  // The bound UDP port, or 0 once closed.
  int LocalPort() const;

 private:
  void readLoop();

  int fd_;  // guarded by fdMu_ against Close while WriteTo runs
  int family_;
  logging::Logger log_;

  mutable std::shared_mutex fdMu_;
  std::shared_mutex handlersMu_;
  std::array<Handler, 256> handlers_;

  std::atomic<bool> stop_{false};
  std::mutex lifeMu_;  // guards started_, closed_ and reader_
  bool started_ = false;
  bool closed_ = false;
  std::jthread reader_;
};

}  // namespace velmora::stream
