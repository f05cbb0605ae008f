/*
 * Resolves file URIs to paths confined to the media directory, and opens them as playable sources.
 * openFile runs resolveFilePath, opens the file, reads tags and checks for folder art, rewinds,
 * picks a decoder from the extension and wraps it in a framer inside a fileSource. The path
 * helpers work purely on strings, never touching the filesystem, and the containment check in
 * resolveFilePath rests on cleanPath and relPath.
 */
#include "internal/audio/file.h"
#include "internal/audio/text.h"

#include <unistd.h>

#include <cctype>
#include <vector>

#include "internal/audio/cover.h"
#include "internal/audio/tags.h"

namespace velmora::audio {

using text::lower;
using text::trim;

namespace {

// Empty pieces from doubled, leading or trailing slashes are dropped, so "/a//b/" gives "a" and
// "b".
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The path from base to target, both cleaned; nullopt when there is none.
std::optional<std::string> relPath(std::string_view basePath, std::string_view targPath) {
  // Both sides are cleaned first so equal paths written differently compare equal. A base of "."
  // is treated as empty, making it the common prefix of any relative target.
  std::string base = cleanPath(basePath), targ = cleanPath(targPath);
  if (base == targ) return ".";
  if (base == ".") base.clear();
  const bool baseAbs = !base.empty() && base[0] == '/';
  const bool targAbs = !targ.empty() && targ[0] == '/';
  // An absolute and a relative path have no lexical relation, so mixing them yields nullopt.
  if (baseAbs != targAbs) return std::nullopt;
  auto b = splitPath(base), t = splitPath(targ);
  size_t i = 0;
  while (i < b.size() && i < t.size() && b[i] == t[i])
    i++;
  std::string out;
  // Each base element past the common prefix costs one "..". Example: base "a/b" and target
  // "a/c/d" share "a" and give "../c/d".
  for (size_t k = i; k < b.size(); k++) {
    // A ".." left in the base past the shared prefix names an unknown directory that cannot be
    // climbed out of lexically, so no path is returned.
    if (b[k] == "..") return std::nullopt;
    out += out.empty() ? ".." : "/..";
  }
  for (size_t k = i; k < t.size(); k++) {
    if (!out.empty()) out += '/';
    out += t[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

// ".." removes the previous element. At the root of an absolute path it is dropped, and in a
// relative path with nothing to remove it is kept, so "../a/../b" gives "../b" and "/../x" gives
// "/x".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool abs = p[0] == '/';
  std::vector<std::string_view> out;
  for (auto part : splitPath(p)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!abs) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string r = abs ? "/" : "";
  for (size_t i = 0; i < out.size(); i++) {
    if (i > 0) r += '/';
    r += out[i];
  }
  return r.empty() ? "." : r;
}

// Trailing slashes are ignored, so "a/b/" gives "b", and a path of only slashes gives "/".
std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/')
    p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string dirName(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // Keeps the slash so "a/b" is cut to "a/" and "/x" to "/"; cleanPath then turns these into "a"
  // and "/".
  return cleanPath(p.substr(0, i + 1));
}

// Scans back and stops at a slash, so "dir.v2/track" has no extension and "x.tar.gz" gives ".gz".
std::string extOf(std::string_view p) {
  for (size_t i = p.size(); i > 0; i--) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

errs::Result<std::string> resolveFilePath(std::string_view uri, std::string_view mediaDir) {
  std::string_view rest = uri;
  // The "file" scheme is matched in any case. Text before a colon that is not "file" stays as part
  // of the path.
  if (size_t c = rest.find(':'); c != std::string_view::npos && lower(rest.substr(0, c)) == "file")
    rest.remove_prefix(c + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (!rest.empty() && rest[0] == '/') return errs::Fail(ErrPathEscape);
  const std::string rel = cleanPath(rest);
  const std::string joined = cleanPath(std::string(mediaDir) + "/" + rel);
  // The joined path must stay at or below mediaDir. With "/music", "../music/a.flac" joins to
  // "/music/a.flac", relPath gives "a.flac" and it is accepted, while "../a.flac" gives ".." and
  // is refused. Without a mediaDir the cleaned relative path itself is checked.
  auto r = mediaDir.empty() ? std::optional<std::string>(rel) : relPath(mediaDir, joined);
  if (!r || *r == ".." || r->starts_with("../")) return errs::Fail(ErrPathEscape);
  return mediaDir.empty() ? rel : joined;
}

// An empty title means no metadata at all, even when other fields such as duration or art are set.
std::optional<TrackMetadata> fileSource::Metadata() {
  if (meta.Title.empty()) return std::nullopt;
  return meta;
}

errs::Status fileSource::Seek(double seconds) {
  // After Close the file the framer reads from is closed, so seeks are refused.
  if (closed) return errs::Fail(ErrNotSeekable);
  return fr->seek(seconds);
}

errs::Status fileSource::Close() {
  if (closed) return {};
  closed = true;
  return f->Close();
}

errs::Result<SourcePtr> openFile(std::stop_token, const std::string& uri,
                                 const std::string& mediaDir) {
  auto path = resolveFilePath(uri, mediaDir);
  if (!path) return errs::Fail(path.error());
  const errs::Error kind(ErrCannotOpen);
  auto f = File::Open(*path);
  if (!f)
    return errs::Fail(errs::Wrapf(kind, "{}: open {}: {}", kind, errs::Quote(uri), f.error()));
  TrackMetadata meta = ReadTags(**f, baseName(*path));
  // Folder artwork is looked for only when the tags report none.
  if (!meta.HasArt) meta.HasArt = !folderCover(*path).empty();
  // ReadTags reads from the same File, so the position is rewound before the decoder sees the
  // stream.
  if (auto pos = (*f)->Seek(0, SEEK_SET); !pos)
    return errs::Fail(errs::Wrapf(kind, "{}: seek {}: {}", kind, errs::Quote(uri), pos.error()));
  std::string hint = extOf(*path);
  if (!hint.empty()) hint = lower(hint.substr(1));
  auto dec = newDecoder(**f, hint);
  if (!dec) return errs::Fail(dec.error());
  if (auto* d = dynamic_cast<durationReporter*>(dec->get())) {
    // Rounded to whole seconds with half up: 1.5 s gives 2 and 1.4 s gives 1. A missing or
    // non-positive duration leaves the value ReadTags set.
    if (auto sec = d->duration(); sec && *sec > 0) meta.DurationSec = static_cast<int>(*sec + 0.5);
  }
  auto fr = newFramer(std::move(*dec));
  return SourcePtr(new fileSource(std::move(*f), std::move(fr), std::move(meta)));
}

}  // namespace velmora::audio
