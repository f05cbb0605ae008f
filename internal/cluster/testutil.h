// Test helpers: clusters on the gossip package's simulated network, all on
// one fake clock that only the test thread moves.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/cluster/cluster.h"
#include "internal/gossip/simnet.h"

namespace velmora::cluster::testing {

inline id::ID idOf(uint8_t first, uint8_t last = 0) {
  id::ID v;
  v.bytes[0] = first;
  v.bytes[15] = last;
  return v;
}

inline std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Collects log lines.
struct LogSink {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  logging::Logger Logger(logging::Level level = logging::Level::Info) const {
    return logging::Logger(level, [l = lines, m = mu](std::string_view line) {
      std::lock_guard g(*m);
      l->emplace_back(line);
    });
  }
  bool Has(std::string_view needle) const {
    std::lock_guard g(*mu);
    for (const auto& l : *lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

class Sim {
 public:
  static constexpr int64_t kStart = 1'700'000'000 * timebase::kSecond;

  Sim()
      : time(kStart),
        net(time, {.LatencyNs = timebase::kMillisecond,
                   .JitterNs = timebase::kMillisecond,
                   .Loss = 0,
                   .Seed = 1}) {}
  ~Sim() { CloseAll(); }

  static netx::Endpoint Endpoint(uint8_t i) { return netx::Endpoint::V4({10, 0, 0, i}, 7946); }

  // A node with ID idOf(i), reachable at 10.0.0.i on the simulated network.
  Config NodeConfig(uint8_t i) {
    Config c;
    c.Self = idOf(i);
    c.Name = "node" + std::to_string(i);
    c.GossipPort = 7946;
    c.Volume = 1;
    c.Time = &time;
    c.Log = logging::Logger::Discard();
    c.Transport = [this, i] { return net.NewTransport(Endpoint(i)); };
    return c;
  }

  Cluster& Add(Config c) {
    auto r = Cluster::New(std::move(c));
    if (!r) std::abort();
    nodes.push_back(std::move(*r));
    return *nodes.back();
  }

  Cluster& StartNode(uint8_t i, const std::function<void(Config&)>& tune = nullptr) {
    Config c = NodeConfig(i);
    if (tune) tune(c);
    Cluster& n = Add(std::move(c));
    if (!n.Start()) std::abort();
    return n;
  }

  // Runs the clock in steps until pred holds or maxNs passes.
  bool RunUntil(const std::function<bool()>& pred, int64_t maxNs,
                int64_t stepNs = 10 * timebase::kMillisecond) {
    const int64_t end = time.Now() + maxNs;
    while (!pred()) {
      if (time.Now() >= end) return false;
      time.Advance(stepNs);
    }
    return true;
  }

  // Close waits on the clock for the goodbye to spread: move it meanwhile.
  void Close(Cluster& c) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      c.Close();
      done = true;
    });
    while (!done) {
      time.Advance(10 * timebase::kMillisecond);
      std::this_thread::yield();
    }
    t.join();
  }

  void CloseAll() {
    for (auto& n : nodes)
      Close(*n);
  }

  timebase::FakeTime time;
  gossip::SimNetwork net;
  std::vector<std::unique_ptr<Cluster>> nodes;
};

}  // namespace velmora::cluster::testing
