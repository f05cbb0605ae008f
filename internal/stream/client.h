// The player's stream client: subscribes to a master's source server over UDP
// or TCP, keeps the subscription alive, repairs single losses with parity,
// reorders, restarts a starving subscription and delivers frames in sequence.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/logging/logging.h"
#include "internal/netx/endpoint.h"
#include "internal/stream/fec.h"
#include "internal/stream/mux.h"
#include "internal/stream/recvwindow.h"
#include "internal/stream/wire.h"
#include "internal/timebase/timebase.h"

namespace velmora::stream {

// Called for every delivered frame, in increasing sequence order within a
// generation, with the subscription's lock held. The payload is valid only
// during the call.
using DeliverFunc = std::function<void(const Header&, std::span<const uint8_t>)>;
// Called with the stop bit of every reconfig notice from the master.
using ReconfigFunc = std::function<void(bool stop)>;
// Whether frame seq of session gen could no longer be played if it came now,
// or aheadNs from now (when nothing more will be read before then).
using ExpiredFunc = std::function<bool(uint32_t gen, uint64_t seq, int64_t aheadNs)>;

inline constexpr int64_t kHelloRetryGap = 500 * timebase::kMillisecond;
inline constexpr int kHelloRetries = 3;
inline constexpr int64_t kKeepaliveInterval = 5 * timebase::kSecond;
inline constexpr int64_t kWatchdogInterval = timebase::kSecond;
inline constexpr int64_t kStarvedAfter = 2 * timebase::kSecond;
inline constexpr int64_t kDialTimeout = 3 * timebase::kSecond;

// A snapshot of the client-wide counters.
struct ClientCounters {
  uint64_t Delivered = 0;  // frames handed to the delivery function
  uint64_t Recovered = 0;  // frames rebuilt from parity
  uint64_t Lost = 0;       // sequence numbers skipped by the reorder buffer
  uint64_t Duplicate = 0;
  uint64_t StaleGen = 0;   // frames or parity of an older generation
  uint64_t Malformed = 0;  // undecodable messages
  uint64_t FECParity = 0;  // parity packets received
  uint64_t Restarts = 0;   // restart requests sent
  // Frames far outside the reorder window, dropped until a run of them
  // confirms that the stream really moved there.
  uint64_t OutOfWindow = 0;
  bool operator==(const ClientCounters&) const = default;
};

struct clientCounters {
  std::atomic<uint64_t> delivered{0}, recovered{0}, lost{0}, duplicate{0}, staleGen{0},
      malformed{0}, fecParity{0}, restarts{0}, outOfWindow{0};
  ClientCounters snapshot() const;
};

class Client;

// One subscription to one master, generation and transport. Shared between
// the client, the receive paths and its own tasks.
struct subscription {
  subscription(Client& c, const netx::Endpoint& addr, uint32_t gen, Transport tr,
               const logging::Logger& log);

  std::mutex mu;  // guards window, fecwin, lastRecv, gotFrame; held across delivery
  const netx::Endpoint addr;
  const uint32_t gen;
  const Transport tr;
  // TCP only: the connection's descriptor, closed when the subscription is
  // destroyed; shut down (not closed) to stop its reader.
  int conn = -1;
  std::mutex wmu;  // serialises control messages written on conn
  reorderBuffer window;
  recoveryWindow fecwin;
  int64_t lastRecv = 0;
  bool gotFrame = false;
  Client& client;
  std::stop_source done;
  std::jthread keepalive, watchdog, reader;
  std::once_flag once;
  logging::Logger log;

  ~subscription();
};

class Client {
 public:
  // Registers the client's handlers for frames, parity and reconfig on conn;
  // conn and time must outlive the client. reconfig may be empty.
  Client(PacketConn& conn, timebase::TimeSource& time, DeliverFunc deliver, ReconfigFunc reconfig,
         const logging::Logger& log);
  // Closes the client and removes its handlers from conn.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Subscribes to a master's source endpoint, replacing (with a bye) any
  // subscription to another endpoint, gen or transport. Only a TCP dial can
  // fail; the client then has no subscription.
  errs::Status Subscribe(const netx::Endpoint& addr, uint32_t gen, Transport tr);
  void Unsubscribe();
  // Ends the subscription with a bye; the handlers stay registered and find
  // no subscription. Always succeeds.
  errs::Status Close();

  // Lets a missing frame be given up as soon as it could no longer play,
  // instead of after kMaxAhead frames beyond it; called under the
  // subscription's lock, like delivery. Set before the first Subscribe.
  // While datagrams of one read are being handled it is asked about now
  // (aheadNs 0): the parity that rebuilds the frame may come later in the
  // same read. Only at the end of a UDP read is it asked about the time the
  // reader may then wait, so that the frames waiting behind a frame that
  // will have expired by then are not held until they are late too.
  void SetExpired(ExpiredFunc expired) { expired_ = std::move(expired); }

  ClientCounters Counters() const { return ctr_.snapshot(); }

  // What the current subscription holds (frames waiting for a gap, parity
  // blocks), for statistics and tests; zeros without a subscription.
  struct Held {
    size_t pending = 0;
    size_t fecBlocks = 0;
  };
  Held Holding() const;

 private:
  friend struct subscription;
  using subPtr_t = std::shared_ptr<subscription>;

  // Receive paths (client_udp.cpp, client_tcp.cpp).
  void onDatagram(std::span<const uint8_t> msg, const netx::Endpoint& from, int64_t arrivalNs);
  void onReconfigDatagram(std::span<const uint8_t> msg, const netx::Endpoint& from);
  // After the handlers of one read of the mux; waitNs until it reads again.
  void onReadEnd(int64_t waitNs);
  void handleReconfig(const Header& h, std::span<const uint8_t> payload, const netx::Endpoint& m);
  // arrivalNs: when the message reached this host.
  void ingestFrame(subscription& s, const Header& h, std::span<const uint8_t> payload,
                   int64_t arrivalNs);
  void ingestParity(subscription& s, const Header& h, std::span<const uint8_t> payload,
                    int64_t arrivalNs);
  void admitLocked(subscription& s, uint32_t gen, uint64_t seq, int64_t pts,
                   std::span<const uint8_t> payload);
  void deliverLocked(subscription& s, const frameRec& f);
  // The repair window drops what the reorder window has moved past.
  void followWindowLocked(subscription& s);
  void tcpReadLoop(const subPtr_t& s, std::stop_token stop);
  errs::Result<int> dialTCP(const netx::Endpoint& addr);

  // Control messages (hello, bye, restart) with a one-byte payload.
  errs::Status sendControl(subscription& s, uint8_t type, uint8_t payload);

  void keepaliveLoop(const subPtr_t& s, std::stop_token stop);
  void watchdogLoop(const subPtr_t& s, std::stop_token stop);
  void startTasks(const subPtr_t& s);
  void shutdown(subscription& s, bool bye);
  // Unsubscribes only while s is still the current subscription: a watchdog
  // giving up must not end a subscription made after it.
  void giveUp(const subPtr_t& s);
  subPtr_t detachLocked();

  PacketConn& conn_;
  timebase::TimeSource& time_;
  DeliverFunc deliver_;
  ReconfigFunc reconfig_;
  ExpiredFunc expired_;
  logging::Logger log_;
  clientCounters ctr_;

  // Serialises delivery across subscriptions: while a UDP subscription is
  // replaced by a TCP one, the old one's handler (on the mux's thread) and
  // the new one's reader can both be delivering, into a consumer that takes
  // one caller at a time. Taken after a subscription's mu.
  std::mutex deliverMu_;
  std::mutex mu_;  // guards sub_, closed_, reaper_
  subPtr_t sub_;
  // The same, for the receive handlers, which do not take mu_. A lock of its
  // own rather than std::atomic<shared_ptr>: this library's load releases
  // its lock relaxed, so a load and a later store are not ordered.
  mutable std::mutex curMu_;
  subPtr_t cur_;
  subPtr_t current() const {
    std::lock_guard lock(curMu_);
    return cur_;
  }
  void setCurrent(subPtr_t s) {
    std::lock_guard lock(curMu_);
    std::swap(cur_, s);  // the old one goes after the unlock
  }
  bool closed_ = false;
  // Runs a giving-up watchdog's unsubscribe, which waits for the watchdog.
  std::jthread reaper_;
};

}  // namespace velmora::stream
