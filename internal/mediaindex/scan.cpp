#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>

#include "internal/audio/cover.h"
#include "internal/mediaindex/index.h"

namespace velmora::mediaindex {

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

struct devIno {
  dev_t dev;
  ino_t ino;
  bool operator==(const devIno&) const = default;
};
struct devInoHash {
  size_t operator()(const devIno& d) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(d.ino) * 0x9E3779B97F4A7C15ULL ^
                                 static_cast<uint64_t>(d.dev));
  }
};
using seenSet = std::unordered_set<devIno, devInoHash>;

// Closes a directory's descriptor when the walk leaves it.
struct fdCloser {
  int fd;
  ~fdCloser() { ::close(fd); }
};

struct dirEntry {
  std::string name;
  unsigned char type;  // d_type: DT_UNKNOWN when the file system does not tell
};

struct walker {
  const std::string& root;
  const visitFn& visit;
  // Directories below the root that could not be read for want of
  // permission, with the reason; may be null.
  std::vector<std::pair<std::string, std::string>>* unreadable;
  seenSet seenDirs;
  // One buffer for the whole walk: a directory is read to its end before
  // the walk descends into any of its entries.
  std::vector<char> buf = std::vector<char>(64 * 1024);

  void passOver(std::string path, const char* op, int err) {
    if (unreadable != nullptr)
      unreadable->emplace_back(std::move(path), errs::Sys(op, "", err).Text());
  }

  std::string full(const std::string& rel, std::string_view name) const {
    std::string p = root;
    if (!rel.empty()) (p += "/") += rel;
    if (!name.empty()) (p += "/") += name;
    return p;
  }

  // The entries that may be audio files or lead to some, in byte order of
  // their names.
  errs::Status read(int dfd, const std::string& rel, std::vector<dirEntry>& entries) {
    for (;;) {
      ssize_t n = ::getdents64(dfd, buf.data(), buf.size());
      if (n < 0) return errs::Fail(errs::Sys("walk", full(rel, ""), errno));
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* de = reinterpret_cast<const struct dirent64*>(buf.data() + off);
        off += de->d_reclen;
        std::string_view name(de->d_name);
        if (name == "." || name == "..") continue;
        const unsigned char t = de->d_type;
        if (t == DT_REG && !acceptedFile(name)) continue;
        if (t != DT_REG && t != DT_DIR && t != DT_LNK && t != DT_UNKNOWN)
          continue;  // devices, pipes and sockets are never audio files
        entries.push_back(dirEntry{std::string(name), t});
      }
    }
    std::sort(entries.begin(), entries.end(),
              [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
    return {};
  }

  // The walk works relative to each directory's descriptor (openat, fstatat)
  // rather than on full path strings, so the kernel resolves one name per
  // call, and it trusts the entry type the directory reports: a regular file
  // that is not audio costs no stat at all. Links and entries of unknown type
  // are stat'ed, following the link, as before.
  errs::Status dir(int dfd, const std::string& rel, int depth) {
    std::vector<dirEntry> entries;
    if (auto st = read(dfd, rel, entries); !st) return st;
    for (const auto& e : entries) {
      struct stat st {};
      bool isDir = e.type == DT_DIR;
      if (!isDir) {
        if (::fstatat(dfd, e.name.c_str(), &st, 0) != 0) {
          const int err = errno;
          if (err == ENOENT || err == ELOOP)  // vanished, or a dangling or looping link
            continue;
          // Only a link can get here so: its target lies behind a directory
          // the node may not enter (its own directory was checked on entry).
          if (err == EACCES) {
            passOver(full(rel, e.name), "stat", err);
            continue;
          }
          return errs::Fail(errs::Sys("stat", full(rel, e.name), err));
        }
        isDir = S_ISDIR(st.st_mode);
      }
      std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
      if (!isDir) {
        if (S_ISREG(st.st_mode) && acceptedFile(e.name)) {
          if (auto s = visit(childRel, e.name, st); !s) return s;
        }
        continue;
      }
      if (depth >= kMaxDepth) continue;
      int fd = ::openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ELOOP || err == ENOTDIR) continue;  // gone or replaced
        // One directory the node may not read (a file system's lost+found,
        // another user's folder) must not cost the rest of the library:
        // it is passed over and reported.
        if (err == EACCES || err == EPERM) {
          passOver(full(rel, e.name), "open", err);
          continue;
        }
        return errs::Fail(errs::Sys("walk", full(rel, e.name), err));
      }
      fdCloser closer{fd};
      // The open directory itself says which real directory it is, however
      // it was reached. Its "." is looked up rather than the descriptor
      // stat'ed: that needs leave to enter it, which a directory the node may
      // list but not enter lacks, and whose files would otherwise each be
      // passed over without a word.
      if (::fstatat(fd, ".", &st, 0) != 0) {
        const int err = errno;
        if (err != EACCES) return errs::Fail(errs::Sys("stat", full(rel, e.name), err));
        passOver(full(rel, e.name), "enter", err);
        continue;
      }
      if (!seenDirs.insert({st.st_dev, st.st_ino}).second) continue;
      if (auto s = dir(fd, childRel, depth + 1); !s) return s;
    }
    return {};
  }
};

errs::Status walk(const std::string& root, const visitFn& visit,
                  std::vector<std::pair<std::string, std::string>>* unreadable = nullptr) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return errs::Fail(errs::Sys("walk", root, errno));
  }
  fdCloser closer{fd};
  walker w{root, visit, unreadable, {}};
  // The root itself must be entered, not only listed: a media directory that
  // cannot be is an error, not a library without files (a scan would empty
  // the index).
  struct stat st {};
  if (::fstatat(fd, ".", &st, 0) != 0) return errs::Fail(errs::Sys("walk", root, errno));
  w.seenDirs.insert({st.st_dev, st.st_ino});
  return w.dir(fd, "", 0);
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
  std::vector<std::pair<std::string, std::string>> unreadable;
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
      },
      &unreadable);
  for (const auto& [path, why] : unreadable) {
    // Once per directory while the node runs: a rescan every few minutes
    // would otherwise repeat the same warning all day.
    if (warnedUnreadable_.size() < kMaxWarnedDirs && warnedUnreadable_.insert(path).second)
      log_.Warn("media directory unreadable, skipped", {{"path", path}, {"err", why}});
    else
      log_.Debug("media directory unreadable, skipped", {{"path", path}, {"err", why}});
  }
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
