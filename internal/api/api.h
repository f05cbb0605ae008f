// The node's HTTP server: the JSON API under /api, the WebSocket of cluster
// snapshots at /api/ws and the embedded web application on every other GET
// path. The server declares what it needs of the rest of the node as small
// interfaces; the node assembly adapts the real components to them.
//
// This header is included by the assembly and the tests: it must stay free of
// Boost.Beast, which only the server's own I/O translation unit includes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/api/webfs.h"
#include "internal/cluster/snapshot.h"
#include "internal/contracts/types.h"
#include "internal/contracts/view.h"
#include "internal/errs/errs.h"
#include "internal/group/queuesource.h"
#include "internal/id/id.h"
#include "internal/logging/logging.h"
#include "internal/mediaindex/index.h"
#include "internal/netx/netx.h"
#include "internal/timebase/timebase.h"

namespace velmora::api {

// The request's cancellation: stopped when the server gives up on it.
using Ctx = std::stop_token;

using MediaFile = mediaindex::MediaFile;

// The cluster as the API uses it. Every call returns copies.
class Cluster {
 public:
  virtual ~Cluster() = default;
  virtual void DeleteStreamPreset(const id::ID& preset) = 0;
  // Records that node `from` was seen at address ip.
  virtual void Observe(const id::ID& from, const std::string& ip) = 0;
  virtual id::ID Self() = 0;
  // A zero ID creates a new preset; returns the preset's ID.
  virtual id::ID SetStreamPreset(const id::ID& preset, const std::string& name,
                                 const std::string& url,
                                 const std::optional<contracts::StreamAuth>& auth) = 0;
  virtual cluster::Snapshot Snapshot() = 0;
  // onChange is called after every change of the document, from the
  // cluster's own threads and without its lock; it must not block. The
  // returned function ends the subscription.
  virtual std::function<void()> Subscribe(std::function<void()> onChange) = 0;
};

// The group engine through the node's adapter; its errors are the API's
// kinds of errors.h (or others, answered as internal errors).
class Group {
 public:
  virtual ~Group() = default;
  virtual errs::Status Follow(Ctx ctx, const id::ID& target) = 0;
  virtual errs::Status Unfollow(Ctx ctx) = 0;
  virtual errs::Status NameGroup(Ctx ctx, const id::ID& group, const std::string& name) = 0;
  virtual errs::Status Play(Ctx ctx, const std::string& uri) = 0;
  virtual errs::Status Enqueue(Ctx ctx, const std::vector<std::string>& uris) = 0;
  virtual errs::Status RemoveFromQueue(Ctx ctx, int index, const std::string& uri) = 0;
  virtual errs::Status PlayQueuedNow(Ctx ctx, int index, const std::string& uri) = 0;
  virtual std::vector<group::QueueItem> QueueList() = 0;
  virtual errs::Status Seek(Ctx ctx, double seconds) = 0;
  virtual errs::Status Next(Ctx ctx) = 0;
  virtual errs::Status Stop(Ctx ctx) = 0;
  virtual errs::Status Pause(Ctx ctx) = 0;
  virtual errs::Status Resume(Ctx ctx) = 0;
  virtual contracts::GroupSettings Settings() = 0;
  virtual errs::Status SetSettings(Ctx ctx, const contracts::GroupSettings& s) = 0;
};

struct CoverImage {
  std::vector<uint8_t> Data;
  std::string ContentType;
};

// The media library: the index or the filesystem lister.
class Media {
 public:
  virtual ~Media() = default;
  virtual std::optional<CoverImage> Cover(const std::string& uri) = 0;
  virtual errs::Result<std::vector<MediaFile>> List() = 0;
  virtual errs::Result<std::vector<MediaFile>> Search(const std::string& q, int limit,
                                                      int offset) = 0;
};

// The Spotify Connect manager.
class Spotify {
 public:
  virtual ~Spotify() = default;
  // Ends a running Connect session (stopAll: also the playback it started).
  virtual void Deactivate(bool stopAll) = 0;
};

// The local playout, on a node with its own player.
class SinkControl {
 public:
  virtual ~SinkControl() = default;
  virtual errs::Status TestTone(int64_t durationNs) = 0;
};

struct ClockStat {
  bool Synced = false;
  int64_t OffsetNs = 0;
  int64_t RttNs = 0;
};

struct StatusStats {
  contracts::SinkStats Sink;
  ClockStat Clock;
  std::optional<contracts::SourceStats> Source;
};

// A player's last status report as the source server keeps it.
struct PlaybackStat {
  id::ID NodeID;
  bool Synced = false;
  bool Playing = false;
  int64_t OffsetNs = 0;
  int64_t RttNs = 0;
  double RatePPM = 0;
  int64_t PhaseErrNs = 0;
  int64_t DeviceDelayNs = 0;
  int Buffered = 0;
  uint64_t Played = 0;
  uint64_t Silence = 0;
  uint64_t Late = 0;
  bool Calibrated = false;
  uint64_t SamplesInjected = 0;
  uint64_t SamplesDropped = 0;
  int64_t AgeMs = 0;
};

struct PortsResp {
  int HTTP = 0;
  int Stream = 0;
  int Source = 0;
  int Gossip = 0;
};

struct Config {
  Cluster* cluster = nullptr;  // may be absent only in tests of the web serving
  Group* group = nullptr;
  Media* media = nullptr;      // none: no media library
  Spotify* spotify = nullptr;  // none: no Connect manager
  std::function<StatusStats()> Stats;
  std::function<std::vector<PlaybackStat>()> PlaybackStatuses;
  std::function<SinkControl*()> Sink;  // absent, or answering nullptr: no local player
  PortsResp Ports;
  netx::Socket Listener;             // bound and listening
  const FileTree* DistFS = nullptr;  // the web application, or none
  std::optional<logging::Logger> Log;
  // Times the WebSocket pushes, pings and deadlines and the connection
  // time-outs; none means the real clock (owned by the server).
  timebase::TimeSource* Time = nullptr;
  // Bounds on what clients can make the server hold: open connections
  // (WebSockets included) and the time a client may take to send a whole
  // request, from the moment the server waits for it.
  int MaxConns = 256;
  int64_t RequestTimeoutNs = 15 * timebase::kSecond;
};

class Server {
 public:
  // Builds the routes, the web application state and the hub, and starts the
  // hub's task. Nothing listens yet.
  explicit Server(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on the listener until Shutdown; success after Shutdown.
  errs::Status Start();
  // Stops the hub, closes every WebSocket with status 1000, stops accepting
  // and waits for running requests; requests still running when token stops
  // are cancelled and their connections cut.
  errs::Status Shutdown(std::stop_token token);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::api
