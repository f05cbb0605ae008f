/*
 * Decides whether an HTTP response is an M3U or PLS playlist and extracts the stream URL it names.
 * isPlaylist tries the normalized content type first and falls back to the URL's extension.
 * firstPlaylistEntry buffers the body, walks it line by line and strips PLS File keys. It passes
 * each candidate to resolveEntry, which resolves relative entries against the playlist URL and
 * keeps only http and https results.
 */
#include "internal/audio/playlist.h"
#include "internal/audio/text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <cctype>

namespace velmora::audio {

using text::lower;
using text::trim;

namespace {

constexpr size_t kMaxPlaylist = 1 << 20;

}  // namespace

std::string normContentType(std::string_view ct) {
  std::string l = lower(trim(ct));
  std::string_view v = l;
  v = v.substr(0, v.find(';'));
  return std::string(trim(v));
}

std::string urlExt(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  for (size_t i = url.size(); i > 0; i--) {
    if (url[i - 1] == '/') return "";
    if (url[i - 1] == '.') return lower(url.substr(i));
  }
  return "";
}

bool isPlaylist(std::string_view contentType, std::string_view url) {
  static constexpr std::array<std::string_view, 6> kTypes = {
      "audio/mpegurl",       "audio/x-mpegurl",       "audio/x-scpls",
      "application/mpegurl", "application/x-mpegurl", "application/pls+xml"};
  const std::string ct = normContentType(contentType);
  for (auto t : kTypes) {
    if (ct == t) return true;
  }
  const std::string ext = urlExt(url);
  return ext == "m3u" || ext == "pls";
}

std::string resolveEntry(std::string_view base, std::string_view entry) {
  const std::string le = lower(entry.substr(0, 8));
  if (le.starts_with("http://") || le.starts_with("https://")) return std::string(entry);
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(entry);
  if (!b || !ref) return "";
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return "";
  const std::string scheme = lower(out.scheme());
  if (scheme != "http" && scheme != "https") return "";
  return std::string(out.buffer());
}

std::string firstPlaylistEntry(ByteReader& body, std::string_view base) {
  std::string text;
  std::array<uint8_t, 8192> chunk;
  while (text.size() < kMaxPlaylist) {
    const size_t want = std::min(chunk.size(), kMaxPlaylist - text.size());
    auto got = body.Read(std::span<uint8_t>(chunk).first(want));
    // A read error ends reading just like end of stream; whatever arrived so far is still parsed.
    if (!got || *got == 0) break;
    text.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = trim(line);
    // Skips blank lines, M3U directives and comments, and PLS section headers such as [playlist].
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    // A URL may carry '=' in its query; only other lines are key=value pairs.
    const std::string head = lower(line.substr(0, 8));
    const bool url = head.starts_with("http://") || head.starts_with("https://");
    if (size_t eq = line.find('='); !url && eq != std::string_view::npos) {
      // Only File keys carry entries, so lines such as Title1=, Length1= or NumberOfEntries= are
      // skipped.
      if (!lower(line).starts_with("file")) continue;
      line = trim(line.substr(eq + 1));
    }
    if (std::string u = resolveEntry(base, line); !u.empty()) return u;
  }
  return "";
}

}  // namespace velmora::audio
