/*
 * Exercises the media index end to end against temporary directories and a fake clock. Each test
 * writes small tagged WAV files with taggedWav, opens an Index through the fixture and either
 * calls scanOnce directly or starts the scan task. Calling scanOnce directly leaves the index not
 * ready, so List still walks the directory. Some tests open a second Conn on the same database
 * file to compare rankings, or to replace the full-text table with an older definition. Others
 * drive Conn alone to check stoppable Exec, or run liveWalk in a forked child to check
 * permissions.
 */
#include "internal/mediaindex/index.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/audio/testutil.h"
#include "internal/mediaindex/rank.h"
#include "tests/support/tempdir.h"

namespace velmora::mediaindex {

// Failures name the rows rather than dump their bytes.
void PrintTo(const MediaFile& f, std::ostream* os) {
  *os << f.Path;
}

namespace {

namespace tu = audio::testutil;
using testsupport::TempDir;
using testsupport::WriteFile;

// A short WAV with an ID3v1 tag at its end, where the tag reader looks.
std::string taggedWav(const std::string& title, const std::string& artist, const std::string& album,
                      int samples = 4) {
  // ID3v1 fields are Latin-1, fixed width, padded with NULs.
  auto field = [](const std::string& utf8, size_t width) {
    // In UTF-8, a lead byte 0xC3 followed by a byte b stands for the Latin-1 character b + 0x40.
    // For example "é" is C3 A9, which becomes E9. Every other byte is copied as it is, so ASCII
    // stays unchanged.
    std::string out;
    for (size_t i = 0; i < utf8.size(); i++) {
      auto c = static_cast<unsigned char>(utf8[i]);
      if (c == 0xC3 && i + 1 < utf8.size())
        out += static_cast<char>(static_cast<unsigned char>(utf8[++i]) + 0x40);
      else
        out += static_cast<char>(c);
    }
    // Padding, or cutting, to the exact width keeps each field at its fixed offset inside the tag.
    out.resize(width, '\0');
    return out;
  };
  // The PCM is samples * 4 zero bytes, so the default of 4 gives 16 bytes. Every default call
  // therefore yields a file of the same size, whatever its tags say, which the same-size test
  // below relies on.
  std::string pcm(static_cast<size_t>(samples) * 4, '\0');
  // The tail is "TAG" (3 bytes), three 30-byte fields (90), 34 zero bytes and one final byte: 128
  // bytes appended after the RIFF data.
  return tu::Riff(tu::Chunk("fmt ", tu::FmtBody(1, 2, 48000, 16)) + tu::Chunk("data", pcm)) +
         "TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + std::string(34, '\0') +
         std::string(1, '\xff');
}

// Access and modification times are both set to the given whole second. The scan compares the
// stored modtime with the file's, so tests use this to force or avoid a tag re-read.
void setMTime(const std::string& path, int64_t sec) {
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// One media directory and one data directory per test. The FakeTime lets tests advance the rescan
// clock and wait until the scan task sleeps. Every log line is captured so tests can assert on
// messages.
struct fixture {
  TempDir media, data;
  timebase::FakeTime time;
  std::vector<std::string> logs;

  logging::Logger log() {
    return logging::Logger(logging::Level::Debug,
                           [this](std::string_view l) { logs.emplace_back(l); });
  }
  std::unique_ptr<Index> open(Options opts = {}) {
    // An interval of 0 selects the default of five minutes, which the List test relies on when it
    // advances the clock.
    auto ix = Index::Open(media.Path(), data / "media.db", 0, log(), time, opts);
    // A failed open is recorded as a test failure and returned as null, so callers ASSERT on the
    // pointer.
    EXPECT_TRUE(ix) << (ix ? "" : ix.error().Text());
    return ix ? std::move(*ix) : nullptr;
  }
  // The match is by substring, so a message is found even when fields are appended to it.
  bool logged(std::string_view text) const {
    for (const auto& l : logs)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// Results are compared by path alone; the paths also give the order in which Search returned the
// rows.
std::vector<std::string> paths(const std::vector<MediaFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files)
    out.push_back(f.Path);
  return out;
}

using V = std::vector<std::string>;

// Only the three audio extensions count, in any case (".MP3" included); the .txt and .jpg files
// are neither seen nor indexed.
TEST(MediaIndexTest, ScanIndexesAudioFilesWithTagsAndFollowsChanges) {
  fixture f;
  WriteFile(f.media / "a/one.wav", taggedWav("First Song", "The Band", "Debut"));
  WriteFile(f.media / "Song.MP3", "not really an mp3");
  WriteFile(f.media / "a/notes.txt", "x");
  WriteFile(f.media / "a/cover.jpg", "x");
  WriteFile(f.media / "b/two.flac", "not really flac");
  auto ix = f.open();
  ASSERT_TRUE(ix);

  auto c = ix->scanOnce({});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->seen, 3);
  EXPECT_EQ(c->indexed, 3);
  // A limit of 0 means the default page size. "song" matches Song.MP3 by its name and a/one.wav by
  // its title "First Song".
  auto list = ix->Search("song", 0, 0);
  ASSERT_TRUE(list);
  EXPECT_EQ(paths(*list), (V{"Song.MP3", "a/one.wav"}));

  // Same size and time: the stored tags stay although the file's changed.
  std::string one = f.media / "a/one.wav";
  // Pinning the mtime and scanning once stores that time, so the next scan can see an unchanged
  // size and time.
  setMTime(one, 1'600'000'000);
  ASSERT_TRUE(ix->scanOnce({}));
  WriteFile(one, taggedWav("Other Song", "The Band", "Debut"));
  setMTime(one, 1'600'000'000);
  c = ix->scanOnce({});
  ASSERT_TRUE(c);
  // All three rows count as touched: their generation is refreshed without reading tags. The stale
  // title "First Song" stays searchable.
  EXPECT_EQ(c->touched, 3);
  EXPECT_EQ(c->indexed, 0);
  EXPECT_EQ(paths(*ix->Search("first", 0, 0)), (V{"a/one.wav"}));

  // A new time re-reads the tags; the full-text index follows the update.
  setMTime(one, 1'600'000'100);
  // Only the changed time triggers a tag re-read. The update trigger then swaps the full-text
  // entry from "First" to "Other".
  c = ix->scanOnce({});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->indexed, 1);
  EXPECT_TRUE(ix->Search("first", 0, 0)->empty());
  EXPECT_EQ(paths(*ix->Search("other", 0, 0)), (V{"a/one.wav"}));

  // A rename and a deletion: rows follow at the next scan.
  std::filesystem::rename(one, f.media / "a/renamed.wav");
  std::filesystem::remove(f.media / "Song.MP3");
  c = ix->scanOnce({});
  ASSERT_TRUE(c);
  // The two removed rows are the old a/one.wav path and Song.MP3. The renamed file is indexed as a
  // new row under its new path.
  EXPECT_EQ(c->removed, 2);
  EXPECT_EQ(paths(*ix->Search("other", 0, 0)), (V{"a/renamed.wav"}));
  EXPECT_TRUE(ix->Search("song.mp3", 0, 0)->empty());
}

TEST(MediaIndexTest, FtsMatchQuotesPrefixTermsAndDropsSyntax) {
  struct Case {
    std::string q, want;
  };
  // Twenty words go in; only the first sixteen, w0 to w15, come out, each quoted with a trailing
  // *.
  std::string twenty;
  for (int i = 0; i < 20; i++)
    twenty += "w" + std::to_string(i) + " ";
  std::string first16;
  for (int i = 0; i < 16; i++)
    first16 += (i ? " \"w" : "\"w") + std::to_string(i) + "\"*";
  // Embedded quotes are doubled inside the quoted term. Words made only of syntax characters are
  // dropped. Operators such as NEAR( stay as plain quoted text, so the query cannot inject FTS5
  // syntax.
  const Case cases[] = {
      {"rock live", "\"rock\"* \"live\"*"},
      {"  say \"hi\"  ", "\"say\"* \"\"\"hi\"\"\"*"},
      {"\" * ^ : ( ) - + .", ""},
      {"NEAR(a b) x:y", "\"NEAR(a\"* \"b)\"* \"x:y\"*"},
      {"", ""},
      {twenty, first16},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ftsMatch(c.q), c.want) << c.q;
}

TEST(MediaIndexTest, SearchRanksDiacriticsPrefixesLimitsAndHostileQueries) {
  // The same assertions run against FTS5 and against the LIKE fallback, except for the last
  // branch.
  for (bool disableFTS : {false, true}) {
    SCOPED_TRACE(disableFTS ? "LIKE fallback" : "full text");
    fixture f;
    WriteFile(f.media / "x/cafe.wav", taggedWav("Café del Mar", "Énergie", "Ibiza"));
    for (int i = 0; i < 1100; i++)
      WriteFile(f.media / fmt::format("many/track{:04}.wav", i),
                taggedWav("Track", "Crowd", "Big"));
    // With 1101 files and 300 per transaction, the writer commits four batches: 300, 300, 300 and
    // 201.
    auto ix = f.open({.DisableFTS = disableFTS, .BatchSize = 300});
    ASSERT_TRUE(ix);
    EXPECT_EQ(ix->FullText(), !disableFTS);
    auto c = ix->scanOnce({});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->indexed, 1101);

    // The default limit is 200 rows and a requested 5000 is capped at 1000. A negative offset
    // starts from the first row.
    EXPECT_EQ(ix->Search("track", 0, 0)->size(), 200u);
    EXPECT_EQ(ix->Search("track", 5000, 0)->size(), 1000u);
    auto page = ix->Search("track", 10, -3);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->front().Path, "many/track0000.wav");
    // All track files tie on rank, so paths break the tie. Offset 1098 then holds the last two of
    // the 1100 tracks; cafe.wav does not match "track".
    EXPECT_EQ(paths(*ix->Search("track", 2, 1098)),
              (V{"many/track1098.wav", "many/track1099.wav"}));

    using namespace std::string_literals;
    // Each query must succeed, if only with no rows. The list includes quotes, operators, SQL
    // text, embedded NUL bytes and bytes that are not valid UTF-8.
    for (const std::string& q : {"\""s, "NEAR("s, "a:b"s, "*"s, "'; DROP TABLE files; --"s,
                                 "\"unterminated"s, "tra\0ck"s, "\0"s, "\xff\xfe"s}) {
      auto r = ix->Search(q, 0, 0);
      EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().Text());
    }
    EXPECT_TRUE(ix->Search("   ", 0, 0)->empty());
    if (!disableFTS) {
      // "cafe" matches "Café" through diacritic folding, and "ener" matches "Énergie" as a prefix.
      // "cafe crowd" finds nothing because every word must match the same row.
      EXPECT_EQ(paths(*ix->Search("cafe ener", 0, 0)), (V{"x/cafe.wav"}))
          << "diacritics folded, prefixes, every word must match";
      EXPECT_TRUE(ix->Search("cafe crowd", 0, 0)->empty());
    } else {
      EXPECT_EQ(paths(*ix->Search("caf", 0, 0)), (V{"x/cafe.wav"}));
      // "track0%" matches track0000 to track0999, which is 1000 rows, cut to the default 200.
      EXPECT_EQ(ix->Search("track0%", 0, 0)->size(), 200u) << "% keeps its pattern meaning";
    }
    // scanOnce was called directly and never set the ready flag, so List walks the directory
    // instead of reading the index.
    EXPECT_EQ(ix->List()->size(), 1101u) << "the first scan has not finished: a walk";
  }
}

// Rows of every size, words shared by many of them and prefixes of one
// another, so that ranks tie in large groups and differ in small ones.
void writeRankedLibrary(const TempDir& media, int n, int variant) {
  // Top-level directories use words[i % 5], so the files under "mira" (index 4) are the ones
  // removed later. Titles hold 1 to 4 words. Every ninth file has the album "kalo kalo".
  const char* words[] = {"kalo", "kalosu", "lolo", "ralo", "mira", "ka", "sulo"};
  for (int i = 0; i < n; i++) {
    std::string title;
    for (int w = 0; w <= (i * 7 + variant) % 4; w++)
      title += std::string(w ? " " : "") + words[(i * (w + 3) + variant) % 7];
    WriteFile(media / fmt::format("{}/{}/{:03}.wav", words[i % 5], words[(i / 5) % 7], i),
              taggedWav(title, words[(i / 3) % 7], i % 9 ? "Album" : "kalo kalo"));
  }
}

TEST(MediaIndexTest, SearchRanksExactlyAsTheJoinedStatementWithTheBuiltInBm25) {
  fixture f;
  writeRankedLibrary(f.media, 700, 0);
  auto ix = f.open();
  ASSERT_TRUE(ix);
  ASSERT_TRUE(ix->scanOnce({}));
  const std::string db = f.data / "media.db";
  // This second read-only connection has only the built-in bm25 until "ranked" is installed on it.
  // The two can then be compared on the same rows.
  auto plain = Conn::Open(db, true);  // the built-in bm25 only
  ASSERT_TRUE(plain);
  ASSERT_TRUE(installRanking((*plain)->Raw(), "ranked"));

  // Enough matches for the table of row sizes, few enough for the lookups.
  const std::string queries[] = {"kalo", "ka", "lolo mir", "sulo album", "k", "wav", "kalo ralo 0"};
  auto compare = [&](const char* when) {
    for (const auto& q : queries) {
      SCOPED_TRACE(std::string(when) + ": " + q);
      auto scores = (*plain)->Prepare(
          "SELECT bm25(files_fts), ranked(files_fts), bm25(files_fts, 1, 2, 0.5, 0, 3), "
          "ranked(files_fts, 1, 2, 0.5, 0, 3) FROM files_fts WHERE files_fts MATCH ?");
      ASSERT_TRUE(scores);
      ASSERT_TRUE(scores->Bind(1, ftsMatch(q)));
      int rows = 0;
      // Both the unweighted and the column-weighted scores must be bit-for-bit equal, so the
      // ranked function can replace bm25 without changing any order.
      for (; *scores->Step(); rows++) {
        ASSERT_EQ(scores->Double(0), scores->Double(1)) << "row " << rows;
        ASSERT_EQ(scores->Double(2), scores->Double(3)) << "row " << rows << ", weighted";
      }
      EXPECT_GT(rows, 0);
      // The pages cover the first rows, a short page, a middle page, the maximum limit and an
      // offset near the end of the 700 rows.
      for (auto [limit, offset] : {std::pair{50, 0}, {3, 0}, {200, 40}, {1000, 0}, {5, 690}}) {
        auto want = (*plain)->Prepare(
            "SELECT f.path FROM files_fts JOIN files AS f ON f.id = files_fts.rowid WHERE "
            "files_fts MATCH ? ORDER BY bm25(files_fts), f.path LIMIT ? OFFSET ?");
        ASSERT_TRUE(want);
        ASSERT_TRUE(want->Bind(1, ftsMatch(q)));
        ASSERT_TRUE(want->Bind(2, int64_t{limit}));
        ASSERT_TRUE(want->Bind(3, int64_t{offset}));
        V wantPaths;
        while (*want->Step())
          wantPaths.push_back(want->Text(0));
        auto got = ix->Search(q, limit, offset);
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(paths(*got), wantPaths) << "limit " << limit << " offset " << offset;
      }
    }
  };
  compare("first scan");
  // New titles and removed files change the sizes of rows and the table's
  // statistics: sizes read before must not rank the next searches.
  std::filesystem::remove_all(f.media / "mira");
  writeRankedLibrary(f.media, 350, 1);
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.media.Path()))
    if (e.is_regular_file()) setMTime(e.path(), 1'700'000'000);
  // The clock moves one second so that this scan's generation differs from the first scan's.
  f.time.Advance(timebase::kSecond);
  auto c = ix->scanOnce({});
  ASSERT_TRUE(c);
  ASSERT_GT(c->removed, 0);
  ASSERT_GT(c->indexed, 0);
  compare("after a rescan");
}

TEST(MediaIndexTest, ListWalksUntilTheFirstScanThenReadsTheIndexAndRescans) {
  fixture f;
  WriteFile(f.media / "b.wav", taggedWav("Bee", "", ""));
  WriteFile(f.media / "a.wav", taggedWav("Ay", "", ""));
  auto ix = f.open();
  ASSERT_TRUE(ix);
  auto walked = ix->List();
  ASSERT_TRUE(walked);
  EXPECT_EQ(paths(*walked), (V{"a.wav", "b.wav"}));
  EXPECT_EQ(walked->front().Title, "") << "a walk reads no tags";

  ix->Start();
  // Once the task sleeps for the first time, the initial scan has set ready, so List now reads the
  // indexed tags.
  f.time.WaitForSleepers(1);  // the first scan is done; the task waits for the next
  EXPECT_TRUE(ix->ScanProgress().Ready);
  EXPECT_EQ(ix->List()->front().Title, "Ay");

  WriteFile(f.media / "c.wav", taggedWav("Sea", "", ""));
  f.time.Advance(5 * 60 * timebase::kSecond);
  // This polls for up to about 5000 ms, since the rescan runs on the task thread after the clock
  // passes the interval.
  for (int i = 0; i < 5000 && ix->ScanProgress().Scans < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ix->ScanProgress().Scans, 2) << "the rescan runs after the default 5 minutes";
  EXPECT_EQ(paths(*ix->List()), (V{"a.wav", "b.wav", "c.wav"}));
  ix->Close();
  // Close releases the connections; List must then return an error rather than use them.
  EXPECT_FALSE(ix->List()) << "a closed index answers with an error, not a crash";
}

TEST(MediaIndexTest, ADamagedDatabaseIsDeletedWithItsCompanionsAndRebuilt) {
  fixture f;
  WriteFile(f.media / "a.wav", taggedWav("Ay", "", ""));
  std::string db = f.data / "media.db";
  // The main file is 8192 bytes of 'x' and the WAL and shared-memory files are garbage, so the
  // first open fails. Open then removes all three files and opens a fresh database.
  WriteFile(db, std::string(8192, 'x'));
  WriteFile(db + "-wal", "garbage");
  WriteFile(db + "-shm", "garbage");
  auto ix = f.open();
  ASSERT_TRUE(ix);
  EXPECT_TRUE(f.logged("media index unusable, rebuilding"));
  ASSERT_TRUE(ix->scanOnce({}));
  EXPECT_EQ(paths(*ix->Search("ay", 0, 0)), (V{"a.wav"}));
  ix->Close();
  // What was built survives a reopen.
  auto again = f.open();
  ASSERT_TRUE(again);
  EXPECT_EQ(paths(*again->Search("ay", 0, 0)), (V{"a.wav"}));
}

// Reads the stored CREATE statement of files_fts through its own read-only connection, or "" when
// the open or the query fails.
std::string fullTextDefinition(const std::string& db) {
  auto c = Conn::Open(db, true);
  EXPECT_TRUE(c);
  return c ? (*c)->QueryText("SELECT sql FROM sqlite_schema WHERE name='files_fts'").value_or("")
           : "";
}

// Replaces the full-text table by one as an earlier version made it, without
// its triggers, which opening installs again.
void makeOlderFullTextTable(const std::string& db) {
  auto c = Conn::Open(db, false);
  ASSERT_TRUE(c);
  // The old definition lacks the prefix option. The 'rebuild' refills it so it still holds one row
  // per file. This way only the definition, not a row count, makes the scan task rebuild it.
  ASSERT_TRUE(
      (*c)->Exec("DROP TRIGGER files_ai; DROP TRIGGER files_ad; DROP TRIGGER files_au; DROP TABLE "
                 "files_fts; "
                 "CREATE VIRTUAL TABLE files_fts USING fts5(name, path, artist, album, title, "
                 "content='files', content_rowid='id', tokenize='unicode61 remove_diacritics 2'); "
                 "INSERT INTO files_fts(files_fts) VALUES('rebuild');"));
  ASSERT_EQ(fullTextDefinition(db).find("prefix="), std::string::npos);
}

TEST(MediaIndexTest, AFullTextTableOfAnOlderDefinitionAnswersAsIsAndIsRebuiltOnce) {
  fixture f;
  // Words sharing prefixes of every indexed length, and rows that tie on rank.
  const char* words[] = {"kalo", "kalosu", "kal", "ka", "lolo", "kalolo", "ralo"};
  for (int i = 0; i < 40; i++)
    WriteFile(f.media / fmt::format("{}/{:02}.wav", words[i % 7], i),
              taggedWav(fmt::format("{} {}", words[i % 7], words[(i * 3) % 7]), words[(i / 7) % 7],
                        "Album"));
  std::string db = f.data / "media.db";
  const std::string queries[] = {"k", "ka", "kal", "kalo", "kalos", "kalo lol", "ral ka", "album"};
  auto answers = [&](Index& ix) {
    std::vector<std::vector<MediaFile>> out;
    for (const auto& q : queries)
      for (auto [limit, offset] : {std::pair{0, 0}, {3, 5}}) {
        auto r = ix.Search(q, limit, offset);
        EXPECT_TRUE(r) << q;
        out.push_back(r.value_or(std::vector<MediaFile>{}));
      }
    return out;
  };
  auto expectSame = [&](const std::vector<std::vector<MediaFile>>& got,
                        const std::vector<std::vector<MediaFile>>& want, const char* when) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_EQ(got[i], want[i]) << when << ": " << queries[i / 2] << (i % 2 ? " page" : "");
  };
  std::vector<std::vector<MediaFile>> want;
  {
    auto ix = f.open();
    ASSERT_TRUE(ix);
    ASSERT_TRUE(ix->scanOnce({}));
    want = answers(*ix);
    // Index 14 is the "album" query (the eighth) with limit 0, and all 40 files carry "Album".
    ASSERT_EQ(want[14].size(), 40u) << "every file is on the album";
  }
  makeOlderFullTextTable(db);
  auto ix = f.open();
  ASSERT_TRUE(ix);
  ASSERT_TRUE(ix->FullText());
  expectSame(answers(*ix), want, "the old table searched as it is");

  WriteFile(f.media / "new/late.wav", taggedWav("Kalomi", "", ""));
  ix->Start();
  // The upgrade runs before the initial scan. So late.wav reaches the new table through the
  // reinstalled insert trigger.
  f.time.WaitForSleepers(1);
  EXPECT_TRUE(f.logged("rebuilding full-text index"));
  EXPECT_TRUE(f.logged("full-text index rebuilt"));
  EXPECT_NE(fullTextDefinition(db).find("prefix='2 3 4'"), std::string::npos);
  EXPECT_EQ(paths(*ix->Search("kalom", 0, 0)), (V{"new/late.wav"}))
      << "the triggers feed the new table";
  ix->Close();
  std::filesystem::remove(f.media / "new/late.wav");
  // Without the advance, the reopened index's first scan could reuse the last generation and keep
  // the removed late.wav.
  f.time.Advance(timebase::kSecond);  // the next scan's generation differs from the last
  f.logs.clear();
  ix = f.open();
  ASSERT_TRUE(ix);
  ix->Start();
  f.time.WaitForSleepers(1);
  EXPECT_FALSE(f.logged("rebuilding full-text index")) << "rebuilt once";
  expectSame(answers(*ix), want, "rebuilt");
}

TEST(MediaIndexTest, ACloseBeforeTheRebuildOfAnOlderFullTextTableBeginsIsNotMissed) {
  fixture f;
  std::string db = f.data / "media.db";
  {
    auto ix = f.open();
    ASSERT_TRUE(ix);
    // Rows enough that a rebuild takes far longer than Start and Close take.
    auto c = Conn::Open(db, false);
    ASSERT_TRUE(c);
    // Inserting 3000 rows straight into files fires the insert trigger. makeOlderFullTextTable
    // then rebuilds them into the old table, making the later rebuild slow.
    ASSERT_TRUE(
        (*c)->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                   "INSERT INTO files(path, name, size, modtime, title, indexed_at, seen_gen) "
                   "SELECT 'd/' || i || '.wav', i || '.wav', 1, 1, 'title ' || i, 1, 1 FROM n"));
  }
  makeOlderFullTextTable(db);
  auto ix = f.open();
  ASSERT_TRUE(ix);
  // Close asks the scan task to stop before it has come to the rebuild.
  ix->Start();
  // The stop is requested at once. The stoppable Exec fails even if the rebuild had not started
  // yet, and upgradeFullText rolls back and logs nothing while stopping.
  ix->Close();
  EXPECT_FALSE(f.logged("full-text index rebuilt"));
  EXPECT_EQ(fullTextDefinition(db).find("prefix="), std::string::npos)
      << "the old table stays until a task that is not stopping replaces it";
}

TEST(MediaIndexTest, AStoppableExecEndsOnceStopIsRequestedMidWay) {
  TempDir d;
  auto c = Conn::Open(d / "t.db", false);
  ASSERT_TRUE(c);
  std::stop_source stop;
  // The stop arrives while the statements run, between two of them.
  ASSERT_EQ(sqlite3_create_function(
                (*c)->Raw(), "stop_now", 0, SQLITE_UTF8, &stop,
                [](sqlite3_context* ctx, int, sqlite3_value**) {
                  // Runs inside the SELECT, so the stop is requested after the table is created
                  // but before the long INSERT.
                  static_cast<std::stop_source*>(sqlite3_user_data(ctx))->request_stop();
                },
                nullptr, nullptr),
            SQLITE_OK);
  auto st = (*c)->Exec(
      "BEGIN; CREATE TABLE t(x); SELECT stop_now(); "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "INSERT INTO t SELECT i FROM n; COMMIT;",
      stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("interrupt"), std::string::npos) << st.error().Text();
  (void)(*c)->Exec("ROLLBACK");  // an interrupted write may have rolled back already
  // The interrupted transaction must leave no table t behind.
  EXPECT_EQ(*(*c)->QueryText("SELECT count(*) FROM sqlite_schema WHERE name='t'"), "0");
  // A token already stopped makes the stoppable Exec fail before any statement runs.
  EXPECT_FALSE((*c)->Exec("CREATE TABLE u(x)", stop.get_token())) << "stopped before it began";
  EXPECT_TRUE((*c)->Exec("CREATE TABLE u(x)")) << "the plain Exec is not stopped";
}

TEST(MediaIndexTest, RowsWrittenWithoutFullTextSearchReachTheTableMadeLater) {
  fixture f;
  WriteFile(f.media / "a.wav", taggedWav("Ay", "", ""));
  {
    // The row is written while no full-text table exists. The later open creates an empty one with
    // the current definition, and the row count mismatch (1 against 0) then triggers the rebuild.
    auto ix = f.open({.DisableFTS = true});
    ASSERT_TRUE(ix);
    ASSERT_TRUE(ix->scanOnce({}));
  }
  auto ix = f.open();
  ASSERT_TRUE(ix);
  ASSERT_TRUE(ix->FullText());
  // The file is unchanged: the scan only touches its row, which fires no
  // trigger.
  ix->Start();
  f.time.WaitForSleepers(1);
  EXPECT_TRUE(f.logged("full-text index rebuilt"));
  EXPECT_EQ(paths(*ix->Search("ay", 0, 0)), (V{"a.wav"}));
}

TEST(MediaIndexTest, WalksFollowLinksOnceWithoutLooping) {
  fixture f;
  TempDir elsewhere;
  WriteFile(f.media / "d/a.wav", taggedWav("Ttt", "", ""));
  WriteFile(elsewhere / "x.wav", taggedWav("Ttt", "", ""));
  // "up" points back at the media root, a loop the walk must enter only once. The dangling link is
  // passed over. The alias and the linked directory each add one file.
  ASSERT_EQ(::symlink("..", (f.media / "d/up").c_str()), 0);
  ASSERT_EQ(::symlink("a.wav", (f.media / "d/alias.wav").c_str()), 0);
  ASSERT_EQ(::symlink("gone.wav", (f.media / "d/dangling.wav").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.Path().c_str(), (f.media / "d/linked").c_str()), 0);
  auto ix = f.open();
  ASSERT_TRUE(ix);
  auto c = ix->scanOnce({});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->seen, 3)
      << "the file, its alias and the linked directory's; the loop is walked once";
  auto all = ix->Search("ttt", 0, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(paths(*all), (V{"d/a.wav", "d/alias.wav", "d/linked/x.wav"}));
}

// A directory the node may not read (a file system's lost+found, owned by
// root) or may list but not enter is passed over: the rest of the library is
// still listed. A media directory the node may not enter is an error, not an
// empty library. Root reads everything, so the walk runs in a child that
// gives up root first.
TEST(MediaIndexTest, AnUnreadableDirectoryIsPassedOverNotTheWholeWalk) {
  TempDir media;
  WriteFile(media / "a/x.wav", taggedWav("X", "", ""));
  WriteFile(media / "lost+found/hidden.wav", taggedWav("H", "", ""));
  WriteFile(media / "shared/listed.wav", taggedWav("L", "", ""));
  WriteFile(media / "z/y.wav", taggedWav("Y", "", ""));
  auto walkAsNobody = [&]() -> std::string {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      ::close(fds[0]);
      std::string out;
      if (::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        out = "skip";
      } else {
        auto all = liveWalk(media.Path());
        if (!all) {
          out = "error: " + all.error().Text();
        } else {
          for (const auto& m : *all)
            out += m.Path + " ";
        }
      }
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    // Reads until EOF, which comes once the child has exited and its write end is closed.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return got;
  };
  // Modes the owner is bound by too, so the test means the same run as root
  // or not; they are given back before the directory is removed.
  struct mode {
    std::string path;
    ::mode_t m;
  };
  // ASSERT inside the lambda only returns from the lambda; the test still continues.
  auto chmodAll = [](const std::vector<mode>& ms) {
    for (const auto& [p, m] : ms)
      ASSERT_EQ(::chmod(p.c_str(), m), 0) << p;
  };
  // Restoring 0755 lets the temporary directories be removed afterwards.
  const std::vector<mode> restored = {
      {media.Path(), 0755}, {media / "lost+found", 0755}, {media / "shared", 0755}};
  // lost+found with mode 0 cannot be listed, and shared with 0644 can be listed but not entered.
  // Both are passed over, leaving a/x.wav and z/y.wav in path order.
  chmodAll({{media.Path(), 0755}, {media / "lost+found", 0}, {media / "shared", 0644}});
  std::string got = walkAsNobody();
  if (got == "skip") {
    chmodAll(restored);
    GTEST_SKIP() << "cannot give up root here";
  }
  EXPECT_EQ(got, "a/x.wav z/y.wav ");
  // With the media root itself not enterable, the walk must fail with an error naming the root,
  // not return an empty library.
  chmodAll({{media.Path(), 0644}});
  got = walkAsNobody();
  EXPECT_TRUE(got.starts_with("error: walk " + media.Path())) << got;
  chmodAll(restored);
}

}  // namespace
}  // namespace velmora::mediaindex
