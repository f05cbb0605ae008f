// A UDP relay between a master's source socket and its players, with one
// pair of sockets per player so that the master sees each player apart. It
// drops the audio datagrams (frames and parity) its rule picks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/netx/endpoint.h"
#include "internal/netx/netx.h"

namespace velmora::e2e {

class Relay {
 public:
  // drop(type, seq) decides for each frame or parity datagram on its way to
  // a player; everything else passes.
  using DropRule = std::function<bool(uint8_t type, uint64_t seq)>;

  Relay(const netx::Endpoint& master, int players, DropRule drop);
  ~Relay();

  // Where player i subscribes.
  netx::Endpoint Front(int i) const;
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  struct Lane {
    netx::Socket front;  // faces the player
    netx::Socket back;   // faces the master
    netx::Endpoint player;
    bool havePlayer = false;
  };
  void loop(std::stop_token stop);

  netx::Endpoint master_;
  DropRule drop_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<uint64_t> dropped_{0};
  std::jthread thread_;
};

}  // namespace velmora::e2e
