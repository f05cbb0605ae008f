// Index keeps a searchable SQLite index of the playable files under the media
// directory: one row per file with its size, modification time and tags, a
// full-text index over names, paths and tags when SQLite offers FTS5, a scan
// at start and then periodically. Until the first scan has finished, List
// walks the directory itself. A damaged database is deleted and rebuilt.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/cover.h"
#include "internal/errs/errs.h"
#include "internal/logging/logging.h"
#include "internal/mediaindex/db.h"
#include "internal/timebase/timebase.h"

namespace velmora::mediaindex {

struct MediaFile {
  std::string Path;  // relative to the media directory
  std::string Name;
  int64_t SizeBytes = 0;
  int64_t ModTime = 0;  // Unix seconds
  std::string Artist;
  std::string Album;
  std::string Title;
  int DurationSec = 0;
  bool HasArt = false;

  bool operator==(const MediaFile&) const = default;
};

// How far the scans have come, for a progress display.
struct Progress {
  bool Ready = false;   // the first scan has finished
  int64_t Seen = 0;     // files seen by the scan running or last finished
  int64_t Indexed = 0;  // of those, files whose tags were (re)read
  int64_t Scans = 0;    // scans finished
};

struct Options {
  // Tests switch full-text search off to exercise the LIKE fallback.
  bool DisableFTS = false;
  // Files per writer transaction.
  int BatchSize = 500;
};

// Accepted files: ".wav", ".mp3" and ".flac", in any case.
bool acceptedFile(std::string_view name);

// The FTS5 match expression for a user's query: at most 16 words, each a
// quoted prefix term; words made only of query syntax are skipped. Empty
// when nothing is left.
std::string ftsMatch(std::string_view q);

// A direct walk of the directory: accepted files without tags, by path.
errs::Result<std::vector<MediaFile>> liveWalk(const std::string& mediaDir);

class Index {
 public:
  // intervalNs ≤ 0 means 5 minutes. The clock times the rescans and stamps
  // rows; it must outlive the index.
  static errs::Result<std::unique_ptr<Index>> Open(std::string mediaDir, std::string dbPath,
                                                   int64_t intervalNs, logging::Logger log,
                                                   timebase::TimeSource& time, Options opts = {});
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  void Start();
  void Close();

  errs::Result<std::vector<MediaFile>> List();
  errs::Result<std::vector<MediaFile>> Search(std::string_view q, int limit, int offset);
  std::optional<audio::CoverImage> Cover(const std::string& relPath);

  bool FullText() const { return fts_; }
  Progress ScanProgress() const;

  struct ScanCounts {
    int64_t seen = 0, indexed = 0, touched = 0, removed = 0;
  };
  // One scan, run by the scan task; public for tests and benchmarks.
  errs::Result<ScanCounts> scanOnce(std::stop_token stop);

 private:
  Index(std::string mediaDir, std::string dbPath, int64_t intervalNs, logging::Logger log,
        timebase::TimeSource& time, Options opts);
  errs::Status open();
  void closeHandles();
  void loop(std::stop_token stop);
  void upgradeFullText(std::stop_token stop);
  struct fileEntry;
  errs::Status flushBatch(std::vector<fileEntry>& batch, int64_t gen, ScanCounts& counts);
  errs::Result<std::vector<MediaFile>> query(std::string_view sql,
                                             const std::vector<std::string>& textArgs, int limit,
                                             int offset);
  errs::Result<std::vector<MediaFile>> searchFullText(const std::string& expr, int limit,
                                                      int offset);

  const std::string mediaDir_;
  const std::string dbPath_;
  const int64_t intervalNs_;
  logging::Logger log_;
  timebase::TimeSource& time_;
  const Options opts_;
  std::unique_ptr<Conn> wdb_;
  std::unique_ptr<ReaderPool> rdb_;
  bool fts_ = false;
  int64_t lastGen_ = 0;  // the scan task's (or a test's) own
  // Unreadable directories already warned about (the scan task's own).
  static constexpr size_t kMaxWarnedDirs = 256;
  std::set<std::string> warnedUnreadable_;
  std::atomic<bool> ready_{false};
  std::atomic<int64_t> seen_{0}, indexed_{0}, scans_{0};
  std::once_flag closeOnce_;
  std::jthread task_;
};

}  // namespace velmora::mediaindex
