// What the gossip layer needs of a network: unreliable datagrams for probes
// and gossip, and request/response streams for joins and whole-state
// exchange. The real one runs over UDP and TCP (NetTransport); the simulated
// one (SimNetwork) moves bytes on a fake clock.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/netx/endpoint.h"

namespace velmora::gossip {

class Transport {
 public:
  using PacketHandler = std::function<void(const netx::Endpoint& from, std::span<const uint8_t>)>;
  // Answers one stream request; the response goes back on the same stream.
  using StreamHandler =
      std::function<std::vector<uint8_t>(const netx::Endpoint& from, std::span<const uint8_t>)>;
  using ExchangeDone = std::function<void(errs::Result<std::vector<uint8_t>>)>;

  virtual ~Transport() = default;
  // The address other members reach this one at.
  virtual netx::Endpoint LocalEndpoint() const = 0;
  // Handlers are called from the transport's own threads (or, simulated, from
  // the thread that moves the clock); Start is called once.
  virtual void Start(PacketHandler onPacket, StreamHandler onStream) = 0;
  // Best effort, never blocks for long.
  virtual void SendPacket(const netx::Endpoint& to, std::vector<uint8_t> data) = 0;
  // Sends one request and hands the response (or the failure) to done, which
  // may run before Exchange returns. Callers hold no lock that done takes.
  virtual void Exchange(const netx::Endpoint& to, std::vector<uint8_t> request, int64_t timeoutNs,
                        ExchangeDone done) = 0;
  // Stops the handlers; after it returns none runs any more. Idempotent.
  virtual void Close() = 0;
};

}  // namespace velmora::gossip
