// The ICY metadata reader on arbitrary station bytes: the first two bytes
// give the metadata interval, the rest is the body.
#include <cstdint>
#include <cstdlib>

#include "internal/audio/icy.h"

using namespace velmora::audio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t metaint = 1 + (data[0] | (data[1] << 8)) % 4096;
  MemReader r(std::span<const uint8_t>(data + 2, size - 2));
  icyMeta meta;
  icyReader icy(r, metaint, meta);
  size_t audio = 0;
  uint8_t buf[777];
  for (;;) {
    auto n = icy.Read(buf);
    if (!n) std::abort();  // memory never fails
    if (*n == 0) break;
    audio += *n;
    if (audio > size) std::abort();
  }
  const std::string t = meta.get();
  if (t.size() > 255 * 16) std::abort();
  auto [artist, title] = splitArtistTitle(t);
  if (artist.size() + title.size() > t.size()) std::abort();
  (void)parseStreamTitle(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
