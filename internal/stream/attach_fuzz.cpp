// Attach messages come from whichever master speaks to the control socket:
// any payload decodes from its first 16 bytes or is rejected, and a decoded
// payload encodes back to exactly those bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/stream/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::stream;
  auto a = DecodeAttach(std::span<const uint8_t>(data, size));
  if (!a) {
    if (!a.error().Is(ErrMalformedControl) || size >= kAttachLen) std::abort();
    return 0;
  }
  if (!a->Source.IsV4() || !a->Clock.IsV4()) std::abort();
  std::vector<uint8_t> again;
  a->AppendTo(again);
  if (again.size() != kAttachLen || std::memcmp(again.data(), data, kAttachLen) != 0) std::abort();
  return 0;
}
