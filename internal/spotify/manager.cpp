#include "internal/spotify/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "internal/audio/spotify.h"

namespace velmora::spotify {

namespace {

constexpr const char* kScheme = "spotify:";

// Ports tried above the base before giving up on finding one free.
constexpr int kPortSpan = 200;

// Whether a TCP listener could bind 127.0.0.1:port now.
bool loopbackPortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: let the program try
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Manager::Manager(ManagerParams p)
    : bin_(std::move(p.Bin)),
      dataDir_(std::move(p.DataDir)),
      apiBase_(p.APIBase),
      portFree_(p.PortFree ? std::move(p.PortFree) : loopbackPortFree),
      engine_(*p.engine),
      cluster_(*p.cluster),
      baseLog_(p.Log),
      log_(p.Log.With({"comp", "spotify-mgr"})),
      newDevice_(std::move(p.NewDevice)),
      time_(p.Time),
      nodeName_(std::move(p.NodeName)) {}

Manager::~Manager() {
  Close();
}

void Manager::Start(std::stop_token stop,
                    const std::vector<contracts::SpotifyEndpoint>& endpoints) {
  std::lock_guard control(controlMu_);
  std::vector<retired> closing;
  toStart starting;
  {
    std::lock_guard lock(mu_);
    ctx_ = std::move(stop);
    started_ = true;
    if (!bridges_.contains("")) starting.push_back({"", {}});
    reconcilePresetsLocked(endpoints, closing, starting);
  }
  closeRetired(closing);
  startDevices(starting);
}

void Manager::Reconcile(const std::vector<contracts::SpotifyEndpoint>& endpoints) {
  std::lock_guard control(controlMu_);
  std::vector<retired> closing;
  toStart starting;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    reconcilePresetsLocked(endpoints, closing, starting);
  }
  closeRetired(closing);
  startDevices(starting);
}

void Manager::reconcilePresetsLocked(const std::vector<contracts::SpotifyEndpoint>& endpoints,
                                     std::vector<retired>& closing, toStart& starting) {
  std::map<std::string, contracts::SpotifyEndpoint> index;
  for (const auto& ep : endpoints) {
    if (!ep.ID.empty()) index[ep.ID] = ep;
  }
  std::vector<std::string> gone;
  for (const auto& [key, m] : bridges_) {
    if (!key.empty() && !index.contains(key)) gone.push_back(key);
  }
  for (const auto& key : gone)
    stopLocked(key, closing);
  for (const auto& [key, ep] : index) {
    auto it = bridges_.find(key);
    if (it == bridges_.end()) {
      starting.push_back({key, ep});
    } else if (it->second.ep.Name == ep.Name) {
      // New players take effect at the next play; the program keeps running.
      it->second.ep = ep;
    } else {
      stopLocked(key, closing);
      starting.push_back({key, ep});
    }
  }
}

int Manager::takePortLocked() {
  // Skips ports that something else on this host listens on: two nodes on
  // one machine would otherwise start their programs on the same port. When
  // none in the span is free, the first one not ours is taken all the same
  // (the program then reports why it cannot listen).
  int fallback = 0;
  for (int port = apiBase_; port < apiBase_ + kPortSpan; port++) {
    if (usedPorts_.contains(port)) continue;
    if (fallback == 0) fallback = port;
    if (!portFree_(port)) continue;
    usedPorts_.insert(port);
    return port;
  }
  usedPorts_.insert(fallback);
  return fallback;
}

void Manager::startDevice(const std::string& key, const contracts::SpotifyEndpoint& ep) {
  // The key names the device's state directory under dataDir/spotify.
  if (key == "." || key == ".." || key.find('/') != std::string::npos ||
      key.find('\0') != std::string::npos) {
    log_.Warn("spotify endpoint disabled",
              {{"endpoint", key}, {"err", "spotify: endpoint id is not a file name"}});
    return;
  }
  Config cfg;
  uint64_t incarnation = 0;
  std::stop_token stop;
  {
    std::lock_guard lock(mu_);
    cfg.APIPort = takePortLocked();
    cfg.DeviceName = "velmora " + nodeName_;
    incarnation = ++nextIncarnation_;
    stop = ctx_;
  }
  cfg.BinPath = bin_;
  if (!key.empty()) cfg.DeviceName += ": " + ep.Name;
  cfg.StateDir = key.empty() ? dataDir_ : dataDir_ + "/spotify/" + key;
  cfg.Log = baseLog_;
  cfg.OnPlay = [this, key, incarnation] { onPlay(key, incarnation); };
  cfg.OnStop = [this, key, incarnation] { onStop(key, incarnation); };
  cfg.OnMetadata = [this, key, incarnation] { onMetadata(key, incarnation); };
  cfg.Time = time_;
  const int port = cfg.APIPort;
  auto made = newDevice_(std::move(cfg));
  if (!made || !*made) {
    errs::Error err = made ? errs::Error("spotify: no device") : made.error();
    log_.Warn("spotify endpoint disabled", {{"endpoint", key}, {"err", err}});
    std::lock_guard lock(mu_);
    usedPorts_.erase(port);
    return;
  }
  std::shared_ptr<Device> bridge(std::move(*made));
  // The functions hold the device: a source opened from them keeps it alive
  // after the manager has closed and dropped it (the node closes the manager
  // before the engine that may still play the source).
  audio::RegisterSpotifyEndpoint(
      key, [bridge] { return bridge->Attach(); }, [bridge] { return bridge->Latest(); },
      [bridge] { return bridge->Position(); });
  // Recorded before it runs, so that an event arriving at once is not lost.
  {
    std::lock_guard lock(mu_);
    bridges_[key] = managed{ep, bridge, port, incarnation};
  }
  if (auto st = bridge->Run(stop); !st) {
    log_.Warn("spotify endpoint start failed", {{"endpoint", key}, {"err", st.error()}});
    std::vector<retired> closing;
    {
      std::lock_guard lock(mu_);
      stopLocked(key, closing);
    }
    closeRetired(closing);
  }
}

void Manager::startDevices(const toStart& devices) {
  for (const auto& [key, ep] : devices)
    startDevice(key, ep);
}

void Manager::stopLocked(const std::string& key, std::vector<retired>& closing) {
  auto it = bridges_.find(key);
  if (it == bridges_.end()) return;
  audio::UnregisterSpotifyEndpoint(key);
  if (hasActive_ && active_ == key) hasActive_ = false;
  closing.push_back({key, std::move(it->second.bridge), it->second.port});
  bridges_.erase(it);
}

void Manager::closeRetired(std::vector<retired>& devices) {
  if (devices.empty()) return;
  // A closing device's event task may be inside one of our callbacks
  // waiting for mu_: close without it.
  for (auto& d : devices)
    d.bridge->Close();
  std::lock_guard lock(mu_);
  for (const auto& d : devices)
    usedPorts_.erase(d.port);
  devices.clear();
}

void Manager::Rename(const std::string& name) {
  std::lock_guard control(controlMu_);
  std::vector<retired> closing;
  toStart starting;
  {
    std::lock_guard lock(mu_);
    nodeName_ = name;
    if (!started_) return;
    for (const auto& [key, m] : bridges_)
      starting.push_back({key, m.ep});
    for (const auto& [key, ep] : starting)
      stopLocked(key, closing);
  }
  // The old programs are gone before the new ones take the same ports.
  closeRetired(closing);
  startDevices(starting);
}

Manager::managed* Manager::currentLocked(const std::string& key, uint64_t incarnation) {
  auto it = bridges_.find(key);
  if (it == bridges_.end() || it->second.incarnation != incarnation) return nullptr;
  return &it->second;
}

void Manager::onPlay(const std::string& key, uint64_t incarnation) {
  std::lock_guard events(eventMu_);
  std::vector<id::ID> players;
  bool otherActive = false;
  {
    std::lock_guard lock(mu_);
    managed* m = currentLocked(key, incarnation);
    if (m == nullptr) return;
    players = m->ep.Players;
    otherActive = hasActive_ && active_ != key;
    active_ = key;
    hasActive_ = true;
  }
  const std::string uri = kScheme + key;
  if (!key.empty()) {
    if (otherActive) {
      if (auto st = engine_.Stop(); !st)
        log_.Debug("spotify group stop failed", {{"endpoint", key}, {"err", st.error()}});
    }
    setGroupMembers(players);
  }
  if (auto st = engine_.Play(uri); !st)
    log_.Warn("spotify play failed", {{"uri", uri}, {"err", st.error()}});
}

void Manager::onStop(const std::string& key, uint64_t incarnation) {
  std::lock_guard events(eventMu_);
  {
    std::lock_guard lock(mu_);
    if (currentLocked(key, incarnation) == nullptr || !hasActive_ || active_ != key) return;
    hasActive_ = false;
  }
  if (auto st = engine_.Stop(); !st)
    log_.Debug("spotify group stop failed", {{"endpoint", key}, {"err", st.error()}});
}

void Manager::onMetadata(const std::string& key, uint64_t incarnation) {
  std::lock_guard events(eventMu_);
  {
    std::lock_guard lock(mu_);
    if (currentLocked(key, incarnation) == nullptr || !hasActive_ || active_ != key) return;
  }
  engine_.RefreshPlayback();
}

void Manager::setGroupMembers(const std::vector<id::ID>& players) {
  const id::ID self = cluster_.Self();
  const cluster::Snapshot snap = cluster_.Snapshot();
  const std::set<id::ID> want(players.begin(), players.end());
  if (want.contains(self)) {
    if (auto st = engine_.Follow(self); !st)
      log_.Debug("spotify follow failed", {{"err", st.error()}});
  } else if (const cluster::NodeView* me = snap.Node(self);
             me != nullptr && me->Following == self) {
    if (auto st = engine_.Unfollow(); !st)
      log_.Debug("spotify unfollow failed", {{"err", st.error()}});
  }
  for (const id::ID& p : want) {
    if (p == self) continue;
    const cluster::NodeView* n = snap.Node(p);
    if (n != nullptr && n->PlaybackNode) cluster_.AssignPlaybackNode(p, self);
  }
  // Playback nodes this master holds that the endpoint does not list go free.
  for (const cluster::NodeView& n : snap.Nodes) {
    if (n.PlaybackNode && n.Following == self && !want.contains(n.ID))
      cluster_.AssignPlaybackNode(n.ID, id::ID{});
  }
}

void Manager::Deactivate(bool stopAll) {
  std::shared_ptr<Device> bridge;
  {
    std::lock_guard lock(mu_);
    if (!hasActive_) return;
    // Cleared first: the program's own "paused" or "stopped" event that
    // follows must not stop the group again.
    hasActive_ = false;
    auto it = bridges_.find(active_);
    if (it == bridges_.end()) return;
    bridge = it->second.bridge;
  }
  const char* action = stopAll ? "stop" : "pause";
  if (auto st = bridge->PlayerCommand(action); !st)
    log_.Debug("spotify deactivate failed", {{"action", action}, {"err", st.error()}});
}

void Manager::Close() {
  std::lock_guard control(controlMu_);
  std::vector<retired> closing;
  {
    std::lock_guard lock(mu_);
    std::vector<std::string> keys;
    for (const auto& [key, m] : bridges_)
      keys.push_back(key);
    for (const auto& key : keys)
      stopLocked(key, closing);
    hasActive_ = false;
    started_ = false;
  }
  closeRetired(closing);
}

void LogConnectUnavailable(const logging::Logger& log) {
  log.Info("spotify connect disabled",
           {{"comp", "spotify-mgr"},
            {"reason", "no go-librespot or librespot in the working directory or on PATH"}});
}

}  // namespace velmora::spotify
