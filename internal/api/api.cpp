#include <utility>

#include "internal/api/server_impl.h"

namespace velmora::api {

Server::Impl::Impl(Config c)
    : cfg(std::move(c)),
      log((cfg.Log ? *cfg.Log : logging::Logger(logging::Level::Info, logging::StderrWriter()))
              .With({"comp", "api"})) {
  if (cfg.Time) {
    time = cfg.Time;
  } else {
    ownTime = std::make_unique<timebase::RealTime>();
    time = ownTime.get();
  }
  const std::pair<const char*, const char*> notYet[] = {
      // Settings of this node and of player-only nodes: answered once those
      // endpoints exist.
      {"PATCH", "/api/node"},
      {"POST", "/api/node/forget"},
      {"POST", "/api/playback/assign"},
      {"POST", "/api/playback/patch"},
  };
  const struct {
    const char* method;
    const char* path;
    Handler h;
  } table[] = {
      {"GET", "/api/status", &Impl::handleStatus},
      {"GET", "/api/cluster", &Impl::handleCluster},
      {"GET", "/api/playback/statuses", &Impl::handlePlaybackStatuses},
      {"GET", "/api/media", &Impl::handleMedia},
      {"GET", "/api/cover", &Impl::handleCover},
      {"POST", "/api/follow", &Impl::handleFollow},
      {"POST", "/api/unfollow", &Impl::handleUnfollow},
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
  for (const auto& r : table) {
    routes[{r.method, r.path}] = r.h;
    routePaths.insert(r.path);
  }
  for (const auto& [m, p] : notYet) {
    routes[{m, p}] = &Impl::handleNotYet;
    routePaths.insert(p);
  }
  initSPA();
  hub = std::make_unique<wsHub>(cfg.cluster, log, *time);
  hub->start();
}

}  // namespace velmora::api
