#include "internal/mediaindex/rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace velmora::mediaindex {

namespace {

// A query that has scored this many rows loads the size table (if the one
// kept is not of the query's snapshot): loading reads every row's size in
// one pass, far cheaper per row than a lookup, but not worth it for a rare
// word. Later queries of the same snapshot reuse the table at no cost.
constexpr int64_t kLoadAfterRows = 512;

// The tokens of each row of files_fts, by rowid, as of one database version.
struct sizeTable {
  int64_t version = -1;        // PRAGMA data_version of the snapshot read; -1: none
  std::vector<int64_t> ids;    // ascending
  std::vector<int32_t> sizes;  // -1 where the stored record could not be read
};

// What one query computes once: the statistics the score needs.
struct queryState {
  sizeTable* table = nullptr;
  int64_t version = 0;  // of the query's snapshot
  bool tableValid = false;
  size_t cursor = 0;  // matches come in rowid order: the next lookup starts here
  int64_t rows = 0;
  double avgdl = 0;
  std::vector<double> idf;
  std::vector<double> freq;
};

int64_t dataVersion(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

// A row's size record is one SQLite varint per column.
bool sumVarints(const unsigned char* p, int n, int32_t& total) {
  int64_t sum = 0;
  int i = 0;
  while (i < n) {
    uint64_t v = 0;
    int k = 0;
    for (;; k++) {
      if (i + k >= n) return false;
      unsigned char c = p[i + k];
      if (k == 8) {
        v = (v << 8) | c;
        break;
      }
      v = (v << 7) | (c & 0x7F);
      if (!(c & 0x80)) break;
    }
    i += k + 1;
    sum += static_cast<int64_t>(static_cast<uint32_t>(v));
  }
  if (sum > INT32_MAX) return false;
  total = static_cast<int32_t>(sum);
  return true;
}

// Loads the table in the snapshot of the statement running on db.
bool loadSizes(sqlite3* db, sizeTable& t, int64_t version) {
  t.version = -1;
  t.ids.clear();
  t.sizes.clear();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, sz FROM files_fts_docsize ORDER BY id", -1, &st,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    int32_t size = -1;
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(st, 1));
    if (!blob || !sumVarints(blob, sqlite3_column_bytes(st, 1), size)) size = -1;
    t.ids.push_back(sqlite3_column_int64(st, 0));
    t.sizes.push_back(size);
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    t.ids.clear();
    t.sizes.clear();
    return false;
  }
  t.version = version;
  return true;
}

int countHit(const Fts5ExtensionApi*, Fts5Context*, void* n) {
  ++*static_cast<int64_t*>(n);
  return SQLITE_OK;
}

int newQueryState(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3* db, queryState*& out) {
  auto q = std::make_unique<queryState>();
  q->table = static_cast<sizeTable*>(api->xUserData(fts));
  q->version = dataVersion(db);
  q->tableValid = q->version >= 0 && q->table->version == q->version;
  const int phrases = api->xPhraseCount(fts);
  sqlite3_int64 nRow = 0, nToken = 0;
  if (int rc = api->xRowCount(fts, &nRow); rc != SQLITE_OK) return rc;
  if (int rc = api->xColumnTotalSize(fts, -1, &nToken); rc != SQLITE_OK) return rc;
  q->avgdl = static_cast<double>(nToken) / static_cast<double>(nRow);
  for (int i = 0; i < phrases; i++) {
    int64_t nHit = 0;
    if (int rc = api->xQueryPhrase(fts, i, &nHit, countHit); rc != SQLITE_OK) return rc;
    // BM25's inverse document frequency; a phrase in more than half of the
    // rows would score negative and gets a small positive weight instead.
    double idf =
        std::log((static_cast<double>(nRow - nHit) + 0.5) / (static_cast<double>(nHit) + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    q->idf.push_back(idf);
  }
  q->freq.assign(q->idf.size(), 0.0);
  out = q.get();
  return api->xSetAuxdata(fts, q.release(), [](void* p) { delete static_cast<queryState*>(p); });
}

// The row's tokens from the table, or -1 when the table cannot tell.
int32_t tableSize(queryState& q, int64_t rowid) {
  const auto& ids = q.table->ids;
  size_t i = q.cursor;
  if (i >= ids.size() || ids[i] > rowid) i = 0;
  // The next match is usually a few rows on: step there before searching.
  for (int k = 0; k < 8 && i < ids.size() && ids[i] < rowid; k++)
    i++;
  if (i < ids.size() && ids[i] < rowid)
    i = static_cast<size_t>(
        std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.end(), rowid) -
        ids.begin());
  q.cursor = i;
  if (i == ids.size() || ids[i] != rowid) return -1;
  return q.table->sizes[i];
}

void rankFunction(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nVal,
                  sqlite3_value** apVal) {
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  sqlite3* db = sqlite3_context_db_handle(ctx);
  auto* q = static_cast<queryState*>(api->xGetAuxdata(fts, 0));
  if (!q) {
    if (int rc = newQueryState(api, fts, db, q); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
  }
  std::fill(q->freq.begin(), q->freq.end(), 0.0);
  int nInst = 0;
  if (int rc = api->xInstCount(fts, &nInst); rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  for (int i = 0; i < nInst; i++) {
    int phrase = 0, col = 0, off = 0;
    if (int rc = api->xInst(fts, i, &phrase, &col, &off); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    q->freq[static_cast<size_t>(phrase)] += nVal > col ? sqlite3_value_double(apVal[col]) : 1.0;
  }

  if (++q->rows == kLoadAfterRows && !q->tableValid && q->version >= 0)
    q->tableValid = loadSizes(db, *q->table, q->version);
  int32_t tokens = q->tableValid ? tableSize(*q, api->xRowid(fts)) : -1;
  if (tokens < 0) {
    int n = 0;
    if (int rc = api->xColumnSize(fts, -1, &n); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    tokens = n;
  }
  const double D = static_cast<double>(tokens);

  double score = 0.0;
  for (size_t i = 0; i < q->idf.size(); i++)
    score +=
        q->idf[i] * ((q->freq[i] * (k1 + 1.0)) / (q->freq[i] + k1 * (1 - b + b * D / q->avgdl)));
  sqlite3_result_double(ctx, -1.0 * score);
}

}  // namespace

errs::Status installRanking(sqlite3* db, const std::string& name) {
  auto fail = [](int rc) {
    return errs::Fail(errs::Errorf("install ranking: {}", sqlite3_errstr(rc)));
  };
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    rc = sqlite3_step(st);
    rc = rc == SQLITE_ROW ? SQLITE_OK : rc;
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) return fail(rc);
  if (!api || api->iVersion < 2) return fail(SQLITE_ERROR);
  auto* table = new sizeTable;
  rc = api->xCreateFunction(api, name.c_str(), table, rankFunction,
                            [](void* p) { delete static_cast<sizeTable*>(p); });
  if (rc != SQLITE_OK) {
    delete table;
    return fail(rc);
  }
  return {};
}

}  // namespace velmora::mediaindex
