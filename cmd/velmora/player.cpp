/*
 * Assembles the playback side of a node and keeps it running. buildPlayer binds the stream and
 * control UDP sockets and opens the output backend. It then wires the mux, clock follower,
 * playout, stream client, player and control listener, pushing a close step onto the handle's
 * shutdown stack for what it opens and starts. A failure or a shutdown then unwinds that stack.
 * The components live in a shared playerParts, which the stack's lambdas reference. serve prints
 * the banner and the ready log, blocks until the token is cancelled, then unwinds the stack under
 * a five-second deadline.
 */
#include "cmd/velmora/player.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "cmd/velmora/adapters.h"
#include "cmd/velmora/banner.h"
#include "cmd/velmora/ports.h"
#include "cmd/velmora/run.h"
#include "internal/netx/netx.h"
#include "internal/playback/control.h"
#include "internal/playback/player.h"
#include "internal/sink/device/registry.h"
#include "internal/stream/client.h"
#include "internal/stream/mux.h"

namespace velmora::cmd {

// Declared in the order they are built, so that destruction (after the
// stack has closed them) goes the other way.
struct playerParts {
  netx::Socket streamSock, controlSock;
  std::unique_ptr<stream::Mux> mux;
  std::unique_ptr<clock::Follower> follower;
  std::unique_ptr<sink::Playout> playout;
  std::unique_ptr<stream::Client> client;
  std::unique_ptr<playback::Clock> clockRef;
  std::unique_ptr<playback::Subscriber> subRef;
  std::unique_ptr<playback::Player> player;
  std::unique_ptr<playback::UDPConn> conn;
  std::unique_ptr<playback::Listener> listener;
  std::unique_ptr<discovery::Discovery> disc;
};

// The predicate is never true, so only a stop request on the token ends the wait. The mutex and
// condition variable are local because nothing else ever notifies them.
void waitForCancel(std::stop_token token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token, [] { return false; });
}

namespace {

// Bounds the stack unwind both after a failed build and on a normal stop.
constexpr int64_t kShutdownNs = 5 * timebase::kSecond;
// The mux's read coalescing is derived from this same value, so the playout buffer and coalescing
// stay consistent.
constexpr int kPlayoutBufferMs = 300;

// A UDP socket of a bound pair; the TCP listener is let go at once.
errs::Result<netx::Socket> bindUDP(std::string_view host, int base, bool pinned,
                                   std::string_view service) {
  // bindService chooses which port numbers to try, guided by pinned; each attempt binds TCP and
  // UDP together.
  auto b =
      bindService(service, base, pinned, [&](int n) { return netx::BindTCPUDP(host, base, n); });
  if (!b) return errs::Fail(b.error());
  b->tcp.Close();
  return std::move(b->udp);
}

// The separator goes before every item but the first: {"a","b"} gives "a, b", and an empty vector
// gives "".
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v)
    s += (s.empty() ? "" : ", ") + x;
  return s;
}

}  // namespace

errs::Result<std::unique_ptr<playerHandle>> buildPlayer(std::stop_token token, config::Config& cfg,
                                                        timebase::TimeSource& time,
                                                        const logging::Logger& base,
                                                        const playerOptions& opts) {
  (void)token;  // the player's tasks end through their Close steps
  const logging::Logger log = base.With({"comp", "main"});
  auto h = std::make_unique<playerHandle>();
  h->parts = std::make_shared<playerParts>();
  auto& p = *h->parts;
  // Unwinds only the steps pushed so far, under its own deadline, and drops the unwind status so
  // the caller sees the build error.
  auto fail = [&](errs::Error e) -> errs::Result<std::unique_ptr<playerHandle>> {
    timebase::Deadline d(time, kShutdownNs);
    (void)h->stack.unwind(d.Token(), log);
    return errs::Fail(std::move(e));
  };

  // A nonzero streamBase from the caller overrides the configured port, and ignoreStreamPinning
  // lets an explicitly configured stream port be treated as a base rather than pinned.
  const int streamBase = opts.streamBase != 0 ? opts.streamBase : cfg.StreamPort;
  const bool streamPinned = cfg.ExplicitPorts.Stream && !opts.ignoreStreamPinning;
  auto streamSock = bindUDP(opts.host, streamBase, streamPinned, "stream");
  if (!streamSock) return fail(streamSock.error());
  p.streamSock = std::move(*streamSock);
  // The close step is pushed right after the bind, so any later failure in this function still
  // closes the socket.
  h->stack.push("stream socket", closing(p.streamSock));

  auto controlSock = bindUDP(opts.host, cfg.ControlPort, cfg.ExplicitPorts.Control, "control");
  if (!controlSock) return fail(controlSock.error());
  p.controlSock = std::move(*controlSock);
  h->stack.push("control socket", closing(p.controlSock));

  h->caps = capabilities(opts.outputSpec);
  h->host = opts.host.empty() ? "0.0.0.0" : opts.host;
  // Ports are read back from the sockets, because the bound port can differ from the base that was
  // asked for.
  h->streamPort = p.streamSock.LocalPort();
  h->controlPort = p.controlSock.LocalPort();
  for (auto [service, port] : {std::pair<const char*, int>{"stream", h->streamPort},
                               std::pair<const char*, int>{"control", h->controlPort}}) {
    log.Info("port bound",
             {{"service", service}, {"proto", "udp"}, {"host", h->host}, {"port", port}});
  }

  h->outputSpec = opts.outputSpec;
  h->outputDev = cfg.OutputDevice();
  auto opened = sink::device::Default().OpenResilient(opts.outputSpec, h->outputDev, base);
  if (!opened) {
    return fail(errs::Wrapf(opened.error(), "sink backend {}: {}", errs::Quote(opts.outputSpec),
                            opened.error()));
  }
  h->backend = opened->sink;
  h->backendName = opened->name;

  // The mux closes its descriptor; the node's own closes the socket for good
  // at the "stream socket" step, so that the port is held until then.
  const int muxFd = ::dup(p.streamSock.Fd());
  // errno is read right after dup fails, before any other call can change it.
  if (muxFd < 0) return fail(errs::Sys("dup", "stream socket", errno));
  p.mux = std::make_unique<stream::Mux>(netx::Socket(muxFd), time, base);
  // The follower takes the mux by reference, so the mux must be built first.
  p.follower = std::make_unique<clock::Follower>(*p.mux, time, base, timebase::kSecond);

  sink::PlayoutConfig pc;
  pc.Out = h->backend;
  pc.Clock = p.follower.get();
  pc.BufferMs = kPlayoutBufferMs;
  pc.Log = base;
  pc.Volume = cfg.Volume();
  pc.DelayMs = cfg.OutputDelayMs();
  pc.Channel = cfg.Channel();
  pc.Now = &time;
  p.playout = std::make_unique<sink::Playout>(std::move(pc));
  // Derived from the same buffer depth the playout was just given.
  const int64_t coalesceNs = streamCoalesceNs(kPlayoutBufferMs);
  p.mux->SetCoalesce(coalesceNs);

  h->disabled = opts.disabled;
  // A disable set from the caller is shared as is; otherwise a new one is made and filled from the
  // configuration.
  if (!h->disabled) {
    h->disabled = std::make_shared<disableState>();
    h->disabled->set(cfg.Disabled());
  }

  // Delivered frames go through newDeliver, which consults the disable set and resets or pushes
  // into the playout. The set is passed as a raw pointer and kept alive by h->disabled.
  p.client = std::make_unique<stream::Client>(
      *p.mux, time, newDeliver(*p.playout, h->disabled.get(), base), nullptr, base);
  sink::Playout* playout = p.playout.get();
  // The window asks as frames come, and looks ahead at the end of each
  // coalesced read.
  p.client->SetExpired([playout](uint32_t gen, uint64_t seq, int64_t aheadNs) {
    // Captures the raw playout pointer, which stays valid while playerParts owns the playout.
    return playout->Expired(gen, seq, aheadNs);
  });

  // The adapters wrap the follower and client. Because they are declared after them in
  // playerParts, they are destroyed before the objects they reference.
  p.clockRef = playback::FollowerClock(*p.follower);
  p.subRef = playback::ClientSubscriber(*p.client);
  p.player = playback::NewLocal(cfg.NodeID, *p.clockRef, *p.subRef, *p.playout,
                                playback::FollowerClockStats(*p.follower));
  p.conn = std::make_unique<playback::UDPConn>(p.controlSock.Fd(), time);
  p.listener = std::make_unique<playback::Listener>(*p.conn, *p.player, time, base);

  // A player that is part of a combined node never creates its own discovery.
  if (!opts.partOfCombined) {
    if (cfg.NoMDNS) {
      log.Info("mDNS disabled (--no-mdns); playback node will not be discoverable");
    } else {
      discovery::Config dc;
      dc.ID = cfg.NodeID;
      // HostIP is set only when hostCIDR returns something for the bind host; otherwise it is left
      // unset.
      if (!hostCIDR(opts.host).empty()) dc.HostIP = opts.host;
      dc.Master = false;
      dc.Playback = true;
      dc.Name = cfg.NodeName();
      dc.Version = std::string(kVersion);
      dc.ControlPort = h->controlPort;
      dc.Caps.Codecs = h->caps.Codecs;
      dc.Caps.MaxRate = 48000;
      // Queue reporting is advertised only when the backend answers the DelayReporter query.
      dc.Caps.CanReportQueue =
          sink::device::Query<sink::device::DelayReporter>(h->backend) != nullptr;
      // Input becomes true if any source is named "input".
      for (const auto& s : h->caps.Sources)
        dc.Caps.Input = dc.Caps.Input || s == "input";
      dc.Log = base;
      dc.Time = &time;
      p.disc = std::make_unique<discovery::Discovery>(std::move(dc));
    }
  }

  // Tasks start only after every component is built, and most are followed at once by their close
  // step.
  p.mux->Run();
  h->stack.push("mux", [&p](std::stop_token) { return p.mux->Close(); });
  p.follower->Start();
  h->stack.push("clock follower", [&p](std::stop_token) { return p.follower->Close(); });
  h->stack.push("sink", [&p](std::stop_token) { return p.playout->Close(); });
  h->stack.push("subscriber", [&p](std::stop_token) { return p.client->Close(); });
  p.listener->Run();
  h->stack.push("listener", [&p](std::stop_token) { return p.listener->Close(); });
  if (p.disc) {
    p.disc->Run();
    // Discovery's Close returns nothing, so this step always reports success.
    h->stack.push("discovery", [&p](std::stop_token) {
      p.disc->Close();
      return errs::Status{};
    });
  }

  // These raw pointers into playerParts stay valid as long as the handle holds parts.
  h->disc = p.disc.get();
  h->dataDir = cfg.DataDir;
  h->nodeName = cfg.NodeName();
  h->nodeID = cfg.NodeID.String();
  h->sink = p.playout.get();
  h->follower = p.follower.get();
  return h;
}

errs::Status serve(playerHandle& h, std::stop_token token, timebase::TimeSource& time,
                   const logging::Logger& base) {
  const logging::Logger log = base.With({"comp", "main"});
  printBanner(logging::StderrWriter(), bannerTitle(kVersion),
              {{"node", h.nodeName + "  (" + h.nodeID + ")"},
               {"roles", "playback"},
               {"bind", h.host},
               {"ports", "control=" + std::to_string(h.controlPort) + "  stream=" +
                             std::to_string(h.streamPort) + "  (tcp+udp; bind-or-increment)"},
               {"paths", "data=" + h.dataDir},
               {"output", h.backendName},
               {"codecs", joined(h.caps.Codecs)},
               {"backends", joined(h.caps.Backends)}});
  log.Info("ready", {{"version", kVersion},
                     {"id", h.nodeID},
                     {"name", h.nodeName},
                     {"role", "playback"},
                     {"control", h.controlPort},
                     {"stream", h.streamPort},
                     {"output", h.backendName},
                     {"codecs", listText(h.caps.Codecs)}});
  // Blocks the calling thread. The deadline is taken only after cancellation, so the full five
  // seconds go to the unwind.
  waitForCancel(token);
  log.Info("shutting down");
  timebase::Deadline d(time, kShutdownNs);
  return h.stack.unwind(d.Token(), log);
}

// Exposes the file-local joined to other files under a distinct name.
std::string joinedList(const std::vector<std::string>& v) {
  return joined(v);
}

// {"a","b"} gives "[a b]", and an empty vector gives "[]".
std::string listText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++)
    s += (i == 0 ? "" : " ") + v[i];
  return s + "]";
}

}  // namespace velmora::cmd
