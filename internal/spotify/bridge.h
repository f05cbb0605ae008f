// One Spotify Connect device: the outside Connect program run as a child
// process, the FIFO it writes decoded audio into, and its local control API
// (an event WebSocket and HTTP player commands).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "internal/audio/spotify.h"
#include "internal/contracts/view.h"
#include "internal/errs/errs.h"
#include "internal/logging/logging.h"
#include "internal/proc/proc.h"
#include "internal/spotify/event.h"
#include "internal/timebase/timebase.h"

namespace velmora::spotify {

using contracts::TrackMetadata;

struct Config {
  std::string BinPath;     // the Connect program
  std::string DeviceName;  // shown in the Spotify app
  std::string StateDir;    // the instance's private directory
  int APIPort = 0;         // 0 means 3678
  logging::Logger Log = logging::Logger::Discard();
  // Called without the bridge's lock, from its event task; each optional.
  std::function<void()> OnPlay;
  std::function<void()> OnStop;
  std::function<void()> OnMetadata;
  // Wall clock for the position and the waits between retries; null means
  // the real clock. Must outlive the bridge.
  timebase::TimeSource* Time = nullptr;
};

// What the manager needs of a device; Bridge is the real one, tests use fakes.
class Device {
 public:
  virtual ~Device() = default;
  // Starts the program and the device's tasks, then returns; stop kills the
  // program.
  virtual errs::Status Run(std::stop_token stop) = 0;
  // The device's audio from now on; attaching again ends the previous
  // stream with end-of-stream, and so does the end of the program's run.
  virtual errs::Result<std::unique_ptr<audio::ClosableReader>> Attach() = 0;
  virtual std::optional<TrackMetadata> Latest() = 0;
  // Playback position in seconds, moving with the wall clock while playing.
  virtual std::optional<double> Position() = 0;
  // POSTs /player/<name> to the program ("pause", "stop").
  virtual errs::Status PlayerCommand(const std::string& name) = 0;
  // Kills the program, ends the tasks, removes the FIFO; idempotent.
  virtual void Close() = 0;
};

// Creates the state directory and the FIFO; nothing runs until Run.
errs::Result<std::unique_ptr<Device>> New(Config cfg);

inline constexpr int kDefaultAPIPort = 3678;

// The wait before restarting a program that ended after running for ranNs,
// given the wait before its last start (0 for none): 1 s, doubling on each
// quick failure up to a minute, back to 1 s after a run of a minute or more.
int64_t restartDelayNs(int64_t prevDelayNs, int64_t ranNs);

// The real device: the outside program, its FIFO and its control API.
//
// Tasks: the supervisor (owns the child process: waits for it, restarts it,
// kills and reaps it at the end), the pump (FIFO to the attached reader) and
// the event reader. Lock order: stopCbMu_ before mu_; the attach slot's lock
// before a pipe's own lock; mu_ and the slot's lock are never held together.
// No lock is held across a pipe write, a socket operation, a process wait or
// a callback.
class Bridge final : public Device {
 public:
  static errs::Result<std::unique_ptr<Bridge>> Create(Config cfg);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  errs::Status Run(std::stop_token stop) override;
  errs::Result<std::unique_ptr<audio::ClosableReader>> Attach() override;
  std::optional<TrackMetadata> Latest() override;
  std::optional<double> Position() override;
  errs::Status PlayerCommand(const std::string& name) override;
  // Must not be called from one of the bridge's callbacks: it waits for the
  // task that runs them.
  void Close() override;

  // One message of the event stream (called by the event task).
  void handleEvent(std::string_view msg);

  const std::string& FifoPath() const { return fifo_; }
  int APIPort() const { return cfg_.APIPort; }

  struct Slot;  // the attached reader's pipe, shared with that reader

 private:
  explicit Bridge(Config cfg);
  void setPlaying(bool playing, int64_t now);
  // Starts the program, reports that first start, then restarts it when it
  // ends until the bridge stops.
  void supervise(proc::Options opts, std::promise<errs::Status>& started);
  void pump();
  void events();
  // Waits until deadline on the bridge's clock; false when stopping.
  bool sleepUntil(int64_t deadlineNs);

  Config cfg_;
  timebase::TimeSource* time_;
  std::unique_ptr<timebase::RealTime> ownTime_;
  std::string fifo_;
  logging::Logger log_;

  // Requested by Close and by Run's token: ends the supervisor (which kills
  // the program) and the event task. stopFd_ wakes the supervisor's wait.
  std::stop_source stop_;
  int stopFd_ = -1;
  // Signalled by Close only: wakes the pump.
  int closeFd_ = -1;
  std::mutex stopCbMu_;  // guards onStop_; taken before mu_
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
  std::once_flag closeOnce_;

  std::mutex mu_;
  bool started_ = false;
  bool closed_ = false;
  int connFd_ = -1;  // the event socket while it may block, for Close
  TrackMetadata meta_;
  bool metaOK_ = false;
  double posMs_ = 0;
  int64_t posAt_ = 0;
  bool posPlay_ = false;
  bool posValid_ = false;

  std::shared_ptr<Slot> slot_;
  std::jthread supervisor_, pump_, events_;
};

}  // namespace velmora::spotify
