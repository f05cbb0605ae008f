/*
 * Turns a node's description into DNS-SD TXT records, and turns answers from the network back into
 * Peers. buildTXT writes key=value records whose set depends on whether the node is playback-only.
 * parseEntry reads the same keys back through parseTXT, parseRoles, parsePort and parseCaps, then
 * picks an address with chooseAddr, refusing the answer with a reason when the ID, ports or
 * address fail. Record counts, record lengths, port ranges and address sizes are all checked
 * before they are used.
 */
#include "internal/discovery/parse.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace velmora::discovery {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

template <class Fn>
void splitComma(std::string_view v, Fn&& each) {
  // Calls each once per item, empty items included: "a,,b" gives "a", "", "b", and an empty v
  // gives one empty item.
  while (true) {
    size_t comma = v.find(',');
    each(trim(v.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    v.remove_prefix(comma + 1);
  }
}

std::optional<int> decimal(std::string_view v) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars also rejects values outside int; requiring end to reach the string's end turns
  // "80x" into nullopt.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

std::string_view lookup(const std::map<std::string, std::string, std::less<>>& kv,
                        std::string_view key) {
  auto it = kv.find(key);
  // A missing key reads as an empty view, so callers treat an absent key and an empty value alike.
  return it == kv.end() ? std::string_view() : std::string_view(it->second);
}

// A TXT record holds at most 255 bytes: a longer name is cut there, at a
// character boundary, so that advertising never fails on a user's choice.
std::string nameRecord(std::string_view name) {
  std::string r = "name=" + std::string(name);
  if (r.size() <= kMaxTXTRecordBytes) return r;
  // Byte n is the first one cut off. Stepping back over UTF-8 continuation bytes (10xxxxxx) moves
  // n to the start of a character. E.g. a two-byte character at bytes 254–255 moves n to 254,
  // leaving 254 bytes.
  size_t n = kMaxTXTRecordBytes;
  while (n > 0 && (static_cast<unsigned char>(r[n]) & 0xC0) == 0x80)
    n--;
  r.resize(n);
  return r;
}

std::string flag(bool b) {
  return b ? "1" : "0";
}

bool isV4Mapped(const IPBytes& ip) {
  static constexpr std::array<uint8_t, 12> prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4-mapped address is ten zero bytes then two 0xff bytes, with the IPv4 address in the
  // last four.
  return ip.size() == 16 && std::equal(prefix.begin(), prefix.end(), ip.begin());
}

bool usableV4(const uint8_t* b) {
  if (b[0] == 127) return false;                                       // loopback
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;  // unspecified
  if (b[0] == 169 && b[1] == 254) return false;                        // link-local
  // 224 through 239 all share the top four bits 1110.
  if ((b[0] & 0xf0) == 224) return false;                              // multicast
  return true;
}

bool usableV6(const IPBytes& ip) {
  // Reached only with 16 bytes; bytes 0–14 being zero leaves :: and ::1 told apart by the last
  // byte alone.
  bool zero = std::all_of(ip.begin(), ip.end() - 1, [](uint8_t b) { return b == 0; });
  if (zero && (ip[15] == 0 || ip[15] == 1)) return false;     // unspecified, loopback
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;  // link-local unicast
  if (ip[0] == 0xff) return false;                            // multicast
  return true;
}

std::string text(const IPBytes& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  } else if (isV4Mapped(ip)) {
    inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  }
  return buf;
}

}  // namespace

std::vector<std::string> buildTXT(const Peer& a) {
  // A node with both roles advertises as master and adds control only when it has a control port;
  // only a pure playback node gets capability records.
  const bool playbackOnly = a.Playback && !a.Master;
  std::vector<std::string> txt{
      "id=" + a.ID.String(),
      std::string("role=") + (playbackOnly ? "playback" : "master"),
      "ver=" + a.AppVersion,
  };
  if (!playbackOnly) {
    txt.push_back(nameRecord(a.Name));
    txt.push_back("gossip=" + std::to_string(a.GossipPort));
    txt.push_back("http=" + std::to_string(a.HTTPPort));
    txt.push_back("stream=" + std::to_string(a.StreamPort));
    txt.push_back("source=" + std::to_string(a.SourcePort));
    if (a.Playback && a.ControlPort > 0) txt.push_back("control=" + std::to_string(a.ControlPort));
    return txt;
  }
  std::string codecs;
  for (const auto& c : a.Caps.Codecs)
    codecs += (codecs.empty() ? "" : ",") + c;
  txt.push_back("control=" + std::to_string(a.ControlPort));
  txt.push_back(nameRecord(a.Name));
  txt.push_back("codecs=" + codecs);
  txt.push_back("rate=" + std::to_string(a.Caps.MaxRate));
  txt.push_back("hwvol=" + flag(a.Caps.HWVolume));
  txt.push_back("delayms=" + std::to_string(a.Caps.FixedDelayMs));
  txt.push_back("queue=" + flag(a.Caps.CanReportQueue));
  txt.push_back("input=" + flag(a.Caps.Input));
  return txt;
}

int advertisedPort(const Peer& a) {
  // E.g. a playback-only node with HTTPPort 0 and ControlPort 9300 gives 9300.
  for (int p : {a.HTTPPort, a.ControlPort, a.StreamPort, a.GossipPort, a.SourcePort})
    if (p > 0) return p;
  return 1;
}

std::map<std::string, std::string, std::less<>> parseTXT(const std::vector<std::string>& records) {
  std::map<std::string, std::string, std::less<>> kv;
  const size_t n = std::min(records.size(), kMaxTXTRecords);
  for (size_t i = 0; i < n; i++) {
    std::string_view r = records[i];
    if (r.size() > kMaxTXTRecordBytes) continue;
    size_t eq = r.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace leaves an existing key alone, so the first value wins. "a=b=c" splits at the first
    // '=', giving key "a" and value "b=c".
    kv.emplace(std::string(r.substr(0, eq)), std::string(r.substr(eq + 1)));
  }
  return kv;
}

Roles parseRoles(std::string_view v) {
  Roles r;
  splitComma(v, [&](std::string_view item) {
    if (item == "master") r.Master = true;
    if (item == "playback") r.Playback = true;
  });
  // A missing role record or only unknown items counts as master, e.g. "" or "speaker"; "master,
  // playback" gives both, since items are trimmed.
  if (!r.Master && !r.Playback) r.Master = true;
  return r;
}

std::optional<int> parsePort(std::string_view v) {
  if (v.empty() || v.front() == '-') return std::nullopt;
  auto n = decimal(v);
  // E.g. "0", "65536" and "-5" all give nullopt.
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return n;
}

Caps parseCaps(const std::map<std::string, std::string, std::less<>>& kv) {
  Caps c;
  // Missing or malformed numbers become 0, and a flag is set only by exactly "1".
  c.MaxRate = decimal(lookup(kv, "rate")).value_or(0);
  c.FixedDelayMs = decimal(lookup(kv, "delayms")).value_or(0);
  c.HWVolume = lookup(kv, "hwvol") == "1";
  c.CanReportQueue = lookup(kv, "queue") == "1";
  c.Input = lookup(kv, "input") == "1";
  // Empty items are dropped, so "opus,,pcm" gives {opus, pcm} and an absent key gives none.
  splitComma(lookup(kv, "codecs"), [&](std::string_view item) {
    if (!item.empty()) c.Codecs.emplace_back(item);
  });
  return c;
}

bool usableAddr(const IPBytes& ip) {
  if (ip.size() == 4) return usableV4(ip.data());
  // Any other length is refused before a byte is read.
  if (ip.size() != 16) return false;
  if (isV4Mapped(ip)) return usableV4(ip.data() + 12);
  return usableV6(ip);
}

std::optional<std::string> chooseAddr(const Answer& a) {
  // Every IPv4 address is tried before any IPv6 one; within a list the first usable one wins.
  for (const auto* list : {&a.IPv4, &a.IPv6})
    for (const auto& ip : *list)
      if (usableAddr(ip)) return text(ip);
  return std::nullopt;
}

std::optional<Peer> parseEntry(const Answer& a, const id::ID& self, Refusal* why) {
  // Reasons are string literals, so the view stored in why stays valid after return.
  auto refuse = [&](std::string_view reason) -> std::optional<Peer> {
    if (why) why->reason = reason;
    return std::nullopt;
  };
  const auto kv = parseTXT(a.TXT);
  auto pid = id::Parse(lookup(kv, "id"));
  if (!pid) return refuse("bad id");
  if (*pid == self) return refuse("own answer");

  Peer p;
  p.ID = *pid;
  const Roles roles = parseRoles(lookup(kv, "role"));
  const auto control = parsePort(lookup(kv, "control"));
  // A node with both roles takes this branch: all four master ports must parse, a valid control
  // port adds Playback, and caps are not read.
  if (roles.Master) {
    auto gossip = parsePort(lookup(kv, "gossip"));
    auto http = parsePort(lookup(kv, "http"));
    auto stream = parsePort(lookup(kv, "stream"));
    auto source = parsePort(lookup(kv, "source"));
    if (!gossip || !http || !stream || !source) return refuse("master without valid ports");
    p.Master = true;
    p.Name = lookup(kv, "name");
    p.GossipPort = *gossip;
    p.HTTPPort = *http;
    p.StreamPort = *stream;
    p.SourcePort = *source;
    if (control) {
      p.Playback = true;
      p.ControlPort = *control;
    }
  } else {
    if (!control) return refuse("playback without valid control port");
    p.Playback = true;
    p.ControlPort = *control;
    p.Name = lookup(kv, "name");
    p.Caps = parseCaps(kv);
  }
  p.AppVersion = lookup(kv, "ver");
  // The address is checked last, so an answer that also has bad records is refused for its records
  // first.
  auto addr = chooseAddr(a);
  if (!addr) return refuse("no usable address");
  p.Addr = std::move(*addr);
  return p;
}

bool changed(const Peer& held, const Peer& now) {
  // ID and AppVersion are the fields not compared, so a new version alone is no change.
  return held.Addr != now.Addr || held.Master != now.Master || held.Playback != now.Playback ||
         held.GossipPort != now.GossipPort || held.HTTPPort != now.HTTPPort ||
         held.StreamPort != now.StreamPort || held.SourcePort != now.SourcePort ||
         held.ControlPort != now.ControlPort || held.Name != now.Name || held.Caps != now.Caps;
}

}  // namespace velmora::discovery
