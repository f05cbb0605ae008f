// Status reports arrive on the source socket from any player: any payload
// decodes from its first 103 bytes or is rejected, and a decoded report
// encodes back to those bytes, undefined flag bits cleared.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/stream/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::stream;
  auto s = DecodeStatus(std::span<const uint8_t>(data, size));
  if (!s) {
    if (!s.error().Is(ErrMalformedControl) || size >= kStatusLen) std::abort();
    return 0;
  }
  std::vector<uint8_t> want(data, data + kStatusLen);
  want[16] &= 0x07;
  std::vector<uint8_t> again;
  s->AppendTo(again);
  if (again != want) std::abort();
  auto back = DecodeStatus(again);
  if (!back || !(*back == *s)) std::abort();
  return 0;
}
