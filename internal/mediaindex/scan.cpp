#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include "internal/audio/cover.h"
#include "internal/mediaindex/index.h"

namespace velmora::mediaindex {

namespace fs = std::filesystem;

struct Index::fileEntry {
  std::string path;  // relative to the media directory
  std::string name;
  int64_t size = 0;
  int64_t mod = 0;  // Unix seconds
};

bool acceptedFile(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".wav" || ext == ".mp3" || ext == ".flac";
}

namespace {

// Directories are followed through links the owner placed in the tree, but
// each real directory once, so a link back up the tree cannot loop.
constexpr int kMaxDepth = 64;

// Tags are outside input: a huge one is cut (at a character boundary) rather
// than stored whole.
constexpr size_t kMaxTagBytes = 1024;

std::string clip(std::string s) {
  if (s.size() <= kMaxTagBytes) return s;
  size_t n = kMaxTagBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
    n--;
  s.resize(n);
  return s;
}

using visitFn = std::function<errs::Status(const std::string& rel, const std::string& name,
                                           const struct stat& st)>;

errs::Status walkDir(const std::string& root, const std::string& rel, int depth,
                     std::set<std::pair<dev_t, ino_t>>& seenDirs, const visitFn& visit) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return errs::Fail(errs::Sys("walk", dir, ec.value()));
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return errs::Fail(errs::Sys("walk", dir, ec.value()));
    names.push_back(it->path().filename().string());
  }
  if (ec) return errs::Fail(errs::Sys("walk", dir, ec.value()));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    std::string full = root + "/" + childRel;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ELOOP)  // vanished, or a dangling or looping link
        continue;
      return errs::Fail(errs::Sys("stat", full, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxDepth || !seenDirs.insert({st.st_dev, st.st_ino}).second) continue;
      if (auto s = walkDir(root, childRel, depth + 1, seenDirs, visit); !s) return s;
    } else if (S_ISREG(st.st_mode) && acceptedFile(name)) {
      if (auto s = visit(childRel, name, st); !s) return s;
    }
  }
  return {};
}

errs::Status walk(const std::string& root, const visitFn& visit) {
  std::set<std::pair<dev_t, ino_t>> seenDirs;
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) seenDirs.insert({st.st_dev, st.st_ino});
  return walkDir(root, "", 0, seenDirs, visit);
}

}  // namespace

errs::Result<std::vector<MediaFile>> liveWalk(const std::string& mediaDir) {
  std::vector<MediaFile> out;
  auto st = walk(
      mediaDir,
      [&](const std::string& rel, const std::string& name, const struct stat& s) -> errs::Status {
        out.push_back(MediaFile{.Path = rel,
                                .Name = name,
                                .SizeBytes = s.st_size,
                                .ModTime = s.st_mtim.tv_sec,
                                .Artist = {},
                                .Album = {},
                                .Title = {},
                                .DurationSec = 0,
                                .HasArt = false});
        return {};
      });
  if (!st) return errs::Fail(st.error());
  std::sort(out.begin(), out.end(),
            [](const MediaFile& a, const MediaFile& b) { return a.Path < b.Path; });
  return out;
}

errs::Result<Index::ScanCounts> Index::scanOnce(std::stop_token stop) {
  // Generations must differ between scans even when the clock has not
  // moved (or moved back): rows of the previous scan are told apart by it.
  const int64_t gen = std::max(time_.Now(), lastGen_ + 1);
  lastGen_ = gen;
  ScanCounts counts;
  seen_ = 0;
  indexed_ = 0;
  std::vector<fileEntry> batch;
  batch.reserve(static_cast<size_t>(opts_.BatchSize));
  auto st = walk(
      mediaDir_,
      [&](const std::string& rel, const std::string& name, const struct stat& s) -> errs::Status {
        counts.seen++;
        seen_++;
        batch.push_back(fileEntry{rel, name, s.st_size, s.st_mtim.tv_sec});
        if (static_cast<int>(batch.size()) >= opts_.BatchSize) {
          if (stop.stop_requested()) return errs::Fail(errs::Error("media scan cancelled"));
          return flushBatch(batch, gen, counts);
        }
        return {};
      });
  if (st && !batch.empty()) st = flushBatch(batch, gen, counts);
  if (!st) return errs::Fail(st.error());
  auto del = wdb_->Prepare("DELETE FROM files WHERE seen_gen<>?");
  if (!del) return errs::Fail(del.error());
  if (auto b = del->Bind(1, gen); !b) return errs::Fail(b.error());
  if (auto r = del->Step(); !r) return errs::Fail(r.error());
  counts.removed = wdb_->Changes();
  return counts;
}

errs::Status Index::flushBatch(std::vector<fileEntry>& batch, int64_t gen, ScanCounts& counts) {
  std::vector<fileEntry> entries;
  entries.swap(batch);
  if (auto st = wdb_->Exec("BEGIN IMMEDIATE"); !st) return st;
  auto body = [&]() -> errs::Status {
    auto look = wdb_->Prepare("SELECT size, modtime FROM files WHERE path=?");
    auto touch = wdb_->Prepare("UPDATE files SET seen_gen=?, indexed_at=? WHERE path=?");
    auto upsert = wdb_->Prepare(
        "INSERT INTO files(path, name, size, modtime, artist, album, title, duration, has_art, "
        "indexed_at, seen_gen) VALUES(?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(path) DO UPDATE SET "
        "name=excluded.name, size=excluded.size, modtime=excluded.modtime, "
        "artist=excluded.artist, album=excluded.album, title=excluded.title, "
        "duration=excluded.duration, has_art=excluded.has_art, indexed_at=excluded.indexed_at, "
        "seen_gen=excluded.seen_gen");
    for (auto* s : {&look, &touch, &upsert})
      if (!*s) return errs::Fail(s->error());
    const int64_t now = time_.Now() / timebase::kSecond;
    for (const auto& e : entries) {
      (void)look->Reset();
      (void)look->Bind(1, e.path);
      auto row = look->Step();
      if (!row) return errs::Fail(row.error());
      if (*row && look->Int(0) == e.size && look->Int(1) == e.mod) {
        (void)touch->Reset();
        (void)touch->Bind(1, gen);
        (void)touch->Bind(2, now);
        (void)touch->Bind(3, e.path);
        if (auto r = touch->Step(); !r) return errs::Fail(r.error());
        counts.touched++;
        continue;
      }
      auto meta = audio::Probe({}, "file:" + e.path, mediaDir_).value_or(audio::TrackMetadata{});
      (void)upsert->Reset();
      (void)upsert->Bind(1, e.path);
      (void)upsert->Bind(2, e.name);
      (void)upsert->Bind(3, e.size);
      (void)upsert->Bind(4, e.mod);
      (void)upsert->Bind(5, clip(meta.Artist));
      (void)upsert->Bind(6, clip(meta.Album));
      (void)upsert->Bind(7, clip(meta.Title));
      (void)upsert->Bind(8, int64_t{meta.DurationSec});
      (void)upsert->Bind(9, int64_t{meta.HasArt ? 1 : 0});
      (void)upsert->Bind(10, now);
      (void)upsert->Bind(11, gen);
      if (auto r = upsert->Step(); !r) return errs::Fail(r.error());
      counts.indexed++;
      indexed_++;
    }
    return {};
  };
  if (auto st = body(); !st) {
    (void)wdb_->Exec("ROLLBACK");
    return st;
  }
  return wdb_->Exec("COMMIT");
}

}  // namespace velmora::mediaindex
