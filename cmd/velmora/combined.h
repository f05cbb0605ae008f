// Every node with the master role: the master's sockets, the cluster, the
// clock and source servers, the group engine with its adapters, the media
// library, the HTTP API and the playback driver, beside the local player of
// a combined node.
#pragma once

#include <map>
#include <stop_token>
#include <vector>

#include "cmd/velmora/player.h"
#include "internal/api/api.h"
#include "internal/config/config.h"
#include "internal/playback/driver.h"
#include "internal/sink/device/registry.h"
#include "internal/source/server.h"
#include "internal/timebase/timebase.h"

namespace velmora::cmd {

// Runs a master-only node (player null) or a combined node until the token
// is cancelled or the HTTP server fails; then shuts it down, the local
// player last.
errs::Status runCombined(std::stop_token token, config::Config& cfg, timebase::TimeSource& time,
                         const logging::Logger& log, playerHandle* player, const std::string& host,
                         const std::string& outputSpec);

// Reports older than this do not count for the room delays.
inline constexpr int64_t kRoomDelayMaxAgeNs = 3 * timebase::kSecond;

// The players' last status reports as GET /api/playback/statuses lists them.
std::vector<api::PlaybackStat> playbackStatuses(
    const std::map<id::ID, source::PlaybackStatus>& statuses, int64_t nowNs);
// The delay set-points of the players that reported recently.
std::map<id::ID, playback::RoomDelay> roomDelays(
    const std::map<id::ID, source::PlaybackStatus>& statuses, int64_t nowNs);

// Applies a new output device to the local playout at once.
void applyOutputDevice(playerHandle& h, const std::string& device, const logging::Logger& log);
// Applies a new disabled list: publishes it, and swaps the local playout to
// the null backend when "playback" became disabled, back to the configured
// output when it became enabled again.
void applyDisabled(playerHandle& h, const sink::device::Registry& reg,
                   const std::vector<std::string>& list, const logging::Logger& log);

}  // namespace velmora::cmd
