/*
 * Turns the cluster's shared state into control messages for the players in the group this node
 * masters. A loop reruns reconcile on each store change and on each interval tick; a round sends a
 * status poll to every node with a control endpoint, then keeps one remote player per member,
 * keyed by node id and re-created when its control endpoint moves. Members that left are detached
 * and forgotten; the rest get volume, channel and delay, then an attach naming this node's source
 * and clock while the group plays, or a detach otherwise. Close stops the loop and detaches every
 * driven player.
 */
#include "internal/playback/driver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include "internal/stream/wire.h"

namespace velmora::playback {

namespace {

bool isLoopback(const netx::Endpoint& e) {
  // Any address in 127/8 counts for IPv4; for IPv6 only ::1.
  if (e.IsV4()) return e.addr[0] == 127;
  static constexpr std::array<uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return e.addr == one;
}

bool isUnspecified(const netx::Endpoint& e) {
  // An IPv4 endpoint uses only the first four bytes of addr.
  const size_t n = e.IsV4() ? 4 : 16;
  return std::all_of(e.addr.begin(), e.addr.begin() + static_cast<ptrdiff_t>(n),
                     [](uint8_t b) { return b == 0; });
}

std::optional<uint16_t> port16(int port) {
  // Zero, negative and too-large ports all read as no port.
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace

std::optional<netx::Endpoint> parseHost(std::string_view text) {
  const size_t slash = text.find('/');
  std::string host(text.substr(0, slash));
  int maxPrefix = 128;
  sockaddr_storage ss{};
  socklen_t sl = 0;
  if (auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    sl = sizeof(sockaddr_in);
    maxPrefix = 32;
  } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
             ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    sl = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  if (slash != std::string_view::npos) {
    const std::string_view prefix = text.substr(slash + 1);
    int bits = -1;
    auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
    // from_chars stops at the first non-digit, so the end check rejects text such as "24x".
    if (ec != std::errc() || end != prefix.data() + prefix.size() || prefix.empty() || bits < 0 ||
        bits > maxPrefix)
      return std::nullopt;
  }
  return netx::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
}

std::optional<netx::Endpoint> firstHost(const std::vector<std::string>& addrs) {
  std::optional<netx::Endpoint> any;
  for (const auto& a : addrs) {
    auto e = parseHost(a);
    if (!e) continue;
    if (!isLoopback(*e) && !isUnspecified(*e)) return e;
    if (!any) any = e;
  }
  return any;
}

std::optional<netx::Endpoint> controlEndpoint(const cluster::NodeView& n) {
  const auto port = port16(n.ControlPort);
  if (!port) return std::nullopt;
  auto host = firstHost(n.Addrs);
  if (!host) return std::nullopt;
  host->port = *port;
  return host;
}

// Source and clock share one host; the source takes SourcePort and the clock takes StreamPort, and
// either missing gives nothing.
std::optional<selfEndpointsT> selfEndpoints(const cluster::NodeView& self) {
  const auto host = firstHost(self.Addrs);
  const auto stream = port16(self.StreamPort), source = port16(self.SourcePort);
  if (!host || !stream || !source) return std::nullopt;
  selfEndpointsT e{*host, *host};
  e.source.port = *source;
  e.clock.port = *stream;
  return e;
}

uint8_t volPct(double volume) {
  if (std::isnan(volume) || volume <= 0) return 0;
  if (volume >= 1) return 100;
  return static_cast<uint8_t>(std::round(volume * 100));
}

Driver::Driver(StateStore& store, controlWriter& w, timebase::TimeSource& time,
               std::optional<logging::Logger> log, int64_t intervalNs, DelaysFunc delays)
    : store_(store),
      w_(w),
      time_(time),
      base_(log ? *log : logging::Logger(logging::Level::Info, logging::StderrWriter())),
      log_(base_.With({"comp", "pb-driver"})),
      interval_(intervalNs < 1 ? timebase::kSecond : intervalNs),
      delays_(std::move(delays)) {}

Driver::~Driver() {
  Close();
}

void Driver::Run(std::stop_token ctx) {
  std::call_once(runOnce_, [&] {
    // A Close before Run leaves done_ stopped, so no task starts.
    if (done_.stop_requested()) return;
    ctx_ = ctx;
    task_ = std::jthread([this] { loop(); });
  });
}

errs::Status Driver::Close() {
  std::call_once(closeOnce_, [this] {
    done_.request_stop();
    // The loop is joined before active_ is cleared, so no reconcile runs alongside the final
    // detaches.
    if (task_.joinable()) task_.join();
    std::lock_guard lock(mu_);
    for (auto& [id, d] : active_)
      d.player->Detach();
    active_.clear();
    lastEq_.clear();
  });
  return {};
}

void Driver::loop() {
  const auto wake = [this] {
    std::lock_guard wl(wakeMu_);
    if (sleeping_) sleeping_->request_stop();
  };
  // A stop on the caller's token ends the loop the same way Close does.
  std::stop_callback fromCtx(ctx_, [this] { done_.request_stop(); });
  std::stop_callback onDone(done_.get_token(), wake);
  auto unsubscribe = store_.Subscribe([this, wake] {
    {
      std::lock_guard wl(wakeMu_);
      changed_ = true;
    }
    wake();
  });
  int64_t tick = time_.Now() + interval_;
  for (;;) {
    reconcile(store_.Snapshot());
    std::stop_source sleep;
    {
      std::lock_guard wl(wakeMu_);
      if (done_.stop_requested()) break;
      // A store change during reconcile triggers another round at once instead of a sleep.
      if (std::exchange(changed_, false)) continue;
      sleeping_ = &sleep;
    }
    // False means an early wake from a change or a stop; the tick deadline then stays, so frequent
    // changes do not push the periodic round back.
    const bool ticked = time_.SleepUntil(tick, sleep.get_token());
    {
      std::lock_guard wl(wakeMu_);
      sleeping_ = nullptr;
      changed_ = false;  // the next round reads a snapshot taken after it
      if (done_.stop_requested()) break;
    }
    if (ticked) {
      tick += interval_;
      // A tick that fell behind is re-based on now: with a 1 s interval, tick 5 s and now 7.3 s,
      // tick becomes 6 s, then 8.3 s, with no catch-up burst.
      if (const int64_t t = time_.Now(); tick <= t) tick = t + interval_;
    }
  }
  if (unsubscribe) unsubscribe();
}

void Driver::reconcile(const cluster::Snapshot& snap) {
  const id::ID self = store_.Self();
  std::map<id::ID, const cluster::NodeView*> nodes;
  for (const auto& n : snap.Nodes)
    nodes.emplace(n.ID, &n);

  std::vector<uint8_t> poll;
  encodeControl(poll, stream::TypeStatusPoll, {});
  // Every node with a control endpoint is polled, member or not, and write errors are ignored.
  for (const auto& n : snap.Nodes)
    if (auto ep = controlEndpoint(n)) (void)w_.WriteTo(poll, *ep);

  const cluster::GroupView* mine = nullptr;
  for (const auto& g : snap.Groups)
    if (g.Master == self) {
      mine = &g;
      break;
    }
  bool playing = false;
  contracts::GroupSettings settings;
  std::vector<id::ID> wanted;
  std::map<id::ID, netx::Endpoint> endpoints;
  if (mine) {
    playing = mine->Playback.State == "playing";
    settings = mine->Settings;
    for (const auto& m : mine->Members) {
      auto it = nodes.find(m);
      if (it == nodes.end()) continue;
      auto ep = controlEndpoint(*it->second);
      // Members with no node view, no control endpoint or a repeated id are skipped, so endpoints
      // and wanted hold the same ids.
      if (!ep || !endpoints.emplace(m, *ep).second) continue;
      wanted.push_back(m);
    }
  }
  auto selfIt = nodes.find(self);
  // Without its own node view, selfEndpoints fails and no member is attached this round.
  const auto own = selfEndpoints(selfIt == nodes.end() ? cluster::NodeView{} : *selfIt->second);
  const bool attach = playing && own.has_value();
  // A player takes an attach only from the master it names, and a master
  // with several addresses reaches each player from the one its route
  // gives: that is the address to name.
  std::map<id::ID, selfEndpointsT> attachTo;
  if (attach)
    for (const auto& m : wanted) {
      selfEndpointsT e = *own;
      if (auto seen = w_.LocalAddrFor(endpoints.at(m))) {
        e.source = e.clock = *seen;
        e.source.port = own->source.port;
        e.clock.port = own->clock.port;
      }
      attachTo.emplace(m, e);
    }

  std::lock_guard lock(mu_);
  for (auto it = active_.begin(); it != active_.end();) {
    // A node stays driven only while it is still a wanted member.
    if (endpoints.contains(it->first)) {
      ++it;
      continue;
    }
    it->second.player->Detach();
    lastEq_.erase(it->first);
    log_.Info("playback node unassigned: detached", {{"id", it->first.String()}});
    it = active_.erase(it);
  }
  for (const auto& m : wanted) {
    const netx::Endpoint& ep = endpoints.at(m);
    drive& d = active_[m];
    // A new member, or one whose control endpoint moved, gets a fresh remote player.
    if (!d.player || d.dst != ep) d = drive{NewRemote(w_, ep, base_), ep};
    const cluster::NodeView& n = *nodes.at(m);
    d.player->SetVolume(volPct(n.Volume), false);
    d.player->SetChannel(chanModeByte(n.Channel));
    d.player->SetDelay(n.OutputDelayMs);
    if (attach) {
      const selfEndpointsT& e = attachTo.at(m);
      d.player->Attach(playback::Attach{e.source, e.clock, 0, stream::ParseCodec(settings.Codec),
                                        stream::ParseTransport(settings.Transport),
                                        settings.BufferMs});
    } else {
      d.player->Detach();
    }
  }
  // Equalizing runs only in rounds that attach.
  if (attach) equalizeLocked(wanted);
}

void Driver::equalizeLocked(const std::vector<id::ID>& wanted) {
  // Fewer than two rooms leaves nothing to line up.
  if (!delays_ || wanted.size() < 2) return;
  const auto rooms = delays_();
  const auto setpoint = [&](const id::ID& node) -> int64_t {
    auto it = rooms.find(node);
    if (it == rooms.end()) return 0;
    return std::clamp(it->second.SetpointNs, -kMaxSetpointNs, kMaxSetpointNs);
  };
  int64_t ref = 0;
  for (const auto& m : wanted) {
    auto it = rooms.find(m);
    // One room without a fresh measurement would line the others up on a
    // guess: the values in force stay until every room has one.
    if (it == rooms.end() || !it->second.Playing) return;
    // A positive setpoint counts only once its room is calibrated.
    if (it->second.SetpointNs > 0 && !it->second.Calibrated) return;
    ref = std::max(ref, setpoint(m));
  }
  for (auto& [node, d] : active_) {
    const int64_t sp = setpoint(node);
    const int64_t behind = std::max<int64_t>(ref - sp, 0);
    // Each room waits for the one with the largest setpoint, rounded to the nearest 10 ms: ref 87
    // ms and a setpoint of 20 ms give (67 + 5) / 10 * 10 = 70, and the reference room itself gets
    // 0.
    const int eqMs = static_cast<int>((behind + 5 * timebase::kMillisecond) /
                                      (10 * timebase::kMillisecond) * 10);
    auto last = lastEq_.find(node);
    // Only a changed value is logged, but SetEqualize is sent each round.
    if (last == lastEq_.end() || last->second != eqMs) {
      lastEq_[node] = eqMs;
      log_.Info("room equalized", {{"id", node.String()},
                                   {"equalizeMs", eqMs},
                                   {"setpointMs", sp / timebase::kMillisecond},
                                   {"refMs", ref / timebase::kMillisecond}});
    }
    d.player->SetEqualize(eqMs);
  }
}

std::map<id::ID, netx::Endpoint> Driver::Driven() {
  std::lock_guard lock(mu_);
  std::map<id::ID, netx::Endpoint> out;
  for (const auto& [node, d] : active_)
    out.emplace(node, d.dst);
  return out;
}

}  // namespace velmora::playback
