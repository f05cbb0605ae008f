// The player's control listener: turns the master's control datagrams into
// Player calls, applying each setting only when it changed, and reports the
// player's status to the master once a second while attached and to anyone
// who asks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/logging/logging.h"
#include "internal/netx/endpoint.h"
#include "internal/playback/player.h"
#include "internal/stream/control.h"
#include "internal/timebase/timebase.h"

namespace velmora::playback {

inline const errs::Kind ErrReadTimeout{"playback: read deadline exceeded"};
inline const errs::Kind ErrConnClosed{"playback: control socket closed"};

// The listener's hold on absurd settings. The playout clamps to the same
// ranges; clamping here first keeps the de-duplication on what is applied.
inline constexpr int kMaxDelayMs = 500;
inline constexpr int kMaxEqualizeMs = 500;
inline constexpr int kMaxBufferMs = 2000;

// The control socket as the listener uses it. Deadlines are absolute times
// on the listener's time source; 0 means none.
class controlConn {
 public:
  virtual ~controlConn() = default;
  // Reads one datagram into buf; ErrReadTimeout once the deadline has passed.
  virtual errs::Result<std::pair<size_t, netx::Endpoint>> ReadFrom(std::span<uint8_t> buf) = 0;
  // Takes effect at once, also for a read already blocked.
  virtual void SetReadDeadline(int64_t atNs) = 0;
  virtual errs::Result<size_t> WriteTo(std::span<const uint8_t> msg, const netx::Endpoint& to) = 0;
};

// A UDP socket as a controlConn. The descriptor stays the caller's. The
// deadline is kept on the time source, so that a fake clock decides when a
// read times out.
class UDPConn final : public controlConn {
 public:
  UDPConn(int fd, timebase::TimeSource& time);
  ~UDPConn() override;
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  errs::Result<std::pair<size_t, netx::Endpoint>> ReadFrom(std::span<uint8_t> buf) override;
  void SetReadDeadline(int64_t atNs) override;
  errs::Result<size_t> WriteTo(std::span<const uint8_t> msg, const netx::Endpoint& to) override;

 private:
  struct waker;
  const int fd_;
  const int family_;
  timebase::TimeSource& time_;
  std::shared_ptr<waker> wake_;  // shared with the deadline timer's callback

  std::mutex mu_;  // guards deadline_ and timer_
  int64_t deadline_ = 0;
  std::unique_ptr<timebase::Timer> timer_;
};

// What the listener last applied; the de-duplication works on it.
struct applied {
  bool attached = false;
  netx::Endpoint source, clock;
  stream::Codec codec = stream::Codec::PCM;
  stream::Transport transport = stream::Transport::UDP;
  uint16_t bufferMs = 0;
  bool haveVol = false;
  uint8_t volPct = 0;
  bool mute = false;
  bool haveDelay = false;
  int16_t delayMs = 0;
  bool haveEq = false;
  uint16_t eqMs = 0;
};

class Listener {
 public:
  // conn, player and time must outlive the listener. Without a logger the
  // listener logs at info level to standard error.
  Listener(controlConn& conn, Player& player, timebase::TimeSource& time,
           std::optional<logging::Logger> log = std::nullopt);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts the read and status tasks; once.
  void Run();
  // Stops both tasks and waits for them; the socket stays open. Always
  // succeeds; later calls do nothing.
  errs::Status Close();

  // The read task's handling of one datagram, for the fuzz target.
  void HandleDatagram(std::span<const uint8_t> msg, const netx::Endpoint& from);

 private:
  void readLoop(std::stop_token stop);
  void statusLoop(std::stop_token stop);
  void handle(uint8_t type, std::span<const uint8_t> p, const netx::Endpoint& from);
  void warnDecode(uint8_t type, size_t payloadLen, const netx::Endpoint& from,
                  const errs::Error& err);
  // Whether a setting from this sender may apply: from anyone while
  // detached, only from the session's master while attached.
  bool fromSession(uint8_t type, const netx::Endpoint& from);
  void onAttach(const stream::AttachPayload& p, const netx::Endpoint& from);
  void onDetach(const netx::Endpoint& from);
  // Records v as the applied value; true when it differs from what was
  // applied before, or nothing was.
  template <class T>
  bool recordLocked(bool applied::*have, T applied::*held, T v);
  void onSetVol(uint8_t pct, bool mute);
  void onSetDelay(int16_t ms);
  void onSetEqualize(uint16_t ms);
  void sendStatus();
  void sendStatusTo(const netx::Endpoint& dst);

  controlConn& conn_;
  Player& player_;
  timebase::TimeSource& time_;
  const logging::Logger log_;

  std::mutex mu_;  // guards cur_ and statusDst_; never held while the player is called
  applied cur_;
  netx::Endpoint statusDst_;

  std::stop_source done_;
  std::once_flag runOnce_, closeOnce_;
  std::jthread reader_, status_;
};

}  // namespace velmora::playback
