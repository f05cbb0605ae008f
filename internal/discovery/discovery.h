// Discovery advertises this node by mDNS and browses for the others, handing
// each peer it finds to the cluster on a bounded queue.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "internal/discovery/mdns.h"
#include "internal/discovery/parse.h"
#include "internal/discovery/peer.h"
#include "internal/id/id.h"
#include "internal/logging/logging.h"
#include "internal/timebase/timebase.h"

namespace velmora::discovery {

inline constexpr const char* kServiceType = "_velmora._tcp";
inline constexpr const char* kDomain = "local.";
inline constexpr int64_t kRetryDelayNs = 5 * timebase::kSecond;
inline constexpr int64_t kReannounceNs = 30 * timebase::kSecond;
inline constexpr int64_t kQueryTimeoutNs = 8 * timebase::kSecond;
inline constexpr int64_t kReReportNs = 30 * timebase::kSecond;
inline constexpr size_t kAnswerQueueCapacity = 16;
// Peers remembered for the re-report rule; past this the one heard from
// longest ago is forgotten, so a flood of made-up IDs cannot grow the map.
inline constexpr size_t kMaxSeen = 1024;

struct Config {
  id::ID ID;
  std::string Instance;  // empty: the 32 hex digits of ID
  std::string HostIP;    // non-empty: the one address to advertise
  bool Master = false;
  bool Playback = false;
  std::string Name;
  std::string Version;
  int GossipPort = 0;
  int HTTPPort = 0;
  int StreamPort = 0;
  int SourcePort = 0;
  int ControlPort = 0;
  discovery::Caps Caps;
  std::optional<logging::Logger> Log;    // missing: stderr at info with comp=discovery
  timebase::TimeSource* Time = nullptr;  // missing: a real clock of its own
  // The mDNS stack; missing: the in-process Avahi stack.
  std::shared_ptr<MDNS> Platform;
};

class Discovery {
 public:
  explicit Discovery(Config cfg);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Starts the register and browse tasks; nothing once closed.
  void Run();
  // Idempotent: withdraws the advertisement, stops and joins the tasks, then
  // closes the peer queue.
  void Close();

  PeerQueue& Peers() { return peers_; }
  // Reports dropped because the peer queue was full, so far.
  uint64_t Drops();

  // One browse: a query of kQueryTimeoutNs whose answers are parsed and
  // reported on a parser thread. Success when the query ended by its
  // time-out or by stop. The browse task runs it in a loop.
  errs::Status realBrowse(std::stop_token stop);
  // Reports p unless it was reported unchanged less than kReReportNs ago.
  void maybeEmit(const Peer& p);

 private:
  struct seenEntry {
    Peer peer;
    int64_t lastSeen = 0;
    int64_t emitted = 0;
  };

  void registerKeeper(std::stop_token stop);
  void reannounceLoop(std::stop_token stop, Responder& r, const std::vector<std::string>& txt);
  void browseKeeper(std::stop_token stop);
  void forgetOldestLocked();

  Config cfg_;
  logging::Logger log_;
  std::unique_ptr<timebase::TimeSource> ownTime_;
  timebase::TimeSource* time_;
  std::shared_ptr<MDNS> mdns_;
  PeerQueue peers_;

  std::mutex mu_;
  std::unordered_map<id::ID, seenEntry> seen_;
  std::unique_ptr<Responder> responder_;
  bool closed_ = false;
  bool running_ = false;
  uint64_t drops_ = 0;

  std::stop_source stop_;
  std::jthread registerTask_;
  std::jthread browseTask_;
};

// This node as it describes itself in its TXT records (Addr empty).
Peer selfPeer(const Config& c);

// The host name of this node's mDNS stack: the machine's host name (or
// "velmora"), then "-" and the first 8 hex digits of the ID.
std::string stackHostName(const id::ID& self);

}  // namespace velmora::discovery
