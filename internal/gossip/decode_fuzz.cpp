// Every decoder the network reaches: a datagram (sealed or not), its compound
// parts, and a stream body.
#include <cstddef>
#include <cstdint>

#include "internal/gossip/crypto.h"
#include "internal/gossip/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::gossip;
  std::span<const uint8_t> in(data, size);
  auto m = Decode(in, 64);
  if (m) {
    if (auto* c = std::get_if<CompoundMsg>(&*m)) {
      for (const auto& p : c->Parts)
        (void)Decode(p, 64);
    }
    // What decodes must encode to what decodes again the same way.
    auto again = Decode(Encode(*m), 64);
    if (!again || again->index() != m->index()) __builtin_trap();
  }
  static const uint8_t key[kKeyBytes] = {1, 2, 3};
  static const auto cipher = Cipher::New(key);
  (void)cipher->Open(in);
  return 0;
}
