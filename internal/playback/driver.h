// The master's playback driver: keeps the players of the group this node
// leads in line with the cluster snapshot. Every round it sends each member
// its volume, channel and output delay, attaches it to this master's stream
// while the group plays and detaches it otherwise, equalises the rooms'
// output delays on the slowest one, and asks every known player for its
// status.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/cluster/snapshot.h"
#include "internal/errs/errs.h"
#include "internal/id/id.h"
#include "internal/logging/logging.h"
#include "internal/netx/endpoint.h"
#include "internal/playback/player.h"
#include "internal/playback/remote.h"
#include "internal/timebase/timebase.h"

namespace velmora::playback {

// What the driver needs of the cluster.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual id::ID Self() = 0;
  virtual cluster::Snapshot Snapshot() = 0;
  // onChange is called after every change of the document, from whatever
  // thread made it, until the returned function is called; it must only
  // raise a flag.
  virtual std::function<void()> Subscribe(std::function<void()> onChange) = 0;
};

// One playback node's recent status, as the node assembly derives it from
// the statuses its source server collects.
struct RoomDelay {
  int64_t SetpointNs = 0;  // effective output latency
  bool Calibrated = false;
  bool Playing = false;
};
using DelaysFunc = std::function<std::map<id::ID, RoomDelay>()>;

// Setpoints beyond this are held at it: they come from players' datagrams,
// and the differences between them must not overflow.
inline constexpr int64_t kMaxSetpointNs = timebase::kHour;

class Driver {
 public:
  // store, w and time must outlive the driver. An interval below 1 ns means
  // 1 s; delays may be empty (no equalisation). Without a logger the driver
  // logs at info level to standard error.
  Driver(StateStore& store, controlWriter& w, timebase::TimeSource& time,
         std::optional<logging::Logger> log = std::nullopt, int64_t intervalNs = 0,
         DelaysFunc delays = nullptr);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Starts the driver task: a round at once, then one every interval and one
  // after every cluster change, until ctx or Close stops it. Once.
  void Run(std::stop_token ctx);
  // Stops the task, waits for it and detaches every driven player. Always
  // succeeds; later calls do nothing.
  errs::Status Close();

  // One round over a snapshot.
  void reconcile(const cluster::Snapshot& snap);

  // The players being driven, for tests.
  std::map<id::ID, netx::Endpoint> Driven();

 private:
  struct drive {
    std::unique_ptr<Player> player;
    netx::Endpoint dst;
  };

  void loop();
  void equalizeLocked(const std::vector<id::ID>& wanted);

  StateStore& store_;
  controlWriter& w_;
  timebase::TimeSource& time_;
  const logging::Logger base_;  // what the remote players derive theirs from
  const logging::Logger log_;
  const int64_t interval_;
  const DelaysFunc delays_;

  std::mutex mu_;  // guards active_ and lastEq_; held for all sends of a round
  std::map<id::ID, drive> active_;
  std::map<id::ID, int> lastEq_;

  // Wakes the task: a cluster change or the stop.
  std::mutex wakeMu_;
  bool changed_ = false;
  std::stop_source* sleeping_ = nullptr;  // the wake source of the task's current wait

  std::stop_source done_;
  std::once_flag runOnce_, closeOnce_;
  std::stop_token ctx_;
  std::jthread task_;
};

// The address of "1.2.3.4", "1.2.3.4/24", "fe80::1" or "fe80::1/64" (port 0).
std::optional<netx::Endpoint> parseHost(std::string_view text);
// The first parsable address that is neither loopback nor unspecified,
// else the first parsable one, else none.
std::optional<netx::Endpoint> firstHost(const std::vector<std::string>& addrs);
// Where a node's control listener is, when it has a control port and an
// address.
std::optional<netx::Endpoint> controlEndpoint(const cluster::NodeView& n);

struct selfEndpointsT {
  netx::Endpoint source;  // the source server
  netx::Endpoint clock;   // the stream socket, where clock probes go
};
std::optional<selfEndpointsT> selfEndpoints(const cluster::NodeView& self);

// A volume of 0..1 as a percentage, rounded half away from zero.
uint8_t volPct(double volume);

}  // namespace velmora::playback
