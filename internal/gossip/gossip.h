// Gossip membership: a SWIM-style layer with the Lifeguard refinements. It
// keeps the member list, detects failed members, spreads small broadcast
// messages to every member and exchanges whole states between pairs. It
// knows nothing of what its user replicates: that arrives through Delegate.
//
// Members. Each member has a unique name, an address (one port for UDP and
// TCP), up to 512 bytes of metadata and an incarnation number that only the
// member itself raises. A member is alive, suspect, dead (declared failed) or
// left (said goodbye). Newer news about a member wins: a higher incarnation
// always, and at equal incarnation suspect beats alive and dead/left beat
// both. Only the member itself can clear a suspicion or a death, by raising
// its incarnation above it (refutation) and gossiping itself alive. A claim
// of a known live name from another address is a conflict: reported to the
// user once per claiming address and otherwise ignored, by the member that
// holds the name itself as by any other.
//
// Messages (UDP datagrams of at most MaxPacketBytes; several messages share a
// datagram as a compound):
//   ping(seq, target, source)          are you there? answered by ack(seq)
//   indirect-ping(seq, target, addr)   please ping target for me; the helper
//                                      pings with its own seq and forwards the
//                                      ack, or sends nack(seq) when none comes
//                                      within the probe time-out
//   ack(seq), nack(seq)
//   suspect(inc, node, from)           from suspects node at incarnation inc
//   alive(inc, node, addr, meta)       node lives at inc (join, refutation,
//                                      metadata change)
//   dead(inc, node, from)              from declares node dead; from == node
//                                      is a graceful leave
//   user(payload)                      a broadcast of the layer's user
// and over TCP, one request and one response per connection, each a 4-byte
// big-endian length and a body of at most MaxStreamBytes:
//   push-pull(join, members, user state)   both sides send their whole
//                                      member list and the user's state and
//                                      merge the other's
// With a cluster key every datagram and every stream body is sealed with
// AES-256-GCM; whatever fails to open is dropped and counted.
//
// Timers.
//   probe, every ProbeInterval × health: ping the next member of a shuffled
//     round-robin order (a suspect target also gets the suspicion itself, so
//     it can refute at once); without an ack after ProbeTimeout × health ask
//     IndirectChecks others to ping it; without any ack when the probe
//     interval ends, suspect it.
//   gossip, every GossipInterval: send pending broadcasts to the next
//     GossipNodes members of a shuffled round-robin order, so that a
//     message's few transmissions go to distinct members (the recently dead
//     included, so that they learn of their death and refute), and forget
//     members dead or left for longer than GossipToTheDead.
//   push-pull, every PushPullInterval (longer in big clusters): exchange
//     whole states with one random member, the recently dead included (after
//     a partition heals, that is how the halves meet again); a join is one
//     push-pull with each seed, and a ping from a member we do not know
//     starts one with its sender (at most one per probe interval).
//   A member's news in a whole state counts as a rumour: alive as alive,
//     left as a goodbye, but suspect and dead only as a suspicion of ours.
//   suspicion, per suspect member: declares it dead after a time-out that
//     starts at SuspicionMaxTimeoutMult × the minimum and shrinks towards the
//     minimum, SuspicionMult × max(1, log10 n) × ProbeInterval, as
//     independent members confirm the suspicion (log-scaled in the number
//     of confirmations, SuspicionMult − 2 expected).
//
// Local health (Lifeguard): a score from 0 to AwarenessMaxMultiplier − 1
// that scales the probe interval and time-out. A failed probe raises it by
// the number of nacks missing (a helper that cannot answer means our own
// network or scheduler is in trouble, not the target), refuting a suspicion
// of ourselves raises it, every successful probe lowers it.
//
// Broadcasts. Membership news and user messages ride on the protocol's
// datagrams through transmit-limited queues (broadcast.h): each message goes
// out RetransmitMult × ceil(log10(n + 1)) times. User messages spread
// epidemically: a member that receives one for the first time hands it to
// its delegate and relays it as many times itself; identical payloads seen
// in the last UserDedupWindow are recognised and not delivered twice.
// A bounded number of transmissions leaves a small chance that no sender
// picks some member; once a user message's transmissions are about spent
// (three gossip rounds) and for UserRepairWindow after, gossip rounds
// therefore carry digest(hashes) of the recent ones, a member that
// lacks one answers want(hashes), and the digest's sender sends it the
// messages as user-repair(payload), which is delivered but not relayed:
//   digest(hashes), want(hashes), user-repair(payload)
//
// Bounds. Names are at most 128 bytes, metadata 512, the member table
// MaxMembers, indirect probes relayed for others MaxRelays; beyond each the
// input is dropped and counted (Stats).
//
// Threads. Protocol state sits under one mutex. Timers run on the time
// source, packets and streams arrive on the transport's threads; delegate
// callbacks run after the mutex is released, in the order their events
// happened, and may call back into the layer (but never Shutdown or Leave).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/gossip/broadcast.h"
#include "internal/gossip/crypto.h"
#include "internal/gossip/transport.h"
#include "internal/gossip/wire.h"
#include "internal/logging/logging.h"
#include "internal/netx/endpoint.h"
#include "internal/timebase/timebase.h"

namespace velmora::gossip {

// A member as callbacks and member lists show it.
struct Node {
  std::string Name;
  std::vector<uint8_t> Addr;  // 4 or 16 bytes
  uint16_t Port = 0;
  std::vector<uint8_t> Meta;
  NodeState State = NodeState::Alive;
  uint32_t Incarnation = 0;

  netx::Endpoint Endpoint() const;
  std::string Address() const;  // "1.2.3.4:7946"
};

// Everything the layer asks of its user; the defaults do nothing. Calls come
// from the layer's timer and network threads, several at a time for
// GetBroadcasts, LocalState and MergeRemoteState; the Notify calls arrive one
// at a time, in order. NodeMeta is asked once, when the layer is created.
class Delegate {
 public:
  virtual ~Delegate() = default;
  // This member's metadata, at most limit bytes.
  virtual std::vector<uint8_t> NodeMeta(size_t /*limit*/) { return {}; }
  virtual void NotifyMsg(std::span<const uint8_t> /*msg*/) {}
  // User messages to piggyback: each costs overhead bytes more, all together
  // at most limit bytes.
  virtual std::vector<std::vector<uint8_t>> GetBroadcasts(int /*overhead*/, int /*limit*/) {
    return {};
  }
  virtual std::vector<uint8_t> LocalState(bool /*join*/) { return {}; }
  virtual void MergeRemoteState(std::span<const uint8_t> /*state*/, bool /*join*/) {}
  virtual void NotifyJoin(const Node&) {}
  virtual void NotifyUpdate(const Node&) {}
  virtual void NotifyLeave(const Node&) {}
  // Two addresses claim one name: existing is what we hold, other the claim.
  virtual void NotifyConflict(const Node& /*existing*/, const Node& /*other*/) {}
};

struct Config {
  std::string Name;  // required, at most 128 bytes
  // Where the real transport binds; ignored when Transport is given.
  std::string BindAddr = "0.0.0.0";
  int BindPort = 7946;
  // The address announced to others; empty means the bind address, or the
  // first interface address when bound to all.
  std::string AdvertiseAddr;
  int AdvertisePort = 0;  // 0: the bound port

  int64_t ProbeIntervalNs = 1 * timebase::kSecond;
  int64_t ProbeTimeoutNs = 500 * timebase::kMillisecond;
  int IndirectChecks = 3;
  int SuspicionMult = 4;
  int SuspicionMaxTimeoutMult = 6;
  int AwarenessMaxMultiplier = 8;
  int64_t GossipIntervalNs = 200 * timebase::kMillisecond;
  int GossipNodes = 3;
  int64_t GossipToTheDeadNs = 30 * timebase::kSecond;
  int64_t PushPullIntervalNs = 30 * timebase::kSecond;  // 0 turns it off
  // A deadline for a whole request and one for a whole response (an outgoing
  // exchange gets one for everything), so a peer that stalls or dribbles
  // holds a stream's thread for at most about this long.
  int64_t StreamTimeoutNs = 10 * timebase::kSecond;
  int RetransmitMult = 4;
  int64_t UserDedupWindowNs = 2 * timebase::kMinute;
  // How long a member offers the user messages it received to others for
  // repair (0 turns repair off).
  int64_t UserRepairWindowNs = 2 * timebase::kSecond;

  size_t MaxPacketBytes = 1400;
  size_t MaxStreamBytes = 8 << 20;
  size_t MaxMembers = 4096;
  size_t MaxRelays = 1024;

  // Empty: no encryption. Otherwise 32 bytes shared by every member.
  std::vector<uint8_t> SecretKey;

  Delegate* Events = nullptr;            // may be null; must outlive the layer
  timebase::TimeSource* Time = nullptr;  // required
  // The network; null binds UDP and TCP on BindAddr:BindPort.
  std::unique_ptr<gossip::Transport> Transport;
  logging::Logger Log = logging::Logger::Discard();
  uint64_t Seed = 0;  // 0: random
};

// The profile for one local network; every timing above is its default.
Config DefaultLANConfig();

struct JoinResult {
  int Joined = 0;
  errs::Status Err;  // set when no address could be joined
};

// Counted drops and traffic, for tests and benchmarks.
struct Stats {
  uint64_t PacketsIn = 0, PacketsOut = 0, BytesIn = 0, BytesOut = 0;
  uint64_t StreamsIn = 0, StreamsOut = 0;
  uint64_t DropDecode = 0;    // garbage, truncation, bad lengths, unknown types
  uint64_t DropAuth = 0;      // failed to open with the cluster key
  uint64_t DropOversize = 0;  // datagram or stream over its limit
  uint64_t DropMembers = 0;   // member table full
  uint64_t DropRelays = 0;    // too many indirect probes in flight for others
  uint64_t DropMisdirected = 0;
  uint64_t UserSent = 0;       // user messages put into datagrams
  uint64_t UserDelivered = 0;  // handed to NotifyMsg
  uint64_t UserDuplicate = 0;
  uint64_t UserRepaired = 0;  // delivered after asking a digest's sender
  uint64_t Refutations = 0;
  uint64_t SuspicionsRaised = 0;  // by our own failed probes
  uint64_t DeathsDeclared = 0;    // by our own suspicion time-outs
  int Health = 0;
  size_t QueuedBroadcasts = 0;  // membership news and relayed user messages
};

inline const errs::Kind ErrNoName{"gossip: Config.Name is empty"};
inline const errs::Kind ErrNoTime{"gossip: Config.Time is missing"};
inline const errs::Kind ErrClosed{"gossip: layer is shut down"};
inline const errs::Kind ErrMetaTooLarge{"gossip: node metadata exceeds 512 bytes"};

class Layer {
 public:
  // Binds (unless a transport is given), starts the timers and counts this
  // member alive.
  static errs::Result<std::unique_ptr<Layer>> Create(Config cfg);
  ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // Exchanges whole states with each "ip:port"; blocks until each is done or
  // has timed out.
  JoinResult Join(std::span<const std::string> addrs);
  // Alive and suspect members, this one included.
  std::vector<Node> Members();
  // Their number; a leaving member counts itself until it shuts down.
  int NumMembers();
  // Every member still known, dead and left ones too.
  std::vector<Node> AllMembers();
  std::optional<Node> Find(std::string_view name);
  // This member as others see it, with its current incarnation and state.
  Node LocalNode();
  // Announces the leave and waits until it has been gossiped its full number
  // of times or the time-out (on the time source) passes. Then this member
  // stops refuting its own death; Shutdown should follow.
  errs::Status Leave(int64_t timeoutNs);
  // Stops timers and the transport without a goodbye; idempotent.
  errs::Status Shutdown();

  Stats GetStats();

 private:
  struct Member;
  struct Suspicion;
  struct Probe;
  struct Relay;
  struct Guard;
  class ProtoBroadcast;

  explicit Layer(Config cfg);
  errs::Status start();

  // Timer plumbing: fn runs with the layer alive, or not at all.
  void after(int64_t delayNs, std::function<void()> fn);
  void probeTick();
  void gossipTick();
  void pushPullTick();
  void scheduleProbe();

  void handlePacket(const netx::Endpoint& from, std::span<const uint8_t> data);
  std::vector<uint8_t> handleStream(const netx::Endpoint& from, std::span<const uint8_t> data);
  void handleMessage(const netx::Endpoint& from, std::span<const uint8_t> data, bool inCompound);

  // The protocol; each *Locked runs under mu_ and queues events.
  void aliveLocked(const AliveMsg& m, bool bootstrap);
  void reportConflictLocked(Member& held, const AliveMsg& claim);
  void suspectLocked(const SuspectMsg& m);
  void deadLocked(const DeadMsg& m);
  void refuteLocked(uint32_t atLeast);
  void onPingLocked(const netx::Endpoint& from, const PingMsg& m);
  void onIndirectPingLocked(const netx::Endpoint& from, const IndirectPingMsg& m);
  void onAckLocked(uint32_t seq);
  void onNackLocked(uint32_t seq);
  void onUser(const UserMsg& m, std::span<const uint8_t> encoded);
  void recentUserLocked(uint64_t hash, int64_t now, std::span<const uint8_t> payload);
  void onDigestLocked(const netx::Endpoint& from, const DigestMsg& m);
  void onWantLocked(const netx::Endpoint& from, const WantMsg& m);
  void mergeStateLocked(const std::vector<MemberState>& remote, const std::string& fromName);
  void suspicionExpired(const std::string& name, uint64_t gen);
  void startSuspicionLocked(Member& m, const std::string& from);
  void armSuspicionLocked(Member& m);
  void broadcastLocked(const std::string& node, std::vector<uint8_t> msg,
                       std::function<void()> finished = nullptr);
  void healthDeltaLocked(int d);
  int64_t scaledLocked(int64_t ns) const;
  int aliveCountLocked() const;
  std::vector<Member*> randomMembersLocked(size_t k, const std::function<bool(const Member&)>& ok);
  Node nodeOfLocked(const Member& m) const;
  PushPullMsg localStateLocked(bool join);
  bool seenUserLocked(uint64_t hash, int64_t now);

  // Sending: all outside mu_.
  void sendMsgs(const netx::Endpoint& to, std::vector<std::vector<uint8_t>> msgs,
                bool piggyback = true);
  std::vector<uint8_t> seal(std::vector<uint8_t> plain);
  errs::Result<std::vector<uint8_t>> open(std::span<const uint8_t> data);
  void pushPull(const netx::Endpoint& to, bool join, std::function<void(errs::Status)> done);
  void mergeRemote(const PushPullMsg& m, bool join);

  // Events for the delegate, delivered in order after mu_ is released.
  void emitLocked(std::function<void(Delegate&)> ev);
  void flushEvents();
  // Sends what the protocol queued under mu_ and delivers pending events;
  // every entry point calls it after releasing mu_.
  void drain();
  void outLocked(const netx::Endpoint& to, std::vector<uint8_t> msg);
  void recountLocked();

  Config cfg_;
  Delegate noop_;
  Delegate* events_;
  timebase::TimeSource* time_;
  std::unique_ptr<gossip::Transport> transport_;
  std::optional<Cipher> cipher_;
  logging::Logger log_;
  std::shared_ptr<Guard> guard_;
  BroadcastQueue protoQueue_;

  std::atomic<int> numAlive_{1};
  std::atomic<bool> closed_{false};

  // Leaf lock for Leave's wait; taken by broadcast completion and timers.
  std::mutex leaveMu_;
  std::condition_variable leaveCv_;
  bool leaveDone_ = false, leaveTimedOut_ = false, leaveStop_ = false;

  std::mutex mu_;
  std::mt19937_64 rng_;
  std::map<std::string, Member, std::less<>> members_;
  std::vector<std::string> probeOrder_;
  size_t probeIndex_ = 0;
  std::vector<std::string> gossipOrder_;
  size_t gossipIndex_ = 0;
  uint32_t incarnation_ = 1;
  uint32_t nextSeq_ = 1;
  std::map<uint32_t, Probe> probes_;
  std::map<uint32_t, Relay> relays_;
  std::unordered_map<uint64_t, int64_t> userSeen_;  // payload hash → first seen
  std::deque<std::pair<int64_t, uint64_t>> userSeenOrder_;
  struct RecentUser {
    uint64_t hash;
    int64_t atNs;
    std::vector<uint8_t> payload;
  };
  std::deque<RecentUser> recentUser_;  // newest last, within UserRepairWindowNs
  // Repairs still allowed in answer to the datagram being handled.
  static constexpr size_t kMaxRepairAnswers = 8;
  size_t repairAnswersLeft_ = 0;
  int health_ = 0;
  bool leaving_ = false;
  bool shutdown_ = false;
  uint64_t suspGen_ = 0;
  std::optional<netx::Endpoint> pullTo_;  // exchange asked for by an unknown prober
  int64_t lastUnknownPullNs_ = INT64_MIN / 2;
  std::vector<std::pair<netx::Endpoint, std::vector<uint8_t>>> outbox_;
  std::deque<std::function<void(Delegate&)>> pending_;
  bool delivering_ = false;
  Stats stats_;
};

}  // namespace velmora::gossip
