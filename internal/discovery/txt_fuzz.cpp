// An answer off the network: NUL-separated fields, the first the instance
// name; a field starting with 0x04 or 0x06 is an IPv4 or IPv6 address (of
// any length), every other field a TXT record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/discovery/parse.h"

using namespace velmora::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Answer a;
  bool first = true;
  while (true) {
    size_t nul = in.find('\0');
    std::string_view f = in.substr(0, nul);
    if (first) {
      a.Instance = f;
      first = false;
    } else if (!f.empty() && (f[0] == 4 || f[0] == 6)) {
      (f[0] == 4 ? a.IPv4 : a.IPv6).emplace_back(f.begin() + 1, f.end());
    } else {
      a.TXT.emplace_back(f);
    }
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  static const auto self = *velmora::id::Parse("0123456789abcdef0123456789abcdef");
  auto p = parseEntry(a, self);
  if (!p) return 0;
  auto port = [](int v) { return v >= 1 && v <= 65535; };
  if (p->ID == self || p->Addr.empty()) __builtin_trap();
  if (p->Master &&
      !(port(p->GossipPort) && port(p->HTTPPort) && port(p->StreamPort) && port(p->SourcePort)))
    __builtin_trap();
  if (p->Playback && !port(p->ControlPort)) __builtin_trap();
  // What a peer would advertise of itself must parse back to the same peer.
  Answer again{a.Instance, a.IPv4, a.IPv6, buildTXT(*p)};
  auto q = parseEntry(again, self);
  if (!q || changed(*p, *q) || q->AppVersion != p->AppVersion) __builtin_trap();
  return 0;
}
