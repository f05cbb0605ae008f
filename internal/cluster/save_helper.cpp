// A process that saves its cluster state again and again, for the test that
// kills it with SIGKILL in the middle of a save. Usage: cluster_save_helper PATH
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "internal/cluster/cluster.h"

namespace {

using namespace velmora;

// The gossip layer needs a network; this one reaches nobody.
class Nowhere final : public gossip::Transport {
 public:
  netx::Endpoint LocalEndpoint() const override { return netx::Endpoint::Loopback4(1); }
  void Start(PacketHandler, StreamHandler) override {}
  void SendPacket(const netx::Endpoint&, std::vector<uint8_t>) override {}
  void Exchange(const netx::Endpoint&, std::vector<uint8_t>, int64_t, ExchangeDone done) override {
    done(errs::Fail(errs::Error("nowhere")));
  }
  void Close() override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cluster_save_helper PATH\n");
    return 2;
  }
  cluster::Config cfg;
  cfg.Self.bytes[0] = 1;
  cfg.GossipPort = 1;
  cfg.StatePath = argv[1];
  cfg.SaveDebounceNs = 1 * timebase::kMillisecond;
  cfg.Log = logging::Logger::Discard();
  cfg.Transport = [] { return std::make_unique<Nowhere>(); };
  auto c = cluster::Cluster::New(std::move(cfg));
  if (!c || !(*c)->Start()) return 1;
  // Enough records that a save takes several writes' worth of bytes.
  const std::string pad(400, 'x');
  for (uint64_t i = 0;; i++) {
    id::ID g;
    g.bytes[0] = static_cast<uint8_t>(i % 200);
    g.bytes[1] = 7;
    (*c)->SetGroupName(g, "group " + std::to_string(i) + " " + pad);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}
