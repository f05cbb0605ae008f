/*
 * Simulates a network. Each SimTransport owns a shared Port holding its handlers, registered in
 * ports_ under its endpoint, while hosts_ keeps each endpoint's group, down flag, extra delay and
 * byte count. SendPacket draws loss and jitter under mu_ and schedules delivery with the fake
 * clock's AfterFunc. deliver rechecks reachability on arrival and runs the handler under the
 * port's handlerMu but outside mu_. Exchange runs the remote stream handler on the caller's thread
 * and calls done before returning.
 */
#include "internal/gossip/simnet.h"

namespace velmora::gossip {

// Shared so that a delivery which has already looked up the port keeps it alive after detach
// removes it from ports_.
struct SimNetwork::Port {
  std::mutex handlerMu;  // held while a handler runs, so Close waits for it
  Transport::PacketHandler onPacket;
  Transport::StreamHandler onStream;
};

class SimNetwork::SimTransport final : public Transport {
 public:
  SimTransport(SimNetwork* net, netx::Endpoint ep, std::shared_ptr<Port> port)
      : net_(net), ep_(ep), port_(std::move(port)) {}
  ~SimTransport() override { Close(); }

  netx::Endpoint LocalEndpoint() const override { return ep_; }
  void Start(PacketHandler onPacket, StreamHandler onStream) override {
    std::lock_guard lock(port_->handlerMu);
    port_->onPacket = std::move(onPacket);
    port_->onStream = std::move(onStream);
  }
  void SendPacket(const netx::Endpoint& to, std::vector<uint8_t> data) override {
    net_->send(ep_, to, std::move(data));
  }
  // The time-out is ignored because the exchange completes synchronously.
  void Exchange(const netx::Endpoint& to, std::vector<uint8_t> request, int64_t,
                ExchangeDone done) override {
    net_->exchange(ep_, to, std::move(request), std::move(done));
  }
  // Detaching first stops new deliveries from finding the port. Taking handlerMu then waits for a
  // handler already running, and clearing the handlers turns a delivery that still holds the port
  // into a no-op.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    net_->detach(ep_, port_.get());
    std::lock_guard lock(port_->handlerMu);
    port_->onPacket = nullptr;
    port_->onStream = nullptr;
  }

 private:
  SimNetwork* net_;
  netx::Endpoint ep_;
  std::shared_ptr<Port> port_;
  bool closed_ = false;
};

SimNetwork::SimNetwork(timebase::FakeTime& time, Options opt)
    : time_(time), opt_(opt), rng_(opt.Seed) {}

SimNetwork::~SimNetwork() = default;

// Assigning ports_[ep] replaces any transport already at ep, which then stops receiving.
// hosts_[ep] creates a default host but keeps an existing host's group, down flag and delay.
std::unique_ptr<Transport> SimNetwork::NewTransport(const netx::Endpoint& ep) {
  auto port = std::make_shared<Port>();
  {
    std::lock_guard lock(mu_);
    ports_[ep] = port;
    hosts_[ep];
  }
  return std::make_unique<SimTransport>(this, ep, std::move(port));
}

void SimNetwork::detach(const netx::Endpoint& ep, Port* p) {
  std::lock_guard lock(mu_);
  auto it = ports_.find(ep);
  // Erases only while the entry is still this port, so closing a transport whose endpoint was
  // taken over leaves the newer one registered.
  if (it != ports_.end() && it->second.get() == p) ports_.erase(it);
}

void SimNetwork::SetLoss(double loss) {
  std::lock_guard lock(mu_);
  opt_.Loss = loss;
}

void SimNetwork::SetGroup(const netx::Endpoint& ep, int group) {
  std::lock_guard lock(mu_);
  hosts_[ep].group = group;
}

void SimNetwork::Heal() {
  std::lock_guard lock(mu_);
  // Only groups reset; down flags and extra delays stay as set.
  for (auto& [ep, h] : hosts_)
    h.group = 0;
}

void SimNetwork::SetDown(const netx::Endpoint& ep, bool down) {
  std::lock_guard lock(mu_);
  hosts_[ep].down = down;
}

void SimNetwork::SetExtraDelay(const netx::Endpoint& ep, int64_t delayNs) {
  std::lock_guard lock(mu_);
  hosts_[ep].extraDelayNs = delayNs;
}

uint64_t SimNetwork::BytesSent(const netx::Endpoint& ep) const {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(ep);
  return it == hosts_.end() ? 0 : it->second.bytesSent;
}

uint64_t SimNetwork::TotalBytesSent() const {
  std::lock_guard lock(mu_);
  uint64_t n = 0;
  for (const auto& [ep, h] : hosts_)
    n += h.bytesSent;
  return n;
}

uint64_t SimNetwork::PacketsSent() const {
  std::lock_guard lock(mu_);
  return packets_;
}

// An endpoint with no host entry is unreachable in both directions.
bool SimNetwork::reachableLocked(const netx::Endpoint& from, const netx::Endpoint& to) const {
  auto f = hosts_.find(from);
  auto t = hosts_.find(to);
  if (f == hosts_.end() || t == hosts_.end()) return false;
  return !f->second.down && !t->second.down && f->second.group == t->second.group;
}

void SimNetwork::send(const netx::Endpoint& from, const netx::Endpoint& to,
                      std::vector<uint8_t> data) {
  int64_t delay;
  {
    std::lock_guard lock(mu_);
    auto& h = hosts_[from];
    // A down sender's datagram is dropped before it is counted.
    if (h.down) return;
    h.bytesSent += data.size();
    packets_++;
    // Both draws happen before the reachability check, so every counted send consumes two numbers
    // and partitions do not shift the random sequence.
    std::uniform_real_distribution<double> uni(0, 1);
    const double lossDraw = uni(rng_);
    const double jitterDraw = uni(rng_);
    if (!reachableLocked(from, to) || lossDraw < opt_.Loss) return;
    // With 1 ms latency, 2 ms jitter and a draw of 0.5, delay is 2 ms; a 600 ms extra delay at
    // either end makes it 602 ms.
    delay = opt_.LatencyNs + static_cast<int64_t>(jitterDraw * static_cast<double>(opt_.JitterNs)) +
            h.extraDelayNs + hosts_[to].extraDelayNs;
  }
  time_.AfterFunc(delay, [this, from, to, data = std::move(data)] { deliver(from, to, data); });
}

void SimNetwork::deliver(const netx::Endpoint& from, const netx::Endpoint& to,
                         const std::vector<uint8_t>& data) {
  std::shared_ptr<Port> port;
  {
    std::lock_guard lock(mu_);
    // A partition or a crash that happens while a datagram is in flight loses it.
    if (!reachableLocked(from, to)) return;
    auto it = ports_.find(to);
    if (it == ports_.end()) return;
    port = it->second;
  }
  // Handlers run outside mu_, so a handler may send or exchange without deadlocking on the network
  // lock.
  std::lock_guard lock(port->handlerMu);
  if (port->onPacket) port->onPacket(from, data);
}

void SimNetwork::exchange(const netx::Endpoint& from, const netx::Endpoint& to,
                          std::vector<uint8_t> req, Transport::ExchangeDone done) {
  std::shared_ptr<Port> port;
  {
    std::lock_guard lock(mu_);
    auto it = ports_.find(to);
    if (reachableLocked(from, to) && it != ports_.end()) port = it->second;
    // Request bytes count even when the connection is refused.
    hosts_[from].bytesSent += req.size();
  }
  if (!port) {
    done(errs::Fail(errs::Errorf("gossip: connect {}: connection refused", to.String())));
    return;
  }
  std::vector<uint8_t> resp;
  {
    std::lock_guard lock(port->handlerMu);
    // A closed target has no stream handler, which leaves resp empty.
    if (port->onStream) resp = port->onStream(from, req);
  }
  {
    std::lock_guard lock(mu_);
    hosts_[to].bytesSent += resp.size();
  }
  // An empty answer cannot be told from none, so a handler returning no bytes fails the exchange.
  if (resp.empty()) {
    done(errs::Fail(errs::Errorf("gossip: stream to {} closed without an answer", to.String())));
    return;
  }
  done(std::move(resp));
}

}  // namespace velmora::gossip
