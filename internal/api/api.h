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
  // Sets the master a player-only node follows (zero: none); true when the
  // assignment changed.
  virtual bool AssignPlaybackNode(const id::ID& node, const id::ID& master) = 0;
  virtual void DeleteStreamPreset(const id::ID& preset) = 0;
  // The addresses to reach a node by, best first; none when it is unknown.
  virtual std::vector<std::string> DialCandidates(const id::ID& node) = 0;
  // Fails with the reason the cluster refuses (self, online, closed).
  virtual errs::Status ForgetNode(const id::ID& node) = 0;
  // Records that node `from` was seen at address ip.
  virtual void Observe(const id::ID& from, const std::string& ip) = 0;
  // Changes the given settings of a player-only node; false when the node is
  // not one this cluster keeps.
  virtual bool PatchPlaybackNode(const id::ID& node, const std::optional<std::string>& name,
                                 std::optional<double> volume, std::optional<int> delayMs,
                                 const std::optional<id::ID>& following,
                                 const std::optional<std::string>& channel) = 0;
  virtual id::ID Self() = 0;
  // The own node record's settings, replicated to the other nodes.
  virtual void SetChannel(const std::string& channel) = 0;
  virtual void SetDisabled(const std::vector<std::string>& list) = 0;
  virtual void SetName(const std::string& name) = 0;
  virtual void SetOutputDelayMs(int ms) = 0;
  virtual void SetOutputDevice(const std::string& device) = 0;
  virtual void SetSpotifyEndpoints(const std::vector<contracts::SpotifyEndpoint>& list) = 0;
  virtual void SetVolume(double v) = 0;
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
// How far a media index has come, for a progress display.
using LibraryProgress = mediaindex::Progress;

class Media {
 public:
  virtual ~Media() = default;
  // The index's scan progress; none for a library that is not indexed.
  virtual std::optional<LibraryProgress> Progress() { return std::nullopt; }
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
  // Runs exactly the given Connect devices, starting and stopping programs.
  virtual void Reconcile(const std::vector<contracts::SpotifyEndpoint>& list) = 0;
  // The node's new name, under which its devices are announced.
  virtual void Rename(const std::string& name) = 0;
};

// The node's own settings file: each setter stores the value durably before
// it returns success.
class NodeConfig {
 public:
  virtual ~NodeConfig() = default;
  virtual errs::Status Rename(const std::string& name) = 0;
  virtual errs::Status SetChannel(const std::string& channel) = 0;
  virtual errs::Status SetDisabled(const std::vector<std::string>& list) = 0;
  virtual errs::Status SetOutputDelayMs(int ms) = 0;
  virtual errs::Status SetOutputDevice(const std::string& device) = 0;
  virtual errs::Status SetVolume(double v) = 0;
  // Returns the list as stored: normalised (blank names dropped and the like).
  virtual errs::Result<std::vector<contracts::SpotifyEndpoint>> SetSpotifyEndpoints(
      const std::vector<contracts::SpotifyEndpoint>& list) = 0;
};

// A NodeConfig over any settings object with these setters (the node's
// config::Config has them), so that the API needs no link to it.
template <class T>
class NodeConfigOf final : public NodeConfig {
 public:
  explicit NodeConfigOf(T& c) : c_(c) {}
  errs::Status Rename(const std::string& name) override { return c_.Rename(name); }
  errs::Status SetChannel(const std::string& ch) override { return c_.SetChannel(ch); }
  errs::Status SetDisabled(const std::vector<std::string>& l) override { return c_.SetDisabled(l); }
  errs::Status SetOutputDelayMs(int ms) override { return c_.SetOutputDelayMs(ms); }
  errs::Status SetOutputDevice(const std::string& d) override { return c_.SetOutputDevice(d); }
  errs::Status SetVolume(double v) override { return c_.SetVolume(v); }
  errs::Result<std::vector<contracts::SpotifyEndpoint>> SetSpotifyEndpoints(
      const std::vector<contracts::SpotifyEndpoint>& l) override {
    return c_.SetSpotifyEndpoints(l);
  }

 private:
  T& c_;
};

// The local playout, on a node with its own player.
class SinkControl {
 public:
  virtual ~SinkControl() = default;
  // "L", "R" or "stereo".
  virtual void SetChannel(const std::string& channel) = 0;
  virtual void SetDelayOffset(int64_t ns) = 0;
  virtual void SetGain(double gain) = 0;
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
  Media* media = nullptr;         // none: no media library
  Spotify* spotify = nullptr;     // none: no Connect manager
  NodeConfig* nodeCfg = nullptr;  // none: PATCH /api/node answers 500
  std::function<StatusStats()> Stats;
  std::function<std::vector<PlaybackStat>()> PlaybackStatuses;
  std::function<SinkControl*()> Sink;  // absent, or answering nullptr: no local player
  // Switch the running player's output device, and turn features off,
  // after PATCH /api/node stored the change; absent without a local player.
  std::function<void(const std::string& device)> ApplyOutputDevice;
  std::function<void(const std::vector<std::string>& disabled)> ApplyDisabled;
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
  // Forwarding a request to another node: the limit on connecting to one of
  // its addresses, and on each whole exchange with it (connect, send, the
  // answer's headers and body).
  int64_t ForwardConnectTimeoutNs = 2 * timebase::kSecond;
  int64_t ForwardTimeoutNs = 30 * timebase::kSecond;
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
