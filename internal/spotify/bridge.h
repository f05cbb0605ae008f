// One Spotify Connect device: the outside Connect program run as a child
// process, the FIFO it writes decoded audio into, and its local control API
// (an event WebSocket and HTTP player commands).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/audio/spotify.h"
#include "internal/contracts/view.h"
#include "internal/errs/errs.h"
#include "internal/logging/logging.h"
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
  // stream with end-of-stream.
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

}  // namespace velmora::spotify
