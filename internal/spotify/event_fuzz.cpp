// The Connect program's event messages over arbitrary bytes: decoding never
// crashes or throws, and what it accepts stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/spotify/event.h"

using namespace velmora::spotify;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto e = decodeEvent(std::string_view(reinterpret_cast<const char*>(data), size));
  if (e && (e->durationMs < 0 || (e->positionMs && *e->positionMs < 0))) std::abort();
  return 0;
}
