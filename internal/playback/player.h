// The Player: what a master's control messages do to a node's playback. A
// localPlayer drives this node's clock follower, stream client and playout;
// the master's driver reaches the same operations on another node through a
// remotePlayer (remote.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/contracts/sink.h"
#include "internal/errs/errs.h"
#include "internal/id/id.h"
#include "internal/netx/endpoint.h"
#include "internal/stream/control.h"
#include "internal/stream/wire.h"

namespace velmora::clock {
class Follower;
}
namespace velmora::stream {
class Client;
}

namespace velmora::playback {

// What a player is attached with. The attach message carries no generation,
// so an Attach built from one always has Gen 0.
struct Attach {
  netx::Endpoint Source;  // the master's source server, where frames are subscribed
  netx::Endpoint Clock;   // the master's clock server
  uint32_t Gen = 0;
  stream::Codec Codec = stream::Codec::PCM;
  stream::Transport Transport = stream::Transport::UDP;
  int BufferMs = 0;

  bool operator==(const Attach&) const = default;
};

class Player {
 public:
  virtual ~Player() = default;
  virtual void Attach(const playback::Attach& a) = 0;
  virtual void Detach() = 0;
  virtual void SetCap(uint8_t capability, bool on) = 0;
  virtual void SetChannel(uint8_t mode) = 0;
  virtual void SetDelay(int ms) = 0;
  virtual void SetEqualize(int ms) = 0;
  virtual void SetVolume(uint8_t percent, bool mute) = 0;
  virtual stream::StatusPayload Status() = 0;
};

// Channel mode bytes of the set-channel message.
inline constexpr uint8_t kChanStereo = 0;
inline constexpr uint8_t kChanLeft = stream::kChannelLeft;
inline constexpr uint8_t kChanRight = stream::kChannelRight;

// "L" → 1, "R" → 2, anything else → 0 (stereo).
uint8_t chanModeByte(std::string_view channel);
// 1 → "L", 2 → "R", anything else → "stereo".
std::string chanModeString(uint8_t mode);

// The clock follower as the local player uses it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual void SetMaster(const netx::Endpoint& endpoint, uint32_t gen) = 0;
};

// The stream client as the local player uses it.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual errs::Status Subscribe(const netx::Endpoint& addr, uint32_t gen,
                                 stream::Transport tr) = 0;
  virtual void Unsubscribe() = 0;
};

struct ClockStats {
  int64_t OffsetNs = 0;  // master minus local
  int64_t RTTNs = 0;
  bool Synced = false;
};
using ClockStatsFunc = std::function<ClockStats()>;

// Adapters for the real components; each keeps a reference, so the component
// must outlive it.
std::unique_ptr<Clock> FollowerClock(clock::Follower& f);
std::unique_ptr<Subscriber> ClientSubscriber(stream::Client& c);
// Synced when the follower's estimate can convert times.
ClockStatsFunc FollowerClockStats(clock::Follower& f);

// Drives this node's playback. The status may be read on another thread while
// the control listener changes the player, so what Status reads is atomic.
class localPlayer final : public Player {
 public:
  // clock, sub and sink must outlive the player; clockStats may be empty.
  localPlayer(id::ID self, Clock& clock, Subscriber& sub, contracts::Sink& sink,
              ClockStatsFunc clockStats);

  void Attach(const playback::Attach& a) override;
  void Detach() override;
  void SetCap(uint8_t, bool) override {}
  void SetChannel(uint8_t mode) override;
  void SetDelay(int ms) override;
  void SetEqualize(int ms) override;
  void SetVolume(uint8_t percent, bool mute) override;
  stream::StatusPayload Status() override;

  uint8_t LastVolPct() const { return lastVolPct_.load(); }
  bool Muted() const { return muted_.load(); }

 private:
  const id::ID self_;
  Clock& clock_;
  Subscriber& sub_;
  contracts::Sink& sink_;
  // The playout's optional operations, found once; null when it lacks them.
  contracts::EqualizeDelaySetter* eq_;
  contracts::ChannelSetter* chan_;
  const ClockStatsFunc clockStats_;

  std::atomic<uint8_t> lastVolPct_{100};
  std::atomic<bool> muted_{false};
  std::atomic<bool> playing_{false};
};

std::unique_ptr<Player> NewLocal(id::ID self, Clock& clock, Subscriber& sub, contracts::Sink& sink,
                                 ClockStatsFunc clockStats);

}  // namespace velmora::playback
