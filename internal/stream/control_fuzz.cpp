// The small control payloads reach a player's control socket from the
// network: each decoder accepts or rejects any bytes with the one error, and
// what it accepts survives an encode and a decode.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal/stream/control.h"

namespace {

template <class P, class Decode>
void check(std::span<const uint8_t> in, size_t need, Decode decode) {
  using velmora::stream::ErrMalformedControl;
  auto p = decode(in);
  if (!p) {
    if (!p.error().Is(ErrMalformedControl) || in.size() >= need) std::abort();
    return;
  }
  std::vector<uint8_t> b;
  p->AppendTo(b);
  if (b.size() != need) std::abort();
  auto again = decode(b);
  if (!again || !(*again == *p)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::stream;
  std::span<const uint8_t> in(data, size);
  check<SetVolPayload>(in, 2, DecodeSetVol);
  check<SetDelayPayload>(in, 2, DecodeSetDelay);
  check<SetCapPayload>(in, 2, DecodeSetCap);
  check<SetEqualizePayload>(in, 2, DecodeSetEqualize);
  check<SetChannelPayload>(in, 1, DecodeSetChannel);
  if (auto v = DecodeSetVol(in); v && v->Percent > 100) std::abort();
  return 0;
}
