/*
 * Serves the media list, search and cover routes, and provides a library that walks the media
 * directory on each call. handleMedia calls List for a blank q and otherwise Search with limit and
 * offset from the query, then turns each file into a JSON object that leaves out empty or zero
 * optional fields. handleCover checks the uri before the library is asked for art, and replaces an
 * image type unfit for a header.
 */
#include "internal/api/media.h"

#include <algorithm>
#include <charconv>

#include "internal/api/server_impl.h"
#include "internal/audio/cover.h"

namespace velmora::api {
namespace {

// Longer cover uris are refused with 400 before any lookup.
constexpr size_t kMaxURIBytes = 4096;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

ojson toJSON(const MediaFile& f) {
  ojson j;
  j["path"] = f.Path;
  j["name"] = f.Name;
  j["sizeBytes"] = f.SizeBytes;
  j["modTime"] = f.ModTime;
  // Optional fields appear only when set, so a file with no album or a duration of 0 has no such
  // key.
  if (!f.Artist.empty()) j["artist"] = f.Artist;
  if (!f.Album.empty()) j["album"] = f.Album;
  if (!f.Title.empty()) j["title"] = f.Title;
  if (f.DurationSec != 0) j["durationSec"] = f.DurationSec;
  if (f.HasArt) j["hasArt"] = true;
  return j;
}

// The type comes from a file's tags. Anything but a short line of printable
// text would break the answer's header: a line break splits it, and the HTTP
// layer throws on a value over 64 KiB.
bool plainMIME(std::string_view t) {
  // Only 1 to 255 bytes of printable ASCII pass, which rules out CR, LF and every other control
  // byte.
  if (t.empty() || t.size() > 255) return false;
  return std::ranges::all_of(t, [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

std::optional<CoverImage> fsLister::Cover(const std::string& uri) {
  auto img = audio::CoverArt(uri, dir_);
  // No art yields nullopt, which handleCover answers with 404.
  if (!img) return std::nullopt;
  return CoverImage{std::move(img->data), std::move(img->mime)};
}

errs::Result<std::vector<MediaFile>> fsLister::List() {
  // Already by path, in byte order.
  return mediaindex::liveWalk(dir_);
}

errs::Result<std::vector<MediaFile>> fsLister::Search(const std::string& q, int limit, int offset) {
  std::string query = lower(trimSpace(q));
  std::vector<MediaFile> out;
  // A query that is empty after trimming gives an empty result without walking the directory.
  if (query.empty()) return out;
  auto all = List();
  if (!all) return all;
  // The offset skips matches, not files, and a limit of 0 or below means no limit: with four
  // matches, limit 2 and offset 1 return the second and third.
  int skipped = 0;
  for (auto& f : *all) {
    // A match is a case-insensitive substring of the name or of the whole path.
    if (lower(f.Name).find(query) == std::string::npos &&
        lower(f.Path).find(query) == std::string::npos)
      continue;
    if (skipped < offset) {
      skipped++;
      continue;
    }
    out.push_back(std::move(f));
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
  }
  return out;
}

int queryInt(const Request& r, std::string_view name, int def) {
  std::string v = trimSpace(r.Query(name));
  if (v.empty()) return def;
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Trailing bytes, negatives and values out of range fall back to def: "abc" gives 200 for limit,
  // "-1" gives 0 for offset, and "%2012" decodes and trims to 12.
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return def;
  return n;
}

void Server::Impl::handleMedia(Request& r, Response& w) {
  ojson list = ojson::array();
  // Without a library the list is an empty array with 200, not an error.
  if (!cfg.media) return w.JSON(200, list);
  std::string q = trimSpace(r.Query("q"));
  // q is already trimmed, so a q of only spaces lists everything.
  auto files = q.empty()
                   ? cfg.media->List()
                   : cfg.media->Search(q, queryInt(r, "limit", 200), queryInt(r, "offset", 0));
  if (!files) {
    log.Warn("media list failed", {{"err", files.error()}});
    return failCode(w, 500, "internal_error");
  }
  for (const auto& f : *files)
    list.push_back(toJSON(f));
  w.JSON(200, list);
}

void Server::Impl::handleCover(Request& r, Response& w) {
  if (!cfg.media) {
    // Without a library a cover is a bare 404 with an empty body.
    w.status = 404;
    return;
  }
  std::string uri = r.Query("uri");
  if (uri.empty()) return failCode(w, 400, "bad_request");
  // The lookup keeps paths inside the media directory itself; what cannot
  // name a file there is refused before touching the disk.
  if (uri.size() > kMaxURIBytes || uri.find('\0') != std::string::npos ||
      (uri.starts_with("file:") && badMediaPath(std::string_view(uri).substr(5))))
    return failCode(w, 400, "bad_request");
  // Only uris starting with "file:" have their path part checked by badMediaPath; other uris reach
  // the library unchanged.
  auto img = cfg.media->Cover(uri);
  if (!img) {
    w.status = 404;
    return;
  }
  // Set before Text, which replaces only Content-Type and keeps this header.
  w.SetHeader("Cache-Control", "public, max-age=3600");
  // A type that fails plainMIME becomes application/octet-stream; the image bytes are copied
  // unchanged into the body.
  w.Text(200, plainMIME(img->ContentType) ? img->ContentType : "application/octet-stream",
         std::string(img->Data.begin(), img->Data.end()));
}

}  // namespace velmora::api
