// Three layers over real UDP and TCP on loopback, in one process, on the real
// clock. Waits are bounded generously and end on the condition itself.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "internal/gossip/gossip.h"
#include "internal/gossip/net_transport.h"
#include "internal/gossip/sim_cluster.h"
#include "internal/netx/netx.h"

namespace velmora::gossip {
namespace {

using timebase::kMillisecond;
using timebase::kSecond;

class Recorder final : public Delegate {
 public:
  explicit Recorder(std::vector<uint8_t> st) : state_(std::move(st)) {}

  void NotifyMsg(std::span<const uint8_t> m) override {
    change([&] { msgs_.emplace_back(m.begin(), m.end()); });
  }
  std::vector<std::vector<uint8_t>> GetBroadcasts(int overhead, int limit) override {
    return queue.GetBroadcasts(overhead, limit);
  }
  std::vector<uint8_t> LocalState(bool) override { return state_; }
  void MergeRemoteState(std::span<const uint8_t> s, bool) override {
    change([&] { merged_.emplace_back(s.begin(), s.end()); });
  }
  void NotifyLeave(const Node& n) override {
    change([&] { gone_.push_back(n); });
  }

  // Waits until pred (called under the recorder's lock) holds; false after
  // the bound.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return pred(*this); });
  }

  BroadcastQueue queue{[] { return 3; }, 4};
  std::vector<std::vector<uint8_t>> msgs_, merged_;
  std::vector<Node> gone_;

 private:
  template <class F>
  void change(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }
  std::vector<uint8_t> state_;
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST(NetGossip, ThreeLayersOnLoopback) {
  timebase::RealTime time;
  std::vector<std::unique_ptr<Recorder>> rec;
  std::vector<std::unique_ptr<Layer>> layers;
  for (int i = 0; i < 3; i++) {
    rec.push_back(
        std::make_unique<Recorder>(std::vector<uint8_t>{'s', static_cast<uint8_t>('0' + i)}));
    Config c = DefaultLANConfig();
    c.Name = "node" + std::to_string(i);
    c.BindAddr = "127.0.0.1";
    c.BindPort = 0;
    c.Time = &time;
    c.Events = rec.back().get();
    // Quick timings keep the test short; the protocol is the same.
    c.ProbeIntervalNs = 200 * kMillisecond;
    c.ProbeTimeoutNs = 100 * kMillisecond;
    c.GossipIntervalNs = 50 * kMillisecond;
    c.PushPullIntervalNs = 1 * kSecond;
    c.SecretKey = std::vector<uint8_t>(kKeyBytes, 0x42);
    auto l = Layer::Create(std::move(c));
    ASSERT_TRUE(l) << l.error().Text();
    layers.push_back(std::move(*l));
  }
  const auto& self0 = layers[0]->LocalNode();
  EXPECT_EQ(self0.Addr, (std::vector<uint8_t>{127, 0, 0, 1}));
  const std::vector<std::string> seed = {self0.Address()};

  // Strangers without the key: an absurd stream length, a sealed-looking
  // stream of garbage and a garbage datagram are refused and counted, and
  // the member still serves the joins that follow.
  {
    sockaddr_storage sa{};
    auto to = self0.Endpoint();
    socklen_t len = to.ToSockaddr(sa, AF_INET);
    for (std::vector<uint8_t> bytes : {std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF},
                                       std::vector<uint8_t>{0, 0, 0, 40, 1, 2, 3}}) {
      bytes.resize(bytes.size() == 4 ? 4 : 44, 0x33);
      netx::Socket s(::socket(AF_INET, SOCK_STREAM, 0));
      ASSERT_EQ(::connect(s.Fd(), reinterpret_cast<sockaddr*>(&sa), len), 0);
      ASSERT_EQ(::send(s.Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
      uint8_t b;
      EXPECT_LE(::recv(s.Fd(), &b, 1, 0), 0) << "closed without an answer";
    }
    netx::Socket u(::socket(AF_INET, SOCK_DGRAM, 0));
    const uint8_t junk[] = {1, 0, 0, 0, 9};
    ::sendto(u.Fd(), junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&sa), len);
  }
  for (int i = 1; i < 3; i++) {
    auto r = layers[i]->Join(seed);
    EXPECT_EQ(r.Joined, 1);
    ASSERT_TRUE(r.Err) << r.Err.error().Text();
  }
  // The join's whole-state exchange carried each joiner's state to the seed
  // and the seed's back.
  EXPECT_TRUE(rec[0]->WaitFor([](Recorder& r) {
    return std::count(r.merged_.begin(), r.merged_.end(), std::vector<uint8_t>{'s', '2'}) > 0;
  }));
  EXPECT_TRUE(rec[2]->WaitFor([](Recorder& r) {
    return std::count(r.merged_.begin(), r.merged_.end(), std::vector<uint8_t>{'s', '0'}) > 0;
  }));

  rec[1]->queue.QueueBroadcast(KeyedBroadcast("k", {'h', 'i'}));
  for (int i : {0, 2}) {
    EXPECT_TRUE(rec[i]->WaitFor([](Recorder& r) {
      return r.msgs_.size() == 1 && r.msgs_[0] == std::vector<uint8_t>{'h', 'i'};
    })) << i;
  }

  EXPECT_GE(layers[0]->GetStats().DropAuth, 1u);

  // Node 2 vanishes without a goodbye: the others declare it dead.
  layers[2]->Shutdown();
  for (int i : {0, 1}) {
    EXPECT_TRUE(rec[i]->WaitFor([](Recorder& r) {
      return std::any_of(r.gone_.begin(), r.gone_.end(), [](const Node& n) {
        return n.Name == "node2" && n.State == NodeState::Dead;
      });
    })) << i;
    EXPECT_EQ(layers[i]->NumMembers(), 2);
  }
}

// Peers that connect and then stall, one of them after promising a body,
// must not stop a well-behaved peer's exchange: the server's own stream
// time-out is far longer than the exchange's, so waiting for the stalled
// streams would fail it.
TEST(NetTransport, StalledStreamsDoNotHoldOthers) {
  NetTransport::Options so;
  so.BindAddr = "127.0.0.1";
  so.BindPort = 0;
  so.StreamTimeoutNs = 120 * kSecond;
  auto server = NetTransport::New(so);
  ASSERT_TRUE(server) << server.error().Text();
  (*server)->Start([](auto&, auto) {},
                   [](auto&, std::span<const uint8_t> req) {
                     std::vector<uint8_t> resp(req.begin(), req.end());
                     resp.push_back('!');
                     return resp;
                   });
  const auto to = (*server)->LocalEndpoint();
  sockaddr_storage sa{};
  const socklen_t len = to.ToSockaddr(sa, AF_INET);
  std::vector<netx::Socket> stalled;
  for (int i = 0; i < so.MaxConcurrentStreams - 1; i++) {
    netx::Socket s(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(s.Fd(), reinterpret_cast<sockaddr*>(&sa), len), 0);
    // Half a header, or a header that promises a body which never comes.
    const std::vector<uint8_t> part =
        i % 2 ? std::vector<uint8_t>{0, 0} : std::vector<uint8_t>{0, 0, 0, 9, 1};
    ASSERT_EQ(::send(s.Fd(), part.data(), part.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(part.size()));
    stalled.push_back(std::move(s));
  }

  NetTransport::Options co;
  co.BindAddr = "127.0.0.1";
  co.BindPort = 0;
  auto client = NetTransport::New(co);
  ASSERT_TRUE(client) << client.error().Text();
  (*client)->Start([](auto&, auto) {}, [](auto&, auto) { return std::vector<uint8_t>{}; });
  std::promise<errs::Result<std::vector<uint8_t>>> got;
  (*client)->Exchange(to, {'h', 'i'}, 5 * kSecond,
                      [&](errs::Result<std::vector<uint8_t>> r) { got.set_value(std::move(r)); });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<uint8_t>{'h', 'i', '!'}));
  // Close cuts the stalled streams instead of waiting out their time-out.
  (*server)->Close();
}

}  // namespace
}  // namespace velmora::gossip
