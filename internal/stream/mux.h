// Mux demultiplexes one UDP socket by message type: one reader thread hands
// each datagram to the handler registered for its type byte, with the moment
// the datagram reached this host.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <thread>

#include "internal/errs/errs.h"
#include "internal/logging/logging.h"
#include "internal/netx/endpoint.h"
#include "internal/netx/netx.h"
#include "internal/timebase/timebase.h"

namespace velmora::stream {

inline const errs::Kind ErrMuxClosed{"stream: mux closed"};

// msg is the whole datagram (header included), a view into the reader's
// buffer that is valid only until the handler returns. arrivalNs is when the
// datagram reached this host, on the mux's time source: taken from the
// kernel's receive stamp, so it leaves out how long the datagram waited for
// the reader (a wake-up, or a coalescing interval).
using Handler = std::function<void(std::span<const uint8_t> msg, const netx::Endpoint& from,
                                   int64_t arrivalNs)>;

// What the users of a mux need of it; their tests stand in for the socket.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Replaces any handler of the type; an empty handler removes it. When this
  // returns, no call of the previous handler is still running.
  virtual void Register(uint8_t type, Handler h) = 0;
  // Sends one datagram; callable from any thread.
  virtual errs::Result<size_t> WriteTo(std::span<const uint8_t> msg, const netx::Endpoint& to) = 0;
  // Sets what runs after the handlers of each read, with how long the reader
  // may then wait before it reads again (0 unless it coalesces): a handler
  // that goes by what is still to come leaves that decision to the end of
  // the read, when the rest of it has been handled. An empty function
  // removes it; when this returns, no call of the previous one is running.
  // A conn that hands over one datagram at a time never calls it. One
  // function per conn: its one owner is the stream client.
  virtual void OnReadEnd(std::function<void(int64_t waitNs)> fn) { (void)fn; }
};

// The clock the kernel stamps received datagrams with (CLOCK_REALTIME), in
// Unix nanoseconds.
using WallClock = std::function<int64_t()>;
int64_t RealtimeNow();

// A receive stamp further back than this is taken for a step of the wall
// clock between the stamp and its reading, not for a datagram that waited.
inline constexpr int64_t kMaxArrivalAge = 2 * timebase::kSecond;

// The local arrival of a datagram stamped stampNs on the wall clock, given
// the local and the wall clock read together: kept within
// [localNowNs - kMaxArrivalAge, localNowNs], so that a stepped wall clock
// cannot move an arrival into the future or far into the past.
int64_t ArrivalFromStamp(int64_t localNowNs, int64_t wallNowNs, int64_t stampNs);

class Mux final : public PacketConn {
 public:
  // Datagrams read in one system call.
  static constexpr int kBatch = 16;
  // What a coalescing reader asks of the socket's receive buffer: a few
  // hundred milliseconds of the stream (frames, parity and a catch-up burst)
  // at the kernel's size of a datagram. The kernel caps it at its maximum.
  static constexpr int kCoalesceRcvBuf = 1 << 20;

  // Takes ownership of the UDP socket; arrival times are on time, which must
  // outlive the mux. The logger gets "comp"="mux". wall is the kernel's
  // stamping clock (tests shift it).
  Mux(netx::Socket sock, timebase::TimeSource& time, const logging::Logger& log,
      WallClock wall = RealtimeNow);
  ~Mux() override;
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Handlers run on the reader thread, one at a time, and must return
  // quickly: they stall all traffic on the socket. A handler must not call
  // Register on its own mux (it runs under the table's read lock).
  void Register(uint8_t type, Handler h) override;
  // Called once per wake-up, after everything it read has been handled.
  void OnReadEnd(std::function<void(int64_t waitNs)> fn) override;
  // With an interval above 0, the reader, after handling what it read, waits
  // until intervalNs has passed since it woke and then reads everything
  // queued meanwhile at once: one wake-up per interval instead of one per
  // datagram, for handlers that go by arrival times rather than by when
  // they run. 0 (the default) handles each datagram as it comes. Also grows
  // the socket's receive buffer to hold an interval's traffic.
  void SetCoalesce(int64_t intervalNs);
  // Starts the reader thread; later calls do nothing.
  void Run();
  errs::Result<size_t> WriteTo(std::span<const uint8_t> msg, const netx::Endpoint& to) override;
  // Stops the reader, waits for it and closes the socket, returning the
  // close error. Later calls return no error.
  errs::Status Close();

  // The bound UDP port, or 0 once closed.
  int LocalPort() const;

 private:
  struct batch;
  void readLoop(std::stop_token stop);
  // Hands the n datagrams of b to their handlers; localNow was read just
  // after they were.
  void dispatch(batch& b, int n, int64_t localNow);

  int fd_;  // guarded by fdMu_ against Close while WriteTo runs
  int family_;
  timebase::TimeSource& time_;
  WallClock wall_;
  logging::Logger log_;
  bool stamped_ = false;  // the kernel stamps arrivals on this socket

  mutable std::shared_mutex fdMu_;
  std::shared_mutex handlersMu_;
  std::array<Handler, 256> handlers_;
  std::function<void(int64_t)> readEnd_;  // guarded by handlersMu_ too

  std::atomic<int64_t> coalesceNs_{0};
  std::mutex lifeMu_;  // guards started_, closed_ and reader_
  bool started_ = false;
  bool closed_ = false;
  std::jthread reader_;
};

}  // namespace velmora::stream
