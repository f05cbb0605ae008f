#include <algorithm>
#include <cmath>
#include <utility>

#include "internal/mediaindex/index.h"

namespace velmora::mediaindex {

namespace {
constexpr int kMaxWords = 16;
constexpr int kDefaultLimit = 200;
constexpr int kMaxLimit = 1000;

constexpr const char* kColumns =
    "path, name, size, modtime, artist, album, title, duration, has_art";
constexpr const char* kPrefixedColumns =
    "f.path, f.name, f.size, f.modtime, f.artist, f.album, f.title, f.duration, f.has_art";

// Above this many candidates, and a third of the matches, the rows are read
// by the one statement that joins every match: the candidates are most of the
// matches (a word in every name ties them all), and reading them one lookup
// at a time would cost more than the join.
constexpr size_t kDirectCandidates = 512;

bool onlySyntax(std::string_view w) {
  return std::all_of(w.begin(), w.end(), [](char c) {
    return std::string_view("\"*^:()-+.").find(c) != std::string_view::npos;
  });
}

// A NUL byte separates words too: FTS5 reads the match expression only up to
// it, and a quoted term cut there is an unterminated string.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0';
}
}  // namespace

std::string ftsMatch(std::string_view q) {
  std::string out;
  int words = 0;
  size_t i = 0;
  while (i < q.size() && words < kMaxWords) {
    while (i < q.size() && isBlank(q[i]))
      i++;
    size_t start = i;
    while (i < q.size() && !isBlank(q[i]))
      i++;
    if (start == i) break;
    std::string_view w = q.substr(start, i - start);
    words++;
    if (onlySyntax(w)) continue;
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : w) {
      if (c == '"') out += '"';
      out += c;
    }
    out += "\"*";
  }
  return out;
}

namespace {

// The nine columns of the current row, from the given first column on.
MediaFile rowAt(const Stmt& st, int c) {
  return MediaFile{.Path = st.Text(c),
                   .Name = st.Text(c + 1),
                   .SizeBytes = st.Int(c + 2),
                   .ModTime = st.Int(c + 3),
                   .Artist = st.Text(c + 4),
                   .Album = st.Text(c + 5),
                   .Title = st.Text(c + 6),
                   .DurationSec = static_cast<int>(st.Int(c + 7)),
                   .HasArt = st.Int(c + 8) != 0};
}

errs::Result<std::vector<MediaFile>> runQuery(Conn& c, std::string_view sql,
                                              const std::vector<std::string>& textArgs, int limit,
                                              int offset) {
  auto st = c.Prepare(sql);
  if (!st) return errs::Fail(st.error());
  int i = 1;
  for (const auto& a : textArgs)
    (void)st->Bind(i++, a);
  if (limit > 0) {
    (void)st->Bind(i++, int64_t{limit});
    (void)st->Bind(i++, int64_t{offset});
  }
  std::vector<MediaFile> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return errs::Fail(row.error());
    if (!*row) break;
    out.push_back(rowAt(*st, 0));
  }
  return out;
}

// The page of a full-text search, in the order of the one statement that
// joins every match to its row and sorts them all: rank, then path. Every
// match is ranked here too, but a row is read only for a match that can
// reach the page: one ranked no worse than whatever holds the page's last
// place (all of that rank, since path breaks the tie). A common word matches
// tens of thousands of files, of which a page shows fifty, and reading a row
// is a lookup each.
errs::Result<std::vector<MediaFile>> rankedPage(Conn& c, const std::string& expr, int limit,
                                                int offset) {
  const std::string joined = fmt::format(
      "SELECT {} FROM files_fts JOIN files AS f ON f.id = files_fts.rowid "
      "WHERE files_fts MATCH ? ORDER BY bm25(files_fts), f.path LIMIT ? OFFSET ?",
      kPrefixedColumns);
  auto rank = c.Prepare("SELECT rowid, bm25(files_fts) FROM files_fts WHERE files_fts MATCH ?");
  if (!rank) return errs::Fail(rank.error());
  (void)rank->Bind(1, expr);
  struct scored {
    int64_t id;
    double score;
  };
  std::vector<scored> all;
  for (;;) {
    auto row = rank->Step();
    if (!row) return errs::Fail(row.error());
    if (!*row) break;
    const double score = rank->Double(1);
    if (std::isnan(score)) return runQuery(c, joined, {expr}, limit, offset);
    all.push_back({rank->Int(0), score});
  }
  const size_t first = static_cast<size_t>(offset);
  const size_t end = first + static_cast<size_t>(limit);
  if (all.size() <= first) return std::vector<MediaFile>{};
  auto byScore = [](const scored& a, const scored& b) { return a.score < b.score; };
  if (end < all.size()) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(end - 1), all.end(),
                     byScore);
    const double last = all[end - 1].score;
    const size_t matches = all.size();
    std::erase_if(all, [&](const scored& s) { return s.score > last; });
    if (all.size() > kDirectCandidates && all.size() * 3 > matches)
      return runQuery(c, joined, {expr}, limit, offset);
  } else if (all.size() > kDirectCandidates) {
    return runQuery(c, joined, {expr}, limit, offset);
  }

  auto read = c.Prepare(fmt::format("SELECT {} FROM files WHERE id=?", kColumns));
  if (!read) return errs::Fail(read.error());
  std::vector<std::pair<double, MediaFile>> rows;
  rows.reserve(all.size());
  for (const auto& s : all) {
    (void)read->Reset();
    (void)read->Bind(1, s.id);
    auto row = read->Step();
    if (!row) return errs::Fail(row.error());
    // A match without its row: the full-text table is out of step with
    // files. The joined statement answers as it always did.
    if (!*row) return runQuery(c, joined, {expr}, limit, offset);
    rows.emplace_back(s.score, rowAt(*read, 0));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.Path < b.second.Path;
  });
  std::vector<MediaFile> out;
  for (size_t i = first; i < std::min(end, rows.size()); i++)
    out.push_back(std::move(rows[i].second));
  return out;
}

}  // namespace

errs::Result<std::vector<MediaFile>> Index::query(std::string_view sql,
                                                  const std::vector<std::string>& textArgs,
                                                  int limit, int offset) {
  if (!rdb_) return errs::Fail(errs::Error("media index closed"));
  auto conn = rdb_->Acquire();
  if (!conn) return errs::Fail(conn.error());
  return runQuery(**conn, sql, textArgs, limit, offset);
}

errs::Result<std::vector<MediaFile>> Index::searchFullText(const std::string& expr, int limit,
                                                           int offset) {
  if (!rdb_) return errs::Fail(errs::Error("media index closed"));
  auto conn = rdb_->Acquire();
  if (!conn) return errs::Fail(conn.error());
  // Ranking and reading see one snapshot, whatever the scan commits between.
  if (auto st = (*conn)->Exec("BEGIN"); !st) return errs::Fail(st.error());
  auto page = rankedPage(**conn, expr, limit, offset);
  // The transaction only read: ending it either way is the same, but it must
  // end, or the connection's next search could not begin one.
  if (!page || !(*conn)->Exec("COMMIT")) (void)(*conn)->Exec("ROLLBACK");
  return page;
}

errs::Result<std::vector<MediaFile>> Index::List() {
  if (!ready_) return liveWalk(mediaDir_);
  return query(fmt::format("SELECT {} FROM files ORDER BY path", kColumns), {}, 0, 0);
}

errs::Result<std::vector<MediaFile>> Index::Search(std::string_view q, int limit, int offset) {
  if (limit <= 0) limit = kDefaultLimit;
  limit = std::min(limit, kMaxLimit);
  offset = std::max(offset, 0);
  if (fts_) {
    std::string expr = ftsMatch(q);
    if (expr.empty()) return std::vector<MediaFile>{};
    return searchFullText(expr, limit, offset);
  }
  size_t b = 0, e = q.size();
  while (b < e && isBlank(q[b]))
    b++;
  while (e > b && isBlank(q[e - 1]))
    e--;
  if (b == e) return std::vector<MediaFile>{};
  std::string pattern = "%" + std::string(q.substr(b, e - b)) + "%";
  return query(fmt::format("SELECT {} FROM files WHERE name LIKE ?1 OR path LIKE ?1 OR "
                           "artist LIKE ?1 OR album LIKE ?1 OR title LIKE ?1 "
                           "ORDER BY path COLLATE NOCASE LIMIT ?2 OFFSET ?3",
                           kColumns),
               {pattern}, limit, offset);
}

}  // namespace velmora::mediaindex
