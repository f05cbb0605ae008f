// The playback side of a node: its sockets, output, clock follower, playout,
// stream client and control listener. On a player-only node it is the whole
// node; on a combined node the master's assembly runs it beside its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "cmd/velmora/deliver.h"
#include "cmd/velmora/shutdown.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/contracts/view.h"
#include "internal/discovery/discovery.h"
#include "internal/logging/logging.h"
#include "internal/sink/device/device.h"
#include "internal/sink/sink.h"
#include "internal/timebase/timebase.h"

namespace velmora::cmd {

struct playerParts;

struct playerHandle {
  shutdownStack stack;
  std::shared_ptr<playerParts> parts;  // the components the stack's steps close
  discovery::Discovery* disc = nullptr;
  contracts::Capabilities caps;
  std::string host;  // "0.0.0.0" when every interface
  std::string dataDir;
  std::string nodeName;
  std::string nodeID;
  int controlPort = 0;
  int streamPort = 0;
  sink::Playout* sink = nullptr;
  std::shared_ptr<sink::device::Sink> backend;
  clock::Follower* follower = nullptr;
  std::shared_ptr<disableState> disabled;
  std::string backendName;
  // Tells the cluster which backend plays now (the master sets it); the
  // outputs swapped in at run time report through it too.
  std::function<void(const std::string& kind)> reportBackend;
  // Settings requests turn playback off and on from the API's threads, one
  // at a time: each swap reads what the one before it left.
  std::mutex applyMu;
  std::string outputSpec;
  std::string outputDev;
};

struct playerOptions {
  bool partOfCombined = false;
  std::shared_ptr<disableState> disabled;  // none: made from the configuration
  int streamBase = 0;                      // 0: the configured stream port
  bool ignoreStreamPinning = false;
  std::string host;
  std::string outputSpec;
};

// Builds (and starts) the player. On failure whatever was built is unwound.
errs::Result<std::unique_ptr<playerHandle>> buildPlayer(std::stop_token token, config::Config& cfg,
                                                        timebase::TimeSource& time,
                                                        const logging::Logger& log,
                                                        const playerOptions& opts);

// Runs a player-only node until the token is cancelled, then shuts it down.
errs::Status serve(playerHandle& h, std::stop_token token, timebase::TimeSource& time,
                   const logging::Logger& log);

// Banner values: the items joined with ", "; log values: "[a b]".
std::string joinedList(const std::vector<std::string>& v);
std::string listText(const std::vector<std::string>& v);

// Waits until the token is cancelled.
void waitForCancel(std::stop_token token);

}  // namespace velmora::cmd
