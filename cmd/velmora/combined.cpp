/*
 * Runs a master node, with or without a local player. It binds the master's ports and builds each
 * component into masterParts in dependency order. It then starts them, pushing a close step onto a
 * shutdown stack right after each bind or start. After printing the banner it waits until either
 * the API server's task reports a result or the caller's token is cancelled; both paths unwind the
 * master's stack and then the player's under one deadline.
 */
#include "cmd/velmora/combined.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/velmora/adapters.h"
#include "cmd/velmora/banner.h"
#include "cmd/velmora/clusterkey.h"
#include "cmd/velmora/ports.h"
#include "cmd/velmora/run.h"
#include "internal/api/media.h"
#include "internal/api/webfs.h"
#include "internal/audio/devices.h"
#include "internal/audio/opus.h"
#include "internal/audio/spotify.h"
#include "internal/clock/clock.h"
#include "internal/cluster/cluster.h"
#include "internal/discovery/discovery.h"
#include "internal/group/engine.h"
#include "internal/mediaindex/index.h"
#include "internal/netx/netx.h"
#include "internal/playback/player.h"
#include "internal/playback/remote.h"
#include "internal/spotify/bridge.h"
#include "internal/spotify/manager.h"
#include "internal/stream/mux.h"

namespace velmora::cmd {

namespace {

// One deadline covers the whole unwind, shared by the master's stack and the player's, so the
// player gets whatever time the master leaves.
constexpr int64_t kShutdownNs = 5 * timebase::kSecond;

// What a master node runs, in the order it is built; the shutdown stack
// closes it, and the destructors run afterwards in the reverse order.
struct masterParts {
  netx::Socket streamTCP;
  netx::Socket sourceTCP, sourceUDP;
  netx::Socket httpListener;
  std::unique_ptr<stream::Mux> mux;
  std::unique_ptr<discovery::Discovery> disc;
  std::unique_ptr<cluster::Cluster> cluster;
  std::unique_ptr<clusterAdapter> store;
  std::unique_ptr<clock::Server> clockServer;
  std::unique_ptr<source::Server> source;
  std::unique_ptr<sourceAdapter> sourceIface;
  // Shared with the local player when there is one, so disable changes applied for the player are
  // what the factories see.
  std::shared_ptr<disableState> disabled;
  std::unique_ptr<opusFactory> opus;
  std::unique_ptr<mediaFactory> media;
  std::unique_ptr<group::Engine> engine;
  std::unique_ptr<groupAdapter> group;
  // Spotify Connect: only when the Connect program is installed.
  std::unique_ptr<spotifyEngine> spotifyEng;
  std::unique_ptr<spotify::Manager> spotifyMgr;
  std::unique_ptr<spotifyControl> spotifyCtl;
  std::unique_ptr<mediaindex::Index> index;
  // Starts as a filesystem lister and is replaced by indexMedia only when the media index opens.
  std::unique_ptr<api::Media> library;
  std::unique_ptr<playoutControl> sinkControl;
  std::unique_ptr<api::NodeConfig> nodeCfg;
  std::unique_ptr<api::Server> api;
  std::unique_ptr<playback::SocketWriter> writer;
  std::unique_ptr<playback::Driver> driver;
  // Ends the engine's loop and the member statistics with the node.
  std::stop_source tasksStop;
  // Declared after the components they use, so on destruction each jthread is joined before those
  // components are destroyed.
  std::jthread engineTask, statsTask, apiTask;
  // Retries the gossip seeds that could not be joined at start.
  std::jthread seedTask;
};

// The HTTP server's result, handed from its task to the main thread.
class resultSlot {
 public:
  void put(errs::Status st) {
    {
      std::lock_guard l(mu_);
      // Only the first result is kept. Later puts neither overwrite it nor notify.
      if (result_) return;
      result_ = std::move(st);
    }
    cv_.notify_all();
  }
  // The result, or none when the token was cancelled first.
  std::optional<errs::Status> wait(std::stop_token token) {
    std::unique_lock l(mu_);
    // condition_variable_any can wait on a stop_token, so the wait returns early with no result
    // once the token is cancelled.
    cv_.wait(l, token, [&] { return result_.has_value(); });
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<errs::Status> result_;
};

errs::Result<netx::Socket> dupSocket(const netx::Socket& s, std::string_view what) {
  // Makes a second descriptor for the same listening socket. The API config takes one by move, and
  // p.httpListener keeps the other for its own close step.
  const int fd = ::dup(s.Fd());
  if (fd < 0) return errs::Fail(errs::Sys("dup", what, errno));
  return netx::Socket(fd);
}

// Logs the local player's progress once a second while it plays.
void memberStatsLoop(std::stop_token stop, sink::Playout& playout, clock::Follower& follower,
                     timebase::TimeSource& time, const logging::Logger& base) {
  const logging::Logger log = base.With({"comp", "sink"});
  uint64_t played = 0, silence = 0;
  // Deadlines advance by exactly one second from the first one rather than from the wake time, so
  // ticks do not drift. The loop ends when SleepUntil returns false.
  for (int64_t next = time.Now() + timebase::kSecond; time.SleepUntil(next, stop);
       next += timebase::kSecond) {
    const auto s = playout.Stats();
    // Nothing is logged while both counters stand still, so an idle player stays quiet.
    if (s.Played == played && s.Silence == silence) continue;
    played = s.Played;
    silence = s.Silence;
    const auto c = follower.Stats();
    log.Info("playing", {{"side", "member"},
                         {"played", s.Played},
                         {"silence", s.Silence},
                         {"lateDrop", s.LateDrop},
                         {"buffered", s.Buffered},
                         {"ratePPM", s.RatePPM},
                         {"synced", s.Synced},
                         {"offsetNs", c.OffsetNs},
                         {"rttNs", c.RTTNs}});
  }
}

// Retries the gossip seeds until one of them answers.
void retrySeeds(std::stop_token stop, cluster::Cluster& c, const std::vector<std::string>& seeds,
                timebase::TimeSource& time, const logging::Logger& log, const std::string& shown) {
  int64_t wait = 2 * timebase::kSecond;
  while (time.SleepUntil(time.Now() + wait, stop)) {
    if (c.Join(seeds)) {
      log.Info("gossip seed joined", {{"seeds", shown}});
      return;
    }
    log.Debug("gossip seed join retry failed", {{"seeds", shown}});
    // The waits double from 2 s up to a 60 s cap, giving 2, 4, 8, 16, 32, 60, 60, ... seconds
    // between attempts.
    wait = std::min(wait * 2, 60 * timebase::kSecond);
  }
}

}  // namespace

std::vector<api::PlaybackStat> playbackStatuses(
    const std::map<id::ID, source::PlaybackStatus>& statuses, int64_t nowNs) {
  std::vector<api::PlaybackStat> out;
  for (const auto& [node, ps] : statuses) {
    const auto& r = ps.Status;
    api::PlaybackStat s;
    s.NodeID = node;
    s.Synced = r.Synced;
    s.Playing = r.Playing;
    s.OffsetNs = r.OffsetNs;
    s.RttNs = r.RTTNs;
    // The status carries the rate in thousandths of a ppm, so 1500 becomes 1.5.
    s.RatePPM = static_cast<double>(r.RatePPMx1000) / 1000.0;
    s.PhaseErrNs = r.PhaseErrNs;
    s.DeviceDelayNs = r.DeviceDelayNs;
    s.Buffered = r.Buffered;
    s.Played = r.Played;
    s.Silence = r.Silence;
    s.Late = r.Late;
    s.Calibrated = r.Calibrated;
    s.SamplesInjected = r.SamplesInjected;
    s.SamplesDropped = r.SamplesDropped;
    // Truncated to whole milliseconds: a status last seen 2.5 s ago gives 2500.
    s.AgeMs = (nowNs - ps.LastSeen) / timebase::kMillisecond;
    out.push_back(s);
  }
  return out;
}

std::map<id::ID, playback::RoomDelay> roomDelays(
    const std::map<id::ID, source::PlaybackStatus>& statuses, int64_t nowNs) {
  std::map<id::ID, playback::RoomDelay> out;
  for (const auto& [node, ps] : statuses) {
    // Stale nodes are left out entirely rather than reported with old values.
    if (nowNs - ps.LastSeen > kRoomDelayMaxAgeNs) continue;
    // The delay is the device delay less the phase error: 40 ms with a +2 ms phase error gives 38
    // ms.
    out[node] = playback::RoomDelay{ps.Status.DeviceDelayNs - ps.Status.PhaseErrNs,
                                    ps.Status.Calibrated, ps.Status.Playing};
  }
  return out;
}

void applyOutputDevice(playerHandle& h, const std::string& device, const logging::Logger& log) {
  // A false return means the backend does not take a device choice. The value the caller stored
  // stays either way.
  if (h.sink->PreferOutputDevice(device)) {
    log.Info("output device override", {{"device", device}});
  } else {
    log.Info("output device changed; backend ignores device, persist+replicate only",
             {{"backend", h.backendName}});
  }
}

void applyDisabled(playerHandle& h, const sink::device::Registry& reg,
                   const std::vector<std::string>& list, const logging::Logger& log) {
  // The lock is held across the whole switch, so two concurrent changes cannot interleave their
  // backend swaps.
  std::lock_guard lock(h.applyMu);
  const bool before = h.disabled->has("playback");
  h.disabled->set(list);
  const bool now = h.disabled->has("playback");
  // Only a change in whether "playback" is disabled swaps backends. Other entries in the list are
  // just stored.
  if (before == now) return;
  if (now) {
    // Disabling replaces the output with the null backend, opened with the player's output device.
    // If that open fails, the current backend stays.
    auto null = reg.OpenDevice("null", h.outputDev, log);
    if (!null) {
      log.Warn("playback disable: null backend open failed", {{"err", null.error()}});
      return;
    }
    h.sink->SwapBackend(null->sink);
    h.backend = null->sink;
    if (h.reportBackend) h.reportBackend("null");
    log.Info("playback disabled; sink swapped to null backend");
    return;
  }
  // Re-enabling reopens the configured output spec. If that fails, the null backend stays in
  // place.
  auto out = reg.OpenResilient(h.outputSpec, h.outputDev, log);
  if (!out) {
    log.Warn("playback re-enable: backend reopen failed; keeping null", {{"err", out.error()}});
    return;
  }
  // The callback is in place before the playout gets the output: it opens
  // the device as soon as audio is pending, and that first report would be
  // lost.
  if (h.reportBackend) {
    h.reportBackend(out->name);
    if (auto rep = sink::device::Query<sink::device::ActiveReporter>(out->sink))
      rep->OnActive(h.reportBackend);
  }
  h.sink->SwapBackend(out->sink);
  h.backend = out->sink;
  log.Info("playback re-enabled; sink swapped back", {{"backend", out->name}});
}

errs::Status runCombined(std::stop_token token, config::Config& cfg, timebase::TimeSource& time,
                         const logging::Logger& base, playerHandle* player, const std::string& host,
                         const std::string& outputSpec) {
  const logging::Logger log = base.With({"comp", "main"});
  const std::string shownHost = host.empty() ? "0.0.0.0" : host;
  shutdownStack stack;
  masterParts p;
  // The node's own tasks are stopped first, then both stacks unwind under one deadline. The first
  // error wins: the one passed in, else the master's unwind error, else the player's.
  auto unwindAll = [&](std::optional<errs::Error> result) -> errs::Status {
    p.tasksStop.request_stop();
    timebase::Deadline d(time, kShutdownNs);
    auto own = stack.unwind(d.Token(), log);
    errs::Status local;
    if (player != nullptr) local = player->stack.unwind(d.Token(), log);
    if (!result && !own) result = own.error();
    if (!result && !local) result = local.error();
    if (result) return errs::Fail(*result);
    return {};
  };
  // Every early return goes through here, so whatever has been pushed onto the stack so far is
  // closed.
  auto fail = [&](errs::Error e) { return unwindAll(std::move(e)); };

  // The master's ports.
  const auto& pinned = cfg.ExplicitPorts;
  // bindService gets the pinned flag and a closure that binds a given port number. The close step
  // is pushed right after each successful bind, so a later failure closes it.
  auto streamB = bindService("stream", cfg.StreamPort, pinned.Stream,
                             [&](int n) { return netx::BindTCPUDP(host, cfg.StreamPort, n); });
  if (!streamB) return fail(streamB.error());
  const int streamPort = streamB->port;
  p.streamTCP = std::move(streamB->tcp);
  stack.push("stream listeners", closing(p.streamTCP));
  auto sourceB = bindService("source", cfg.SourcePort, pinned.Source,
                             [&](int n) { return netx::BindTCPUDP(host, cfg.SourcePort, n); });
  if (!sourceB) return fail(sourceB.error());
  const int sourcePort = sourceB->port;
  p.sourceTCP = std::move(sourceB->tcp);
  p.sourceUDP = std::move(sourceB->udp);
  stack.push("source sockets", closing(p.sourceTCP, p.sourceUDP));
  auto httpB = bindService("http", cfg.HTTPPort, pinned.HTTP,
                           [&](int n) { return netx::BindTCP(host, cfg.HTTPPort, n); });
  if (!httpB) return fail(httpB.error());
  const int httpPort = httpB->port;
  p.httpListener = std::move(httpB->tcp);
  stack.push("http listener", closing(p.httpListener));
  // The gossip port is only probed. No socket of it is kept here; its number goes into the
  // discovery and cluster configs.
  auto gossipB = bindService("gossip", cfg.GossipPort, pinned.Gossip,
                             [&](int n) { return probeGossipPort(host, cfg.GossipPort, n); });
  if (!gossipB) return fail(gossipB.error());
  const int gossipPort = gossipB->port;
  // A master without a player advertises control port 0.
  const int controlPort = player != nullptr ? player->controlPort : 0;

  struct bound {
    const char* service;
    const char* proto;
    int port;
  };
  for (const bound& b : {bound{"http", "tcp", httpPort}, bound{"stream", "tcp", streamPort},
                         bound{"stream", "udp", streamPort}, bound{"source", "tcp", sourcePort},
                         bound{"source", "udp", sourcePort}}) {
    log.Info("port bound",
             {{"service", b.service}, {"proto", b.proto}, {"host", shownHost}, {"port", b.port}});
  }
  // Gossip gets its own log line because it also carries the probe's released flag.
  log.Info("port bound", {{"service", "gossip"},
                          {"proto", "tcp+udp"},
                          {"host", shownHost},
                          {"port", gossipPort},
                          {"probeReleased", gossipB->released}});

  std::vector<std::string> addrs;
  // An explicit host that yields a CIDR is the only address advertised. Otherwise every
  // interface's CIDR is advertised.
  if (auto cidr = hostCIDR(host); !cidr.empty()) {
    addrs = {cidr};
  } else {
    addrs = netx::InterfaceCIDRs();
  }

  contracts::Capabilities caps = capabilities(outputSpec);
  if (player == nullptr) {
    // Without a local player the node never claims playback, whatever the output spec says.
    caps.Playback = false;
    log.Info("role=master: no local player (playback:false, control port 0)");
  }

  std::vector<contracts::OutputDevice> outputs;
  std::vector<std::string> outputIDs;
  for (const auto& d : sink::device::Default().ListOutputDevices()) {
    outputs.push_back({d.ID, d.Desc});
    outputIDs.push_back(d.ID);
  }
  log.Info("output devices", {{"devices", listText(outputIDs)}});
  const auto inputs = audio::ListInputDevices();
  log.Info("input devices", {{"count", inputs.size()}});

  // The key is resolved before any component is built, so a malformed key fails with only the
  // bound sockets to close.
  auto key = resolveClusterKey(cfg.ClusterKey);
  if (!key) return fail(key.error());

  // The stream UDP socket moves into the mux here. Only the stream TCP socket has a close step of
  // its own.
  p.mux = std::make_unique<stream::Mux>(std::move(streamB->udp), time, base);

  if (cfg.NoMDNS) {
    log.Info("mDNS discovery disabled (--no-mdns); gossip relies on --join seeds");
  } else {
    discovery::Config dc;
    dc.ID = cfg.NodeID;
    // The host is advertised only when it is a concrete address with a CIDR.
    if (!hostCIDR(host).empty()) dc.HostIP = host;
    dc.Master = true;
    dc.Playback = player != nullptr;
    dc.Name = cfg.NodeName();
    dc.Version = std::string(kVersion);
    dc.GossipPort = gossipPort;
    dc.HTTPPort = httpPort;
    dc.StreamPort = streamPort;
    dc.SourcePort = sourcePort;
    dc.ControlPort = controlPort;
    dc.Log = base;
    dc.Time = &time;
    p.disc = std::make_unique<discovery::Discovery>(std::move(dc));
  }

  cluster::Config cc;
  cc.Self = cfg.NodeID;
  cc.Name = cfg.NodeName();
  cc.AppVersion = std::string(kVersion);
  cc.Volume = cfg.Volume();
  cc.OutputDelayMs = cfg.OutputDelayMs();
  cc.OutputDevice = cfg.OutputDevice();
  cc.Channel = cfg.Channel();
  cc.Disabled = cfg.Disabled();
  cc.SpotifyEndpoints = cfg.SpotifyEndpoints();
  cc.Following = cfg.Following();
  cc.OutputDevices = outputs;
  cc.InputDevices = inputs;
  cc.Caps = caps;
  cc.Addrs = addrs;
  cc.HTTPPort = httpPort;
  cc.StreamPort = streamPort;
  cc.SourcePort = sourcePort;
  cc.GossipPort = gossipPort;
  cc.ControlPort = controlPort;
  cc.BindAddr = host;
  // Discovered peers are offered to the cluster only when mDNS discovery runs.
  if (p.disc) cc.Peers = &p.disc->Peers();
  cc.Log = base;
  cc.StatePath = cfg.DataDir + "/cluster.json";
  cc.Time = &time;
  if (!key->empty()) {
    // The lambda captures its own copy of the key, so it no longer depends on this function's
    // local.
    cc.TuneGossip = [k = *key](gossip::Config& gc) { gc.SecretKey = k; };
  }
  auto cl = cluster::Cluster::New(std::move(cc));
  if (!cl) return fail(errs::Wrap(cl.error(), "cluster"));
  p.cluster = std::move(*cl);
  p.store = std::make_unique<clusterAdapter>(*p.cluster);

  p.clockServer = std::make_unique<clock::Server>(*p.mux, time, base);
  p.clockServer->Start();

  if (player != nullptr) {
    cluster::Cluster* c = p.cluster.get();
    // From here on, backend changes on the player, including applyDisabled's swaps, are reported
    // to the cluster. The current backend is reported at once.
    player->reportBackend = [c](const std::string& kind) { c->SetOutputBackend(kind); };
    p.cluster->SetOutputBackend(player->backendName);
    // A backend that can report becoming active gets the same callback.
    if (auto rep = sink::device::Query<sink::device::ActiveReporter>(player->backend))
      rep->OnActive(player->reportBackend);
  }

  cluster::Cluster* clusterPtr = p.cluster.get();
  // The source server gets raw descriptors. The sockets themselves stay in masterParts and are
  // closed by the "source sockets" step.
  p.source = std::make_unique<source::Server>(
      cfg.NodeID, p.sourceUDP.Fd(), p.sourceTCP.Fd(), time, base,
      [clusterPtr](const id::ID& node) { clusterPtr->TouchPlaybackNode(node); });
  p.sourceIface = std::make_unique<sourceAdapter>(*p.source);

  // The player's disable state is reused when there is one. A master-only node builds its own from
  // the configured list.
  p.disabled = player != nullptr ? player->disabled : nullptr;
  if (!p.disabled) {
    p.disabled = std::make_shared<disableState>();
    p.disabled->set(cfg.Disabled());
  }

  if (audio::OpusAvailable()) {
    // Without libopus no factory is made, and the engine gets a null Opus factory.
    p.opus = std::make_unique<opusFactory>(base, p.disabled.get());
  } else {
    log.Debug("opus unavailable (libopus not loadable)");
  }
  p.media = std::make_unique<mediaFactory>(
      cfg.MediaDir, p.disabled.get(),
      [clusterPtr](const id::ID& preset) -> std::optional<resolvedStream> {
        auto rec = clusterPtr->StreamPreset(preset);
        if (!rec) return std::nullopt;
        return resolvedStream{rec->URL, rec->Auth};
      });

  group::Params gp;
  gp.Cluster = p.store.get();
  gp.Media = p.media.get();
  gp.Opus = p.opus.get();
  gp.Source = p.sourceIface.get();
  gp.Caps = caps;
  gp.Log = base;
  // A failure to persist is only logged.
  gp.PersistFollowing = [&cfg, log](const id::ID& target) {
    if (auto st = cfg.SetFollowing(target); !st) {
      log.Warn("persist following failed", {{"target", target}, {"err", st.error()}});
    }
  };
  gp.Time = &time;
  p.engine = std::make_unique<group::Engine>(std::move(gp));
  p.group = std::make_unique<groupAdapter>(*p.engine, *p.cluster);

  // Connect support is built only when the program is found. Otherwise ac.spotify later stays
  // null.
  if (const std::string bin = audio::findSpotifyBinary(); !bin.empty()) {
    p.spotifyEng = std::make_unique<spotifyEngine>(*p.engine);
    spotify::ManagerParams mp;
    mp.Bin = bin;
    mp.DataDir = cfg.DataDir;
    mp.NodeName = cfg.NodeName();
    mp.engine = p.spotifyEng.get();
    mp.cluster = p.store.get();
    mp.Log = base;
    mp.NewDevice = spotify::New;
    mp.Time = &time;
    p.spotifyMgr = std::make_unique<spotify::Manager>(std::move(mp));
    p.spotifyCtl = std::make_unique<spotifyControl>(*p.spotifyMgr);
  } else {
    spotify::LogConnectUnavailable(base);
  }

  p.library = std::make_unique<api::fsLister>(cfg.MediaDir);
  if (cfg.MediaIndex) {
    auto ix = mediaindex::Index::Open(cfg.MediaDir, cfg.DataDir + "/media.db",
                                      cfg.MediaIndexInterval.count(), base, time);
    if (!ix) {
      log.Warn("media index unavailable; using filesystem walk", {{"err", ix.error()}});
    } else {
      p.index = std::move(*ix);
      p.index->Start();
      // The close step is pushed right after Start, so the index is closed even if a later step
      // fails.
      stack.push("media-index", [&p](std::stop_token) {
        p.index->Close();
        return errs::Status{};
      });
      p.library = std::make_unique<indexMedia>(*p.index);
    }
  }

  auto apiListener = dupSocket(p.httpListener, "http listener");
  if (!apiListener) return fail(apiListener.error());
  api::Config ac;
  ac.cluster = p.store.get();
  ac.group = p.group.get();
  ac.media = p.library.get();
  source::Server* src = p.source.get();
  group::Engine* engine = p.engine.get();
  clock::Follower* follower = player != nullptr ? player->follower : nullptr;
  sink::Playout* playout = player != nullptr ? player->sink : nullptr;
  // Each part is read only when present, so a master-only node reports source stats alone.
  ac.Stats = [engine, follower, playout] {
    api::StatusStats s;
    if (playout != nullptr) s.Sink = playout->Stats();
    if (follower != nullptr) {
      const auto c = playback::FollowerClockStats(*follower)();
      s.Clock.Synced = c.Synced;
      s.Clock.OffsetNs = c.OffsetNs;
    }
    s.Source = engine->SourceStats();
    return s;
  };
  ac.PlaybackStatuses = [src, &time] { return playbackStatuses(src->Statuses(), time.Now()); };
  p.nodeCfg = std::make_unique<api::NodeConfigOf<config::Config>>(cfg);
  ac.nodeCfg = p.nodeCfg.get();
  ac.spotify = p.spotifyCtl.get();
  // Without a local playout, the sink accessor and the apply callbacks are left unset.
  if (playout != nullptr) {
    p.sinkControl = std::make_unique<playoutControl>(*playout);
    api::SinkControl* sc = p.sinkControl.get();
    ac.Sink = [sc] { return sc; };
    // The settings endpoints store and replicate first, then apply here.
    ac.ApplyOutputDevice = [player, log](const std::string& device) {
      applyOutputDevice(*player, device, log);
    };
    ac.ApplyDisabled = [player, log](const std::vector<std::string>& list) {
      applyDisabled(*player, sink::device::Default(), list, log);
    };
  }
  ac.Ports = {httpPort, streamPort, sourcePort, gossipPort};
  ac.Listener = std::move(*apiListener);
  ac.DistFS = &api::EmbeddedWeb();
  ac.Log = base;
  ac.Time = &time;
  p.api = std::make_unique<api::Server>(std::move(ac));

  // Start, in the order the components depend on each other.
  p.mux->Run();
  // Each close step is pushed only after its start, so the unwind never closes a component that
  // was not started.
  stack.push("mux", [&p](std::stop_token) { return p.mux->Close(); });
  if (auto st = p.cluster->Start(); !st) return fail(errs::Wrap(st.error(), "cluster start"));
  // The retry thread uses the cluster, so it is stopped and joined before the cluster closes.
  stack.push("cluster", [&p](std::stop_token) {
    if (p.seedTask.joinable()) {
      p.seedTask.request_stop();
      p.seedTask.join();
    }
    return p.cluster->Close();
  });
  if (!cfg.Join.empty()) {
    if (auto st = p.cluster->Join(cfg.Join); !st) {
      // The seeds are comma-joined only for the log lines.
      std::string seeds;
      for (const auto& s : cfg.Join)
        seeds += (seeds.empty() ? "" : ",") + s;
      log.Warn("gossip seed join failed (non-fatal)", {{"seeds", seeds}, {"err", st.error()}});
      // Nodes of a house start in any order: a seed that is not up yet is
      // tried again, less often as time goes by, until one answers.
      p.seedTask = std::jthread([&p, &cfg, &time, log, seeds](std::stop_token stop) {
        retrySeeds(stop, *p.cluster, cfg.Join, time, log, seeds);
      });
    }
  }
  p.source->Run();
  stack.push("source server", [&p](std::stop_token) { return p.source->Close(); });
  // A combined node that follows nobody would play nothing of its own: a
  // group's members are the nodes that follow its master. On its first
  // start (or after an unfollow) it follows itself, so that what it plays
  // is heard on its own output at once.
  if (player != nullptr && cfg.Following().IsZero()) {
    if (auto st = p.engine->Follow(cfg.NodeID); st) {
      log.Info("following self: the local player plays this node's group");
    } else {
      log.Warn("follow self failed", {{"err", st.error()}});
    }
  }
  const std::stop_token tasks = p.tasksStop.get_token();
  // The engine loop runs on the node's own stop source, not the caller's token, so it keeps
  // running until unwindAll stops the tasks.
  p.engineTask = std::jthread([&p, tasks] { p.engine->Run(tasks); });
  stack.push("engine", [&p](std::stop_token) {
    p.engine->Close();
    if (p.engineTask.joinable()) p.engineTask.join();
    return errs::Status{};
  });
  if (p.spotifyMgr) {
    // The Connect manager and the playback driver run on the caller's token rather than on the
    // node's tasks stop source.
    p.spotifyMgr->Start(token, cfg.SpotifyEndpoints());
    stack.push("spotify", [&p](std::stop_token) {
      p.spotifyMgr->Close();
      return errs::Status{};
    });
  }
  // The driver writes through the source server's UDP socket descriptor.
  p.writer = std::make_unique<playback::SocketWriter>(p.sourceUDP.Fd());
  // Room delays are recomputed from the source server's latest statuses on each call.
  p.driver = std::make_unique<playback::Driver>(*p.store, *p.writer, time, base, 0, [src, &time] {
    return roomDelays(src->Statuses(), time.Now());
  });
  p.driver->Run(token);
  stack.push("playback driver", [&p](std::stop_token) { return p.driver->Close(); });
  if (player != nullptr) {
    // Member statistics are logged only when this node plays. The thread ends with the node's
    // tasks stop source.
    p.statsTask = std::jthread([playout, follower, &time, base, tasks] {
      memberStatsLoop(tasks, *playout, *follower, time, base);
    });
  }
  if (p.disc) {
    p.disc->Run();
    stack.push("discovery", [&p](std::stop_token) {
      p.disc->Close();
      return errs::Status{};
    });
  }
  resultSlot served;
  // Whatever Start returns is handed to the main thread through the slot.
  p.apiTask = std::jthread([&p, &served] { served.put(p.api->Start()); });
  stack.push("api", [&p](std::stop_token t) {
    // The stack's deadline token bounds the shutdown. The task is joined afterwards, so the slot
    // is written no more.
    auto st = p.api->Shutdown(t);
    if (p.apiTask.joinable()) p.apiTask.join();
    return st;
  });

  const std::string roles = cfg.Role.String();
  std::vector<std::pair<std::string, std::string>> rows{
      {"node", cfg.NodeName() + "  (" + cfg.NodeID.String() + ")"},
      {"roles", roles},
      {"bind", shownHost},
      {"ports", "http=" + std::to_string(httpPort) + "  stream=" + std::to_string(streamPort) +
                    "  source=" + std::to_string(sourcePort) +
                    "  gossip=" + std::to_string(gossipPort) + "  (tcp+udp; bind-or-increment)"}};
  if (player != nullptr) {
    rows.push_back({"player", "stream=" + std::to_string(player->streamPort) +
                                  "  control=" + std::to_string(player->controlPort)});
  }
  // A master-only node shows a dash in place of a backend.
  const std::string output = player != nullptr ? player->backendName : "\u2014  (no local player)";
  rows.push_back({"paths", "data=" + cfg.DataDir + "  media=" + cfg.MediaDir});
  rows.push_back({"output", output});
  rows.push_back({"codecs", joinedList(caps.Codecs)});
  rows.push_back({"sources", joinedList(caps.Sources)});
  rows.push_back({"backends", joinedList(caps.Backends)});
  rows.push_back({"spotify", spotifyBannerValue(cfg.NodeName())});
  printBanner(logging::StderrWriter(), bannerTitle(kVersion), rows);
  log.Info("ready", {{"version", kVersion},
                     {"id", cfg.NodeID},
                     {"name", cfg.NodeName()},
                     {"http", httpPort},
                     {"stream", streamPort},
                     {"source", sourcePort},
                     {"gossip", gossipPort},
                     {"control", controlPort},
                     {"output", output},
                     {"media", cfg.MediaDir},
                     {"playback", caps.Playback}});

  std::optional<errs::Error> result;
  // A server that stops on its own ends the node: an error becomes the wrapped result, and a clean
  // return unwinds with none. Cancellation logs and unwinds the same way.
  if (auto got = served.wait(token)) {
    if (!*got) result = errs::Wrap(got->error(), "api server");
  } else {
    log.Info("shutting down");
  }
  return unwindAll(std::move(result));
}

}  // namespace velmora::cmd
