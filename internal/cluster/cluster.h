// The Cluster: this node's copy of the replicated document, kept in step
// with the other masters over the gossip layer. Every local change is
// versioned, queued as a one-record delta, persisted when it is one of the
// records the node keeps on disk, and announced to subscribers; records from
// peers are merged by the document's rules.
//
// Locks: mu_ guards the document and every table below it; the liveness
// table has its own lock and is never held together with mu_. Nothing
// blocking happens under mu_: gossip calls, logging, disk work and
// notifications run after it is released, on copies.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/cluster/doc.h"
#include "internal/cluster/liveness.h"
#include "internal/cluster/signal.h"
#include "internal/cluster/snapshot.h"
#include "internal/cluster/wire.h"
#include "internal/discovery/peer.h"
#include "internal/errs/errs.h"
#include "internal/gossip/gossip.h"
#include "internal/logging/logging.h"
#include "internal/timebase/timebase.h"

namespace velmora::cluster {

inline const errs::Kind ErrSelfZero{"cluster: Config.Self is zero"};
inline const errs::Kind ErrGossipPort{"cluster: Config.GossipPort must be > 0"};
inline const errs::Kind ErrJoinBeforeStart{"cluster: Join before Start"};
inline const errs::Kind ErrDeleteSelf{"cannot delete self"};
inline const errs::Kind ErrNodeOnline{"node is online"};
inline const errs::Kind ErrClosed{"cluster closed"};

struct Config {
  id::ID Self;

  // The initial values of the node's own record.
  std::string Name;
  std::string AppVersion;
  double Volume = 0;
  int OutputDelayMs = 0;
  std::string OutputDevice;
  std::string Channel;
  std::vector<contracts::OutputDevice> OutputDevices;
  std::string OutputBackend;
  std::vector<InputDevice> InputDevices;
  Capabilities Caps;
  std::vector<std::string> Disabled;
  std::vector<SpotifyEndpoint> SpotifyEndpoints;
  id::ID Following;
  std::vector<std::string> Addrs;
  int HTTPPort = 0, StreamPort = 0, SourcePort = 0, GossipPort = 0, ControlPort = 0;

  std::string BindAddr;  // empty: "0.0.0.0"
  // Peers found by discovery; may be null. Must outlive the Cluster.
  discovery::PeerQueue* Peers = nullptr;
  std::optional<logging::Logger> Log;
  std::string StatePath;                 // empty: nothing is persisted
  timebase::TimeSource* Time = nullptr;  // null: the system clock

  int64_t PurgeEveryNs = 0;    // 0: one hour
  int64_t MaxAgeSec = 0;       // 0: 30 days
  int64_t SaveDebounceNs = 0;  // 0: 2 s
  // Raised after each save of the save task.
  std::shared_ptr<Signal> SaveNotify;

  // The network the gossip layer runs on (tests: the simulated one); null
  // binds UDP and TCP on BindAddr:GossipPort.
  std::function<std::unique_ptr<gossip::Transport>()> Transport;
  // Adjusts the gossip layer's timing profile (tests).
  std::function<void(gossip::Config&)> TuneGossip;
};

// What the state file holds.
struct clusterState {
  std::map<id::ID, GroupNameRecord> Groups;
  std::map<id::ID, GroupSettingsRecord> Settings;
  std::map<id::ID, id::ID> PlaybackAssignments;
  std::map<id::ID, std::string> PlaybackChannels;
  std::map<id::ID, StreamPresetRecord> StreamPresets;

  bool operator==(const clusterState&) const = default;
};

std::string encodeState(const clusterState& s);
// A missing file gives an empty state.
errs::Result<clusterState> loadState(const std::string& path);
// Merges the state's group names, settings and presets into d.
void into(const clusterState& s, Document& d);

class Cluster final : public gossip::Delegate {
 public:
  static constexpr int64_t kDefaultPurgeEveryNs = timebase::kHour;
  static constexpr int64_t kDefaultMaxAgeSec = 30 * 24 * 3600;
  static constexpr int64_t kDefaultSaveDebounceNs = 2 * timebase::kSecond;
  static constexpr int64_t kObserveThrottleSec = 30;
  static constexpr int64_t kPlaybackOnlineSec = 90;
  static constexpr int64_t kLeaveTimeoutNs = 5 * timebase::kSecond;

  static errs::Result<std::unique_ptr<Cluster>> New(Config cfg);
  ~Cluster() override;
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  errs::Status Start();
  // Joins "host:port" peers (host names are resolved first); an empty list
  // contacts nobody.
  errs::Status Join(std::span<const std::string> addrs);
  // Leaves the cluster, ends the tasks, saves once more; idempotent.
  errs::Status Close();
  id::ID Self() const { return self_; }
  // A change signal; already closed after Close.
  std::shared_ptr<Signal> Subscribe();

  // The own record.
  void SetName(const std::string& v);
  void SetVolume(double v);
  void SetOutputDelayMs(int v);
  void SetOutputDevice(const std::string& v);
  void SetChannel(const std::string& v);
  void SetOutputBackend(const std::string& v);
  void SetDisabled(const std::vector<std::string>& v);
  void SetFollowing(const id::ID& v);
  void SetSpotifyEndpoints(const std::vector<SpotifyEndpoint>& v);

  // Group and preset records.
  void SetPlayback(const id::ID& group, const contracts::Playback& p);
  void SetGroupName(const id::ID& group, const std::string& name);
  void SetGroupSettings(const id::ID& group, contracts::GroupSettings s);
  // A zero id gets a fresh one; the preset's id is returned.
  id::ID SetStreamPreset(id::ID preset, const std::string& name, const std::string& url,
                         const std::optional<StreamAuth>& auth);
  void DeleteStreamPreset(const id::ID& preset);
  // Not found when absent or deleted.
  std::optional<StreamPresetRecord> StreamPreset(const id::ID& preset);

  // Where this node saw another one (an IP address in text form).
  void Observe(const id::ID& node, const std::string& addr);

  // Playback-only nodes, kept by this master on their behalf.
  void UpsertPlaybackNode(const discovery::Peer& peer);
  bool AssignPlaybackNode(const id::ID& node, const id::ID& target);
  void TouchPlaybackNode(const id::ID& node);
  bool PatchPlaybackNode(const id::ID& node, const std::optional<std::string>& name,
                         std::optional<double> volume, std::optional<int> delayMs,
                         const std::optional<id::ID>& following,
                         const std::optional<std::string>& channel);

  errs::Status ForgetNode(const id::ID& node);

  // One purge pass: records not refreshed for the maximum age go.
  void runPurge();

  // The read-only view every consumer reads, derived afresh on each call;
  // it shares nothing with the document.
  cluster::Snapshot Snapshot();
  // Addresses to reach a node by, best first (see dialCandidates).
  std::vector<std::string> DialCandidates(const id::ID& node);

  // Deep copies for readers.
  Document CloneDocument();
  liveness::Table Liveness() const { return live_.copy(); }
  // Gossip messages and whole states that did not decode.
  uint64_t BadInputs() const { return badInputs_.load(); }
  // Records refused because their map was full.
  uint64_t DroppedRecords();

  // Gossip layer callbacks.
  std::vector<uint8_t> NodeMeta(size_t limit) override;
  void NotifyMsg(std::span<const uint8_t> msg) override;
  std::vector<std::vector<uint8_t>> GetBroadcasts(int overhead, int limit) override;
  std::vector<uint8_t> LocalState(bool join) override;
  void MergeRemoteState(std::span<const uint8_t> state, bool join) override;
  void NotifyJoin(const gossip::Node& n) override;
  void NotifyUpdate(const gossip::Node& n) override;
  void NotifyLeave(const gossip::Node& n) override;
  void NotifyConflict(const gossip::Node& existing, const gossip::Node& other) override;

 private:
  // The debounce of saves. Shared with the timer's callback, which may run
  // on the clock's thread while the Cluster goes away.
  struct saveSync {
    std::mutex mu;
    std::condition_variable_any cv;
    bool pending = false;  // a save is armed
    bool due = false;      // the armed save's time has come
    bool closed = false;
    std::unique_ptr<timebase::Timer> timer;
  };

  explicit Cluster(Config cfg);
  int64_t nowUnix() { return time_->Now() / timebase::kSecond; }

  NodeRecord& ownLocked() { return doc_.Nodes[self_]; }
  void bumpOwnLocked();
  // Applies f to the own record under mu_; when f reports a change the
  // record gets a new version and is broadcast.
  void mutateOwn(const std::function<bool(NodeRecord&)>& f);
  void broadcastOwn(const NodeRecord& r);
  void broadcastNode(const NodeRecord& r);
  void enqueueBroadcast(Kind k, const id::ID& key, const delta& d);
  void notify();
  void markDirty();

  std::optional<NodeRecord> scrubOwnRefsLocked(const id::ID& gone);
  std::optional<NodeRecord> scrubOwnAgainstTombstonesLocked();
  // Lifts the own record above a version that peers hold for it.
  std::optional<NodeRecord> liftOwnLocked(uint64_t above);

  void memberEvent(const gossip::Node& n, bool join);
  void clearTombstoneIfAlive(const id::ID& n);
  std::optional<std::string> nodeName(const id::ID& n);

  void joinLoop(std::stop_token stop);
  void tryJoin(const discovery::Peer& p);
  void purgeLoop(std::stop_token stop, int64_t startNs);
  void saveLoop(std::stop_token stop);
  clusterState snapshotState();
  errs::Status saveState();
  void loadInto();

  std::shared_ptr<gossip::Layer> layer();

  Config cfg_;
  const id::ID self_;
  timebase::TimeSource* time_;
  std::unique_ptr<timebase::RealTime> ownTime_;
  logging::Logger log_;
  int64_t purgeEveryNs_, maxAgeSec_, saveDebounceNs_;

  std::mutex mu_;
  Document doc_;
  struct obsThrottle {
    std::string ip;
    int64_t lastBroadcast = 0;
  };
  std::map<id::ID, obsThrottle> observed_;
  std::vector<std::shared_ptr<Signal>> subs_;
  bool closed_ = false;
  bool started_ = false;
  std::map<id::ID, id::ID> pbAssign_;
  std::map<id::ID, std::string> pbChannel_;

  liveness live_;
  gossip::BroadcastQueue queue_;
  std::atomic<gossip::Layer*> counted_{nullptr};
  std::mutex layerMu_;  // leaf: guards layer_ only
  std::shared_ptr<gossip::Layer> layer_;

  std::shared_ptr<saveSync> save_ = std::make_shared<saveSync>();
  std::atomic<uint64_t> badInputs_{0};
  std::jthread joinTask_, purgeTask_, saveTask_;
};

}  // namespace velmora::cluster
