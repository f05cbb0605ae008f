// node.json is read from disk at every start: any bytes must give a node file
// or the corrupt error, and whatever decodes must survive a write and a read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/config/node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::config;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto f = decodeNodeFile(bytes);
  if (!f) {
    if (!f.error().Is(ErrCorrupt)) std::abort();
    return 0;
  }
  auto text = encodeNodeFile(*f);
  if (!text) std::abort();
  auto again = decodeNodeFile(*text);
  if (!again || !(*again == *f)) std::abort();
  return 0;
}
