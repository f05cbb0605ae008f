#include <algorithm>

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

errs::Result<std::vector<MediaFile>> Index::query(std::string_view sql,
                                                  const std::vector<std::string>& textArgs,
                                                  int limit, int offset) {
  if (!rdb_) return errs::Fail(errs::Error("media index closed"));
  auto conn = rdb_->Acquire();
  if (!conn) return errs::Fail(conn.error());
  auto st = (*conn)->Prepare(sql);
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
    out.push_back(MediaFile{.Path = st->Text(0),
                            .Name = st->Text(1),
                            .SizeBytes = st->Int(2),
                            .ModTime = st->Int(3),
                            .Artist = st->Text(4),
                            .Album = st->Text(5),
                            .Title = st->Text(6),
                            .DurationSec = static_cast<int>(st->Int(7)),
                            .HasArt = st->Int(8) != 0});
  }
  return out;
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
    return query(fmt::format("SELECT {} FROM files_fts JOIN files AS f ON f.id = files_fts.rowid "
                             "WHERE files_fts MATCH ? ORDER BY bm25(files_fts), f.path "
                             "LIMIT ? OFFSET ?",
                             kPrefixedColumns),
                 {expr}, limit, offset);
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
