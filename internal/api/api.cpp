/*
 * Builds the server's state. This is the logger tagged comp=api, taken from the configuration or
 * made fresh at Info on stderr, and a time source, either the caller's or an owned real clock.
 * Then come the route table from method and path to handler, the web application state and the
 * WebSocket hub. The hub is built and started last, once the logger and clock it is given exist.
 */
#include <utility>

#include "internal/api/server_impl.h"

namespace velmora::api {

Server::Impl::Impl(Config c)
    : cfg(std::move(c)),
      log((cfg.Log ? *cfg.Log : logging::Logger(logging::Level::Info, logging::StderrWriter()))
              .With({"comp", "api"})) {
  // A caller's time source must outlive the server. Without one, ownTime keeps a real clock alive
  // exactly as long as Impl.
  if (cfg.Time) {
    time = cfg.Time;
  } else {
    ownTime = std::make_unique<timebase::RealTime>();
    time = ownTime.get();
  }
  const struct {
    const char* method;
    const char* path;
    Handler h;
  } table[] = {
      {"GET", "/api/status", &Impl::handleStatus},
      {"PATCH", "/api/node", &Impl::handlePatchNode},
      {"GET", "/api/cluster", &Impl::handleCluster},
      {"GET", "/api/playback/statuses", &Impl::handlePlaybackStatuses},
      {"GET", "/api/media", &Impl::handleMedia},
      {"GET", "/api/cover", &Impl::handleCover},
      {"POST", "/api/follow", &Impl::handleFollow},
      {"POST", "/api/unfollow", &Impl::handleUnfollow},
      {"POST", "/api/node/forget", &Impl::handleForgetNode},
      {"POST", "/api/playback/assign", &Impl::handleAssignPlayback},
      {"POST", "/api/playback/patch", &Impl::handlePatchPlayback},
      {"POST", "/api/group/name", &Impl::handleGroupName},
      {"POST", "/api/stream/presets", &Impl::handleStreamPresetSet},
      {"POST", "/api/stream/presets/delete", &Impl::handleStreamPresetDelete},
      {"POST", "/api/play", &Impl::handlePlay},
      {"GET", "/api/queue", &Impl::handleQueueList},
      {"POST", "/api/queue", &Impl::handleEnqueue},
      {"POST", "/api/queue/remove", &Impl::handleQueueRemove},
      {"POST", "/api/queue/play", &Impl::handleQueuePlay},
      {"POST", "/api/seek", &Impl::handleSeek},
      {"POST", "/api/next", &Impl::handleNext},
      {"POST", "/api/stop", &Impl::handleStop},
      {"POST", "/api/pause", &Impl::handlePause},
      {"POST", "/api/resume", &Impl::handleResume},
      {"GET", "/api/group/settings", &Impl::handleGetSettings},
      {"POST", "/api/group/settings", &Impl::handleSetSettings},
      {"POST", "/api/tone", &Impl::handleTone},
      {"POST", "/api/calibrate/start", &Impl::handleCalibrateStart},
      {"POST", "/api/calibrate/stop", &Impl::handleCalibrateStop},
      {"GET", "/api/ws", &Impl::handleWS},
  };
  // Routes are keyed by method and path, while routePaths collects each path once whatever its
  // method; /api/queue, for example, has two routes but one path entry.
  for (const auto& r : table) {
    routes[{r.method, r.path}] = r.h;
    routePaths.insert(r.path);
  }
  initSPA();
  // The hub takes *time, so time must be set before this line.
  hub = std::make_unique<wsHub>(cfg.cluster, log, *time);
  hub->start();
}

}  // namespace velmora::api
