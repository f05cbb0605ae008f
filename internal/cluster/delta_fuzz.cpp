// The gossip delta decoder, and the delta path of a Cluster: whatever
// decodes must encode and decode to the same delta (a node record too big for
// a datagram less its observations), and nothing a peer sends
// may crash the merge.
#include <cstddef>
#include <cstdint>

#include "internal/cluster/cluster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  using namespace velmora::cluster;
  std::span<const uint8_t> in(data, size);
  auto d = decodeDelta(in);
  if (d) {
    auto again = decodeDelta(encodeDelta(static_cast<Kind>(d->kind), d->d));
    if (!again) __builtin_trap();
    delta want = d->d;
    // A node record too big for a datagram is sent without its observations.
    if (want.Node && again->d.ObservedOmitted && !want.ObservedOmitted) {
      want.Node->Observed.clear();
      want.ObservedOmitted = true;
    }
    if (!(again->d == want)) __builtin_trap();
  }
  static timebase::FakeTime time(1'700'000'000 * timebase::kSecond);
  static auto c = [] {
    Config cfg;
    cfg.Self.bytes[0] = 1;
    cfg.GossipPort = 7946;
    cfg.Time = &time;
    cfg.Log = logging::Logger::Discard();
    return std::move(*Cluster::New(std::move(cfg)));
  }();
  c->NotifyMsg(in);
  if (!c->CloneDocument().Nodes.contains(c->Self())) __builtin_trap();
  while (!c->GetBroadcasts(0, 1 << 20).empty()) {
  }
  return 0;
}
