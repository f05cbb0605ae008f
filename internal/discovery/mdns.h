// The mDNS platform discovery runs on: a responder that advertises this node
// and a query client that lists the others. Only avahi.cpp implements it for
// real; tests use fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/discovery/queue.h"
#include "internal/errs/errs.h"
#include "internal/logging/logging.h"
#include "internal/timebase/timebase.h"

namespace velmora::discovery {

// One DNS-SD instance to advertise on every interface.
struct Service {
  std::string Instance;
  std::string Type;    // "_velmora._tcp"
  std::string Domain;  // "local."
  int Port = 0;
  std::vector<std::string> TXT;
};

// An address as it came off the network: 4 bytes for IPv4, 16 for IPv6. Any
// other length is possible from a broken sender and is never usable.
using IPBytes = std::vector<uint8_t>;

// One resolved instance as the query client saw it.
struct Answer {
  std::string Instance;
  std::vector<IPBytes> IPv4;
  std::vector<IPBytes> IPv6;
  std::vector<std::string> TXT;
};

using AnswerQueue = BoundedQueue<Answer>;

// A registered instance; all operations are safe from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  // Replaces the advertised TXT records and announces them again.
  virtual errs::Status SetTXT(const std::vector<std::string>& txt) = 0;
  // Withdraws the instance; later calls of SetTXT fail.
  virtual void Shutdown() = 0;
};

class MDNS {
 public:
  virtual ~MDNS() = default;
  // Advertises svc with the host's own addresses.
  virtual errs::Result<std::unique_ptr<Responder>> Register(const Service& svc) = 0;
  // Advertises svc on behalf of host, which resolves to exactly addrs (texts).
  virtual errs::Result<std::unique_ptr<Responder>> RegisterProxy(
      const Service& svc, const std::string& host, const std::vector<std::string>& addrs) = 0;
  // Looks for instances of type in domain for timeoutNs, putting each answer
  // on answers without blocking (an answer that finds it full is dropped).
  // Success when the time-out or stop ended it; the caller closes answers.
  virtual errs::Status Query(const std::string& type, const std::string& domain, int64_t timeoutNs,
                             AnswerQueue& answers, std::stop_token stop) = 0;
};

struct AvahiOptions {
  // The host name, without ".local", under which a plain registration
  // publishes the host's addresses; unique per node so that it never
  // collides with a responder already running on the host.
  std::string HostName;
  timebase::TimeSource* Time = nullptr;  // required; times the queries
  logging::Logger Log = logging::Logger::Discard();
};

// The in-process Avahi stack. It opens its sockets on first use, in the
// network namespace of the calling thread, and a failure to do so is the
// error of that call (the next call tries again).
std::unique_ptr<MDNS> NewAvahiMDNS(AvahiOptions opts);

}  // namespace velmora::discovery
