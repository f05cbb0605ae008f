// The master's source server: numbers the frames a playback session
// releases, keeps the recent ones in a ring, fans each out at once to every
// subscribed player over UDP (with parity) or TCP, primes late joiners from
// the ring, expires silent subscribers and collects the players' status
// reports.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/id/id.h"
#include "internal/logging/logging.h"
#include "internal/netx/endpoint.h"
#include "internal/source/fec.h"
#include "internal/source/registry.h"
#include "internal/source/ring.h"
#include "internal/stream/control.h"
#include "internal/stream/wire.h"
#include "internal/timebase/timebase.h"

namespace velmora::source {

inline constexpr int64_t kKeepaliveTTL = 15 * timebase::kSecond;
inline constexpr int64_t kSweepInterval = timebase::kSecond;
inline constexpr int64_t kTCPWriteTimeout = 50 * timebase::kMillisecond;
inline constexpr int64_t kPrimePace = 5 * timebase::kMillisecond;
// Bounds on what senders can make the server keep: status reports of this
// many distinct nodes (older than the keepalive TTL are forgotten first),
// and this many accepted TCP connections, each with its reader thread.
// Beyond them the report or connection is dropped and counted.
inline constexpr size_t kMaxStatuses = 256;
inline constexpr int kMaxTCPConns = 128;

inline const errs::Kind ErrWriteTimeout{"write: i/o timeout"};

// The source server's counters as the rest of the node sees them.
struct SourceStats {
  int Clients = 0;        // subscribers registered
  uint64_t Connects = 0;  // subscribers registered since start
  uint64_t Restarts = 0;
  uint64_t Primes = 0;    // catch-ups started
  uint64_t Released = 0;  // frames released in the current session
  uint64_t Parity = 0;    // parity packets sent
  bool operator==(const SourceStats&) const = default;
};

struct PlaybackStatus {
  stream::StatusPayload Status;
  int64_t LastSeen = 0;  // when it arrived, on the server's time source
};

using StatusFunc = std::function<void(const id::ID&)>;

// Threads started on demand (per connection, per catch-up) and waited for
// together; finished ones are reaped as new ones start.
class taskGroup {
 public:
  ~taskGroup() { Wait(); }
  // Starts fn on its own thread; false (and nothing started) once Wait has
  // begun.
  bool Go(const char* name, std::function<void()> fn);
  void Wait();

 private:
  struct task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<task> tasks_;
  bool closing_ = false;
};

// Writes one framed message on a TCP connection, giving up when it cannot
// finish within timeoutNs of time (ErrWriteTimeout). On the real clock it never
// blocks longer; on a fake clock it gives up once the clock has been moved
// past the deadline. While it waits for room in the socket, *stalled (when
// given) counts it.
errs::Status writeFramedWithin(int fd, std::span<const uint8_t> msg, int64_t timeoutNs,
                               timebase::TimeSource& time,
                               std::atomic<uint32_t>* stalled = nullptr);

class Server {
 public:
  // The sockets stay the caller's: the server reads and writes them and
  // leaves them open at Close. tcpFd may be -1 (no TCP subscribers). onStatus
  // may be empty; it is called on the UDP reader with each reporting
  // player's ID.
  Server(id::ID self, int udpFd, int tcpFd, timebase::TimeSource& time, const logging::Logger& log,
         StatusFunc onStatus);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the UDP reader, the TCP acceptor and the sweeper; once.
  void Run();

  // Starts (or replaces) a session; subscribers stay registered.
  void StartSession(uint32_t gen, stream::Transport tr, int bufferMs);
  // Numbers the frame, keeps it and sends it to every live subscriber;
  // returns its sequence number, or 0 without a session. Never waits for a
  // subscriber.
  uint64_t ReleaseFrame(int64_t ptsMaster, std::span<const uint8_t> frame);
  void Reconfig();
  void StopSession();

  std::map<id::ID, PlaybackStatus> Statuses() const;
  SourceStats Stats() const;
  // Subscribers being caught up from the ring, not yet in the live fan-out.
  size_t Priming() const;
  // Frames a full TCP queue refused.
  uint64_t FanoutDrops() const { return ctr_.fanoutDrops.load(); }
  // TCP writes waiting right now for room in a subscriber's socket.
  uint32_t StalledWrites() const { return stalledWrites_.load(); }
  // Status reports of a new node refused because kMaxStatuses are kept.
  uint64_t StatusDrops() const { return ctr_.statusDrops.load(); }
  // Connections closed at once because kMaxTCPConns were being read.
  uint64_t ConnDrops() const { return ctr_.connDrops.load(); }
  // Accepted TCP connections being read right now.
  int TCPReaders() const { return connReaders_.load(); }
  // Stops every task and waits for it; always succeeds, once.
  errs::Status Close();

  // The UDP reader's handling of one datagram, and the TCP reader's work on
  // one accepted connection (which it takes over), for the fuzz targets.
  void HandleDatagram(std::span<const uint8_t> msg, const netx::Endpoint& from);
  void ServeConn(int fd, const netx::Endpoint& remote);

 private:
  struct sourceCounters {
    std::atomic<uint64_t> connects{0}, restarts{0}, primes{0}, parity{0}, fanoutDrops{0},
        statusDrops{0}, connDrops{0};
  };

  void udpLoop(std::stop_token stop);
  void acceptLoop(std::stop_token stop);
  void sweepLoop(std::stop_token stop);
  void sweep(int64_t now);
  void roomSync(int64_t now);
  void statsLog();

  void onSubscribe(const netx::Endpoint& addr, stream::Transport tr, std::shared_ptr<tcpConn> conn,
                   bool prime, int64_t now, bool restart);
  // Removes addr's registration over TCP if it is the one on conn, over UDP
  // for null.
  subRef removeSub(const netx::Endpoint& addr, const tcpConn* conn);

  // fanout.cpp
  void sendTo(subscriber& sub, std::span<const uint8_t> msg);
  // Sends msg, then par when not empty, to every UDP subscriber of fanout_
  // with batched system calls; mu_ held.
  void sendUDPBatch(std::span<const uint8_t> msg, std::span<const uint8_t> par);
  void sendUDP(const netx::Endpoint& to, std::span<const uint8_t> msg);
  void writeTCP(subscriber& sub, std::span<const uint8_t> msg);
  void writerLoop(const subRef& sub);
  void broadcastReconfig(bool stop);

  // prime.cpp
  void catchUp(const subRef& sub, std::vector<primeFrame> frames, uint32_t gen);
  bool sendPrime(subscriber& sub, const std::vector<primeFrame>& frames, uint32_t gen,
                 std::vector<uint8_t>& buf);

  const id::ID self_;
  const int udp_;
  const int tcpLn_;
  const int udpFamily_;
  timebase::TimeSource& time_;
  const logging::Logger log_;
  const StatusFunc onStatus_;

  mutable std::mutex mu_;  // guards everything down to fanout_; before any subscriber's wmu
  registry reg_;
  ringBuffer ring_;
  fecBlock fec_;
  bool active_ = false;
  uint32_t gen_ = 0;
  stream::Transport transport_ = stream::Transport::UDP;
  int bufferMs_ = 0;
  uint64_t seq_ = 0;  // next sequence number
  std::map<id::ID, PlaybackStatus> statuses_;
  std::vector<uint8_t> scratch_;        // one encoded frame
  std::vector<uint8_t> parityScratch_;  // one encoded parity packet
  std::vector<subscriber*> fanout_;     // the live subscribers of one release
  // The batch of one release's datagrams; grown with the subscribers, never
  // shrunk, so that a steady release allocates nothing.
  std::vector<mmsghdr> batch_;
  std::vector<iovec> batchIov_;
  int64_t relLastNs_ = 0;
  int64_t relMaxGapNs_ = 0;
  int64_t fanoutMaxNs_ = 0;
  std::set<std::shared_ptr<tcpConn>> conns_;  // every accepted connection still read
  std::atomic<int> connReaders_{0};           // connection readers started and not done

  sourceCounters ctr_;
  std::atomic<uint32_t> stalledWrites_{0};
  std::stop_source done_;
  int wake_ = -1;  // eventfd that ends the reader's and acceptor's polls
  taskGroup tasks_;

  std::mutex lifeMu_;  // guards the fields below
  bool started_ = false;
  bool closed_ = false;
  std::jthread udpReader_, acceptor_, sweeper_;
};

}  // namespace velmora::source
