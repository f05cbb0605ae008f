// An in-memory network on a fake clock for deterministic protocol tests and
// simulations: datagrams arrive after a latency (plus jitter and a per-member
// extra delay), may be lost, and do not cross partitions or reach members
// that are down; streams are answered at once, and fail across partitions or
// to members that are down. Everything happens on the thread that moves the
// clock, so one seed gives one history.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "internal/gossip/transport.h"
#include "internal/timebase/timebase.h"

namespace velmora::gossip {

class SimNetwork {
 public:
  struct Options {
    int64_t LatencyNs = 1 * timebase::kMillisecond;
    int64_t JitterNs = 1 * timebase::kMillisecond;
    double Loss = 0;  // probability that a datagram is lost
    uint64_t Seed = 1;
  };

  SimNetwork(timebase::FakeTime& time, Options opt);
  ~SimNetwork();
  SimNetwork(const SimNetwork&) = delete;
  SimNetwork& operator=(const SimNetwork&) = delete;

  // A transport reachable at ep; closing it removes it from the network.
  std::unique_ptr<Transport> NewTransport(const netx::Endpoint& ep);

  void SetLoss(double loss);
  // Members in different groups cannot reach each other; all start in 0.
  void SetGroup(const netx::Endpoint& ep, int group);
  void Heal();
  // A member that is down neither sends nor receives, like a stopped process.
  void SetDown(const netx::Endpoint& ep, bool down);
  // Added to every datagram from and to ep: a slow member.
  void SetExtraDelay(const netx::Endpoint& ep, int64_t delayNs);

  uint64_t BytesSent(const netx::Endpoint& ep) const;
  uint64_t TotalBytesSent() const;
  uint64_t PacketsSent() const;

 private:
  class SimTransport;
  struct Port;
  struct Host {
    int group = 0;
    bool down = false;
    int64_t extraDelayNs = 0;
    uint64_t bytesSent = 0;
  };

  bool reachableLocked(const netx::Endpoint& from, const netx::Endpoint& to) const;
  void send(const netx::Endpoint& from, const netx::Endpoint& to, std::vector<uint8_t> data);
  void exchange(const netx::Endpoint& from, const netx::Endpoint& to, std::vector<uint8_t> req,
                Transport::ExchangeDone done);
  void deliver(const netx::Endpoint& from, const netx::Endpoint& to,
               const std::vector<uint8_t>& data);
  void detach(const netx::Endpoint& ep, Port* p);

  timebase::FakeTime& time_;
  Options opt_;
  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  std::map<netx::Endpoint, Host> hosts_;
  std::map<netx::Endpoint, std::shared_ptr<Port>> ports_;
  uint64_t packets_ = 0;
};

}  // namespace velmora::gossip
