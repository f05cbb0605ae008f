// MergeRemoteState on whatever a peer's whole state may hold: no crash, the
// own record always survives, and a decodable state merged twice changes
// nothing the second time.
#include <cstddef>
#include <cstdint>

#include "internal/cluster/cluster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  using namespace velmora::cluster;
  std::span<const uint8_t> in(data, size);
  static timebase::FakeTime time(1'700'000'000 * timebase::kSecond);
  Config cfg;
  cfg.Self.bytes[0] = 1;
  cfg.GossipPort = 7946;
  cfg.Time = &time;
  cfg.Log = logging::Logger::Discard();
  auto c = std::move(*Cluster::New(std::move(cfg)));
  c->MergeRemoteState(in, false);
  const Document once = c->CloneDocument();
  if (!once.Nodes.contains(c->Self())) __builtin_trap();
  c->MergeRemoteState(in, false);
  Document twice = c->CloneDocument();
  // Only the own record may move again (a state claiming a later version of
  // it lifts it each time).
  twice.Nodes[c->Self()] = once.Nodes.at(c->Self());
  if (!(twice == once)) __builtin_trap();
  // What is held encodes to a state that decodes back to itself.
  std::string s = encodeDocument(once);
  auto back = decodeDocument({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  if (!back || !(*back == once)) __builtin_trap();
  return 0;
}
