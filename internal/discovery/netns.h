// Network namespaces that a test or benchmark makes for itself: a small LAN
// of nodes on one bridge, each node in its own namespace, all of it removed
// again by the destructor. Needs root (CAP_SYS_ADMIN) and iproute2.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/errs/errs.h"

namespace velmora::discovery {

class NetnsLAN {
 public:
  // n node namespaces, each with the link "v0" holding the address
  // 10.77.0.<i+1>/24 and a route for multicast, joined by a bridge in a hub
  // namespace. Names start with prefix and carry the process ID and a
  // counter, so runs in parallel never meet.
  static errs::Result<std::unique_ptr<NetnsLAN>> Create(const std::string& prefix, int n);
  ~NetnsLAN();
  NetnsLAN(const NetnsLAN&) = delete;
  NetnsLAN& operator=(const NetnsLAN&) = delete;

  int Size() const { return static_cast<int>(nodes_.size()); }
  const std::string& Name(int i) const { return nodes_[i]; }
  std::string Addr(int i) const;
  // Moves the calling thread into node i's namespace: sockets and threads it
  // creates from then on live there.
  errs::Status Enter(int i) const;
  // Packets node i has sent on its link so far.
  errs::Result<long> TxPackets(int i) const;

 private:
  NetnsLAN() = default;
  std::vector<std::string> all_;  // every namespace made, hub included
  std::vector<std::string> nodes_;
};

}  // namespace velmora::discovery
