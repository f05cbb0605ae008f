// The group engine: the one playback session of the group this node masters.
// It opens sources, chooses the codec with the group's members, starts and
// stops sessions on the source server, keeps the group's playback record in
// the cluster current and records which master this node follows. Every
// control command for the group comes here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/audio/source.h"
#include "internal/cluster/snapshot.h"
#include "internal/contracts/view.h"
#include "internal/errs/errs.h"
#include "internal/group/queuesource.h"
#include "internal/id/id.h"
#include "internal/logging/logging.h"
#include "internal/stream/wire.h"
#include "internal/timebase/timebase.h"

namespace velmora::group {

// What the engine needs of the cluster.
class Cluster {
 public:
  virtual ~Cluster() = default;
  virtual id::ID Self() = 0;
  virtual cluster::Snapshot Snapshot() = 0;
  // onChange is called after every change of the document, from whatever
  // thread made it, until the returned function is called; it never blocks
  // (it only raises a flag), so bursts collapse into one wake-up.
  virtual std::function<void()> Subscribe(std::function<void()> onChange) = 0;
  virtual void SetPlayback(const id::ID& group, const contracts::Playback& p) = 0;
  virtual void SetGroupSettings(const id::ID& group, const contracts::GroupSettings& s) = 0;
  // The zero ID follows nobody.
  virtual void SetFollowing(const id::ID& target) = 0;
};

class MediaFactory {
 public:
  virtual ~MediaFactory() = default;
  virtual errs::Result<audio::SourcePtr> Open(const std::string& uri) = 0;
  // The track's metadata, or nothing when it cannot be read.
  virtual std::optional<TrackMetadata> Probe(const std::string& uri) = 0;
};

class OpusEncoder {
 public:
  virtual ~OpusEncoder() = default;
  // Encodes one canonical frame; the packet stays valid until the next call.
  virtual errs::Result<std::span<const uint8_t>> Encode(std::span<const uint8_t> frame) = 0;
  virtual errs::Status Close() = 0;
};

class OpusFactory {
 public:
  virtual ~OpusFactory() = default;
  // Errors wrapping dl::ErrUnavailable mean libopus cannot be loaded here.
  virtual errs::Result<std::unique_ptr<OpusEncoder>> NewEncoder() = 0;
};

class SourceServer {
 public:
  virtual ~SourceServer() = default;
  virtual void StartSession(uint32_t gen, stream::Transport tr, int bufferMs) = 0;
  // Called from one session task at a time; the payload is valid only during
  // the call. Returns the frame's sequence number.
  virtual uint64_t ReleaseFrame(int64_t ptsMaster, std::span<const uint8_t> payload) = 0;
  virtual void StopSession() = 0;
  virtual void Reconfig() = 0;
  virtual contracts::SourceStats Stats() = 0;
};

struct Params {
  group::Cluster* Cluster = nullptr;
  MediaFactory* Media = nullptr;
  OpusFactory* Opus = nullptr;  // null when this node cannot encode Opus
  SourceServer* Source = nullptr;
  contracts::Capabilities Caps;  // only Codecs is read
  logging::Logger Log{logging::Level::Info, logging::StderrWriter()};
  std::function<void(const id::ID&)> PersistFollowing;  // may be empty
  int LeadMs = 50;
  int64_t HeartbeatNs = 5 * timebase::kSecond;
  // Master time is its Now(); wall time in Unix seconds is Now() / 1e9.
  // Null means the real clock.
  timebase::TimeSource* Time = nullptr;
};

// What a snapshot says about this node's groups.
struct myGroupView {
  const cluster::NodeView* node = nullptr;
  const cluster::GroupView* mine = nullptr;    // the group this node masters
  const cluster::GroupView* target = nullptr;  // the group of the master it follows
};
myGroupView myGroup(const cluster::Snapshot& snap, const id::ID& self);
std::string uriScheme(std::string_view uri);
// My group's settings with the defaults filled in; all defaults without it.
contracts::GroupSettings settingsOf(const cluster::GroupView* mine);
errs::Result<contracts::GroupSettings> validateSettings(const std::string& codec,
                                                        const std::string& transport, int bufferMs,
                                                        const contracts::Capabilities& caps);
// Names of the members of mine that cannot decode codec, in member order.
std::vector<std::string> membersLackingCodec(const cluster::Snapshot& snap,
                                             const cluster::GroupView& mine,
                                             const std::string& codec);

struct session;

class Engine {
 public:
  explicit Engine(Params p);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Reconciles once a second and on every cluster change until stop is
  // requested or Close is called.
  void Run(std::stop_token stop);
  // Stops the session and waits for its task; idempotent.
  void Close();

  errs::Status Follow(const id::ID& target);
  errs::Status follow(const id::ID& target) { return Follow(target); }
  errs::Status Unfollow();

  errs::Status Play(const std::string& uri);
  errs::Status Enqueue(const std::vector<std::string>& uris);
  errs::Status PlayQueuedNow(int index, const std::string& uri);
  errs::Status RemoveFromQueue(int index, const std::string& uri);
  errs::Status Next();
  std::vector<QueueItem> QueueSnapshot();
  errs::Status Stop();
  errs::Status Pause();
  errs::Status Resume();
  errs::Status Seek(double seconds);
  contracts::GroupSettings Settings();
  errs::Status SetSettings(const std::string& codec, const std::string& transport, int bufferMs);
  void RefreshPlayback();
  std::optional<contracts::SourceStats> SourceStats();

  // One pass of what Run does on each wake-up: log changes of the group's
  // composition, downgrade an Opus session that a member cannot decode, and
  // republish the record when the heartbeat is due or a play queue moved on.
  void reconcile();

 private:
  using lock = std::unique_lock<std::mutex>;

  errs::Status playFile(const std::string& uri);
  errs::Status startQueue(std::vector<QueueItem> items);
  QueueItem queueItem(const std::string& uri);
  errs::Status installSession(const std::string& uri, audio::SourcePtr src);

  std::string negotiateCodecLocked(const cluster::Snapshot& snap, const myGroupView& g,
                                   const std::string& wanted);
  void renegotiateLocked(const cluster::Snapshot& snap, const myGroupView& g);
  void republishLocked();
  void restartSessionLocked(int64_t masterNs);
  void stopLocked(lock& lk);
  void clearSlotLocked(lock& lk);
  errs::Status setFollowing(const id::ID& target, bool solo);
  void logCompositionLocked(const myGroupView& g);
  void logPlayingStatsLocked(int64_t nowNs);
  void onSessionEnd(session* s, int reason);
  queueSource* queueLocked() const;
  // A play queue moved to another track. Called on the session task, which
  // must not wait for mu_: Run publishes on its next wake-up, at once.
  void refreshSoon();

  int64_t now() { return time_->Now(); }
  int64_t nowMaster() { return time_->Now(); }

  Params p_;
  logging::Logger log_;
  std::unique_ptr<timebase::TimeSource> ownTime_;
  timebase::TimeSource* time_;
  id::ID self_;

  std::mutex mu_;  // guards everything below; taken before a play queue's lock
  std::shared_ptr<session> sess_;
  std::vector<std::shared_ptr<session>> ended_;  // tasks ended by themselves, not yet joined
  uint32_t gen_ = 0;
  int64_t lastBeat_ = 0;  // wall ns of the last publish
  id::ID prevTarget_;
  std::set<id::ID> prevMembers_;
  bool havePrev_ = false;
  int64_t lastStats_ = 0;
  bool closed_ = false;
  int halting_ = 0;   // session tasks being waited for without mu_
  int stopping_ = 0;  // StopSession calls of a stop in flight, without mu_
  std::condition_variable halted_;

  std::mutex followMu_;  // serialises following changes; taken before mu_

  // Wakes Run: a cluster change, Close or the caller's stop.
  std::mutex wakeMu_;
  bool changed_ = false;
  bool refresh_ = false;  // the record changed: publish on the next reconcile
  bool done_ = false;
  std::stop_source* sleeping_ = nullptr;  // the wake source of Run's current wait
};

}  // namespace velmora::group
