#include "internal/mediaindex/index.h"

#include <unistd.h>

#include <cerrno>

#include "internal/mediaindex/rank.h"

namespace velmora::mediaindex {

namespace {
constexpr int kSchemaVersion = 1;
constexpr int64_t kDefaultInterval = 5 * 60 * timebase::kSecond;
constexpr int kReaders = 4;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS files ("
    "id INTEGER PRIMARY KEY, "
    "path TEXT NOT NULL UNIQUE, "
    "name TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "modtime INTEGER NOT NULL, "
    "artist TEXT NOT NULL DEFAULT '', "
    "album TEXT NOT NULL DEFAULT '', "
    "title TEXT NOT NULL DEFAULT '', "
    "duration INTEGER NOT NULL DEFAULT 0, "
    "has_art INTEGER NOT NULL DEFAULT 0, "
    "indexed_at INTEGER NOT NULL, "
    "seen_gen INTEGER NOT NULL)";
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_files_seen_gen ON files(seen_gen)";
// The prefix index answers the quoted prefix terms of short words (a search
// typed as far as "rock") from one doclist instead of merging the doclists of
// every longer word that starts so. SQLite keeps a virtual table's
// definition as "CREATE VIRTUAL TABLE " and the text from its name on, which
// is how a table made without the option is told apart.
constexpr std::string_view kFTSDefinition =
    "files_fts USING fts5("
    "name, path, artist, album, title, content='files', content_rowid='id', "
    "tokenize='unicode61 remove_diacritics 2', prefix='2 3 4')";
constexpr const char* kCreateTriggers =
    "CREATE TRIGGER IF NOT EXISTS files_ai AFTER INSERT ON files BEGIN "
    "INSERT INTO files_fts(rowid, name, path, artist, album, title) "
    "VALUES (new.id, new.name, new.path, new.artist, new.album, new.title); END;"
    "CREATE TRIGGER IF NOT EXISTS files_ad AFTER DELETE ON files BEGIN "
    "INSERT INTO files_fts(files_fts, rowid, name, path, artist, album, title) "
    "VALUES ('delete', old.id, old.name, old.path, old.artist, old.album, old.title); END;"
    "CREATE TRIGGER IF NOT EXISTS files_au AFTER UPDATE OF name, path, artist, album, title "
    "ON files WHEN old.name IS NOT new.name OR old.path IS NOT new.path OR "
    "old.artist IS NOT new.artist OR old.album IS NOT new.album OR old.title IS NOT new.title "
    "BEGIN "
    "INSERT INTO files_fts(files_fts, rowid, name, path, artist, album, title) "
    "VALUES ('delete', old.id, old.name, old.path, old.artist, old.album, old.title); "
    "INSERT INTO files_fts(rowid, name, path, artist, album, title) "
    "VALUES (new.id, new.name, new.path, new.artist, new.album, new.title); END;";

// Removes a file; one that does not exist is no error.
errs::Status removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return errs::Fail(errs::Sys("remove", path, errno));
  return {};
}
}  // namespace

Index::Index(std::string mediaDir, std::string dbPath, int64_t intervalNs, logging::Logger log,
             timebase::TimeSource& time, Options opts)
    : mediaDir_(std::move(mediaDir)),
      dbPath_(std::move(dbPath)),
      intervalNs_(intervalNs > 0 ? intervalNs : kDefaultInterval),
      log_(log.With({"comp", "mediaindex"})),
      time_(time),
      opts_(opts) {}

errs::Result<std::unique_ptr<Index>> Index::Open(std::string mediaDir, std::string dbPath,
                                                 int64_t intervalNs, logging::Logger log,
                                                 timebase::TimeSource& time, Options opts) {
  std::unique_ptr<Index> ix(
      new Index(std::move(mediaDir), std::move(dbPath), intervalNs, std::move(log), time, opts));
  auto st = ix->open();
  if (st) return ix;
  ix->log_.Warn("media index unusable, rebuilding", {{"err", st.error()}});
  ix->closeHandles();
  errs::Status rm;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto r = removeIfPresent(ix->dbPath_ + suffix);
    if (!r && rm) rm = r;
  }
  if (!rm)
    return errs::Fail(
        errs::Wrapf(st.error(), "open media index: {} (rebuild: {})", st.error(), rm.error()));
  if (auto again = ix->open(); !again)
    return errs::Fail(errs::Wrap(again.error(), "open media index after rebuild"));
  return ix;
}

errs::Status Index::open() {
  auto w = Conn::Open(dbPath_, false);
  if (!w) return errs::Fail(w.error());
  wdb_ = std::move(*w);
  auto fail = [&](errs::Error e) -> errs::Status {
    wdb_.reset();
    return errs::Fail(std::move(e));
  };
  auto check = wdb_->QueryText("PRAGMA quick_check");
  if (!check) return fail(check.error());
  if (*check != "ok") return fail(errs::Errorf("quick_check: {}", *check));
  for (const char* sql : {kCreateTable, kCreateIndex}) {
    if (auto st = wdb_->Exec(sql); !st) return fail(errs::Wrap(st.error(), "migrate"));
  }
  if (auto st = wdb_->Exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)); !st)
    return fail(errs::Wrap(st.error(), "migrate"));

  fts_ = false;
  if (!opts_.DisableFTS) {
    if (auto st = wdb_->Exec(fmt::format("CREATE VIRTUAL TABLE IF NOT EXISTS {}", kFTSDefinition));
        !st) {
      log_.Warn("FTS5 unavailable, search falls back to LIKE", {{"err", st.error()}});
    } else if (auto tr = wdb_->Exec(kCreateTriggers); !tr) {
      log_.Warn("FTS trigger install failed; search falls back to LIKE",
                {{"err", errs::Wrap(tr.error(), "install triggers")}});
    } else {
      fts_ = true;
    }
  }
  ReaderPool::Setup setup;
  if (fts_)
    setup = [this](Conn& c) -> errs::Status {
      // Without it the built-in function ranks: the same order, only slower.
      if (auto st = installRanking(c.Raw(), "bm25"); !st)
        log_.Warn("search ranking falls back to the built-in bm25", {{"err", st.error()}});
      return {};
    };
  rdb_ = std::make_unique<ReaderPool>(dbPath_, kReaders, std::move(setup));
  auto ping = rdb_->Acquire();
  if (!ping) {
    rdb_.reset();
    return fail(ping.error());
  }
  return {};
}

void Index::closeHandles() {
  if (rdb_) rdb_->Close();
  rdb_.reset();
  wdb_.reset();
}

void Index::Start() {
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void Index::loop(std::stop_token stop) {
  auto report = [&](const errs::Result<ScanCounts>& r, const char* failMsg) {
    if (!r) {
      if (!stop.stop_requested()) log_.Warn(failMsg, {{"err", r.error()}});
      return;
    }
    scans_++;
    log_.Debug("media scan", {{"seen", r->seen},
                              {"indexed", r->indexed},
                              {"touched", r->touched},
                              {"removed", r->removed}});
  };
  if (fts_) upgradeFullText(stop);
  report(scanOnce(stop), "initial media scan failed");
  ready_ = true;
  int64_t next = time_.Now() + intervalNs_;
  while (time_.SleepUntil(next, stop)) {
    report(scanOnce(stop), "media rescan failed");
    next = time_.Now() + intervalNs_;
  }
}

// A full-text table of an older definition still answers every search (only
// slower), so it is replaced here by the scan task rather than in Open, where
// a large library would hold up the node's start. So is a table that does not
// hold one row per file: one made when the database had been written without
// full-text search starts empty, and the rows of files that do not change
// never reach it through the triggers. Readers keep searching the old table
// until the rebuild commits; a failed rebuild leaves it in place.
void Index::upgradeFullText(std::stop_token stop) {
  auto sql = wdb_->QueryText("SELECT sql FROM sqlite_schema WHERE name='files_fts'");
  auto inStep = wdb_->QueryText(
      "SELECT (SELECT count(*) FROM files) = (SELECT count(*) FROM files_fts_docsize)");
  if (!sql) return;
  if (*sql == fmt::format("CREATE VIRTUAL TABLE {}", kFTSDefinition) && inStep && *inStep == "1")
    return;
  log_.Info("rebuilding full-text index");
  const int64_t t0 = time_.Now();
  // Rebuilding a large library takes a while; Close must not wait for it.
  auto st = wdb_->Exec(
      fmt::format(
          "BEGIN IMMEDIATE; DROP TRIGGER IF EXISTS files_ai; DROP TRIGGER IF EXISTS files_ad; "
          "DROP TRIGGER IF EXISTS files_au; DROP TABLE files_fts; CREATE VIRTUAL TABLE {}; "
          "INSERT INTO files_fts(files_fts) VALUES('rebuild'); {} COMMIT;",
          kFTSDefinition, kCreateTriggers),
      stop);
  if (!st) {
    (void)wdb_->Exec("ROLLBACK");
    if (!stop.stop_requested()) log_.Warn("full-text index rebuild failed", {{"err", st.error()}});
    return;
  }
  log_.Info("full-text index rebuilt", {{"ms", (time_.Now() - t0) / timebase::kMillisecond}});
}

void Index::Close() {
  std::call_once(closeOnce_, [&] {
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
    closeHandles();
  });
}

Index::~Index() {
  Close();
}

Progress Index::ScanProgress() const {
  return Progress{.Ready = ready_.load(),
                  .Seen = seen_.load(),
                  .Indexed = indexed_.load(),
                  .Scans = scans_.load()};
}

std::optional<audio::CoverImage> Index::Cover(const std::string& relPath) {
  return audio::CoverArt("file:" + relPath, mediaDir_);
}

}  // namespace velmora::mediaindex
