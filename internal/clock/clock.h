// Clock synchronisation: the master answers probes (Server); a player keeps
// an estimate of its master's clock (Follower) and converts between master
// and local time.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "internal/clock/sample.h"
#include "internal/contracts/clock.h"
#include "internal/errs/errs.h"
#include "internal/logging/logging.h"
#include "internal/netx/endpoint.h"
#include "internal/stream/mux.h"
#include "internal/timebase/timebase.h"

namespace velmora::clock {

// Local time, and on a master the time frames are stamped with.
using timebase::MonoNow;

inline const errs::Kind ErrUnexpectedType{"clock: unexpected packet type"};

// Answers clock probes on the node's stream socket. It keeps no state: any
// node may probe it.
class Server {
 public:
  // conn and time must outlive the server's registration on conn.
  Server(stream::PacketConn& conn, timebase::TimeSource& time, const logging::Logger& log);
  // Registers the probe handler on the connection.
  void Start();

 private:
  stream::PacketConn& conn_;
  timebase::TimeSource& time_;
  logging::Logger log_;
};

struct FollowerStats {
  bool OK = false;  // an estimate exists (it may be too young for conversions)
  int64_t OffsetNs = 0;
  int64_t RTTNs = 0;
  size_t Samples = 0;
  uint32_t Gen = 0;
  std::string Master;  // empty when no master is set
  uint64_t Probes = 0;
  uint64_t Replies = 0;
};

// Follows one master's clock: probes it in a round of a few probes each
// interval (the replies of each round go into the ring as one sample) and in
// a burst whenever the master changes, and estimates master minus local time.
class Follower final : public contracts::Clock {
 public:
  static constexpr int64_t kInterval = timebase::kSecond;
  static constexpr int64_t kPendingTTL = 5 * timebase::kSecond;
  static constexpr int kBurstProbes = 8;
  static constexpr int64_t kBurstGap = 40 * timebase::kMillisecond;
  // Probes in each interval, evenly spread; their replies go into the ring
  // as one sample.
  static constexpr int kProbesPerRound = 4;
  // The rounds that first fill the ring after a change of master have more
  // probes: until the ring has turned over, its span is short and the rate
  // rests on little else, so every round's sample must be as good as it can.
  static constexpr int kStartProbesPerRound = 8;
  static constexpr uint64_t kStartRounds = estimator::kRing;
  static_assert(kStartProbesPerRound <= roundFilter::kMaxPerRound);
  // Conversions need this many samples, so that one lucky exchange is not
  // taken for the truth.
  static constexpr size_t kMinSamples = 5;

  // conn and time must outlive the follower.
  Follower(stream::PacketConn& conn, timebase::TimeSource& time, const logging::Logger& log,
           int64_t intervalNs = kInterval);
  ~Follower() override;
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Registers the reply handler and starts the periodic probe; once.
  void Start();
  // Points the follower at a master's stream socket. An unspecified address
  // means this host's loopback. A new endpoint drops the samples and probes
  // in a burst; a new gen for the same endpoint keeps them.
  void SetMaster(const netx::Endpoint& endpoint, uint32_t gen);

  std::optional<int64_t> MasterNow() const override;
  std::optional<int64_t> MasterToLocal(int64_t masterNs) const override;
  std::optional<int64_t> LocalToMaster(int64_t localNs) const override;
  // From one estimate: a reply landing between two conversions cannot
  // show as a rate.
  std::optional<contracts::ClockReading> ReadAt(int64_t localNs) const override;

  FollowerStats Stats() const;
  // Stops the probes and unregisters from conn; always succeeds.
  errs::Status Close();

 private:
  void probe(bool periodic = false);
  // Starts the next round of periodic probes; the one before is over.
  // Returns the probes the new round has.
  int nextRound();
  void addLocked(const sample& s);
  void handleReply(std::span<const uint8_t> msg, int64_t arrivalNs);
  void tick(std::stop_token stop, int64_t startNs);
  void burst(std::stop_token stop, int64_t startNs);
  std::optional<estimate_t> usableEstimate() const;
  FollowerStats statsLocked() const;
  void prunePendingLocked(int64_t t1);

  stream::PacketConn& conn_;
  timebase::TimeSource& time_;
  logging::Logger log_;
  const int64_t interval_;

  mutable std::mutex mu_;  // guards the fields down to synced_
  estimator est_;
  uint32_t gen_ = 0;
  uint64_t seq_ = 0;  // next probe number; never reset
  netx::Endpoint dst_;
  bool have_ = false;
  struct pendingProbe {
    int64_t t1;
    uint64_t round;  // 0: a burst's
  };
  std::map<uint64_t, pendingProbe> pending_;  // probe number -> what it was
  roundFilter rounds_{kProbesPerRound};
  uint64_t round_ = 0;        // the round periodic probes go out in
  uint64_t startRounds_ = 0;  // rounds still to go with kStartProbesPerRound
  uint64_t probes_ = 0;
  uint64_t replies_ = 0;
  bool synced_ = false;  // "clock sync acquired" logged for this master

  std::mutex lifeMu_;  // guards the fields below
  bool started_ = false;
  bool closed_ = false;
  std::jthread ticker_;
  std::jthread burst_;  // the latest burst; a new one replaces it
};

}  // namespace velmora::clock
