// The playlist reader and the content-type helpers on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/audio/http.h"
#include "internal/audio/playlist.h"

using namespace velmora::audio;

namespace {

// Entries come back only with an http or https scheme (an absolute entry
// such as "http:/x" keeps its odd form; opening it fails later).
bool httpURL(const std::string& u) {
  std::string h = u.substr(0, u.find(':'));
  for (auto& c : h)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (h == "http" || h == "https") && u.find(':') != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* bases[] = {"http://radio.example/dir/list.m3u", "https://h:8443/a.pls?x=1",
                                "http://[::1]/", "http://h"};
  const char* base = bases[size > 0 ? data[0] % 4 : 0];
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  MemReader r(text);
  const std::string entry = firstPlaylistEntry(r, base);
  if (!entry.empty() && !httpURL(entry)) std::abort();
  const std::string line(text.substr(0, text.find('\n')));
  (void)isPlaylist(line, line);
  const std::string f = formatFromContentType(line) + formatFromExt(line);
  (void)resolveEntry(line, base);
  (void)f;
  return 0;
}
