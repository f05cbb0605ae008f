/*
 * Finds cover art for file URIs. imageMIME classifies a name by its lowercased extension, and
 * folderCover uses it to pick the best-named image in a file's directory. Probe and CoverArt both
 * accept only "file" URIs and resolve them against mediaDir first. Probe reads the tags and sets
 * HasArt when a folder image exists even if the tags report no art. CoverArt prefers a folder
 * image of at most 8 MiB and falls back to the embedded picture.
 */
#include "internal/audio/cover.h"
#include "internal/audio/text.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/audio/file.h"
#include "internal/audio/tags.h"

namespace velmora::audio {

using text::lower;
using text::trim;

namespace {

// 8 << 20 is 8 MiB; a larger folder image is skipped in favour of the embedded picture.
constexpr int64_t kMaxFolderImage = 8 << 20;

}  // namespace

std::string imageMIME(std::string_view name) {
  // The extension is lowercased first, so "Cover.JPG" still maps to image/jpeg.
  const std::string ext = lower(extOf(name));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  return "";
}

std::string folderCover(std::string_view path) {
  static constexpr std::array<std::string_view, 5> kNames = {"cover", "folder", "front", "album",
                                                             "albumart"};
  const std::string dir = dirName(path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "";
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems report DT_UNKNOWN, so lstat decides; a failed lstat leaves the entry
    // counted as a non-directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) names.push_back(std::move(n));
  }
  ::closedir(d);
  // Sorting plus the strict comparison below makes the first name in byte order win a tie, such as
  // "cover.jpg" over "cover.png", whatever order readdir used.
  std::sort(names.begin(), names.end());
  // find returns end for an unlisted stem, giving rank 5, which is never below this start value,
  // so only the listed names can be chosen.
  size_t bestRank = kNames.size();
  std::string best;
  for (const auto& n : names) {
    if (imageMIME(n).empty()) continue;
    // The stem is compared lowercased: "Folder.PNG" gives "folder", rank 1.
    const std::string stem = lower(n.substr(0, n.size() - extOf(n).size()));
    auto it = std::find(kNames.begin(), kNames.end(), stem);
    size_t rank = static_cast<size_t>(it - kNames.begin());
    if (rank < bestRank) {
      bestRank = rank;
      best = n;
    }
  }
  if (best.empty()) return "";
  return cleanPath(dir + "/" + best);
}

std::optional<TrackMetadata> Probe(std::stop_token, const std::string& uri,
                                   const std::string& mediaDir) {
  if (schemeOf(uri) != "file") return std::nullopt;
  auto path = resolveFilePath(uri, mediaDir);
  if (!path) return std::nullopt;
  auto f = File::Open(*path);
  if (!f) return std::nullopt;
  TrackMetadata m = ReadTags(**f, baseName(*path));
  if (!m.HasArt) m.HasArt = !folderCover(*path).empty();
  (void)(*f)->Close();
  return m;
}

std::optional<CoverImage> CoverArt(const std::string& uri, const std::string& mediaDir) {
  if (schemeOf(uri) != "file") return std::nullopt;
  auto path = resolveFilePath(uri, mediaDir);
  if (!path) return std::nullopt;
  if (std::string img = folderCover(*path); !img.empty()) {
    struct stat st {};
    // A failed stat, an empty file or one over the limit falls through to the embedded picture.
    if (::stat(img.c_str(), &st) == 0 && st.st_size > 0 && st.st_size <= kMaxFolderImage) {
      if (auto f = File::Open(img)) {
        std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
        std::optional<errs::Error> err;
        size_t n = readFull(**f, data, err);
        data.resize(n);
        // A short read keeps the bytes it got; zero bytes falls through to the embedded picture.
        if (n > 0) return CoverImage{std::move(data), imageMIME(img)};
      }
    }
  }
  auto f = File::Open(*path);
  if (!f) return std::nullopt;
  auto pic = embeddedPicture(**f, baseName(*path));
  if (!pic || pic->data.empty()) return std::nullopt;
  return CoverImage{std::move(pic->data),
                    pic->mime.empty() ? "application/octet-stream" : pic->mime};
}

}  // namespace velmora::audio
