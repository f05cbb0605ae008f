#include "internal/mediaindex/db.h"

#include <sqlite3.h>

namespace velmora::mediaindex {

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // Finalizes the statement this object held before taking over the other's; sqlite3_finalize on
    // a null pointer does nothing.
    sqlite3_finalize(s_);
    s_ = o.s_;
    o.s_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  sqlite3_finalize(s_);
}

errs::Error Stmt::fail(int rc) const {
  // Prefers the connection's most recent error message, which is more specific than the generic
  // text for the code.
  sqlite3* db = sqlite3_db_handle(s_);
  return errs::Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

errs::Status Stmt::Bind(int i, int64_t v) {
  if (int rc = sqlite3_bind_int64(s_, i, v); rc != SQLITE_OK) return errs::Fail(fail(rc));
  return {};
}

errs::Status Stmt::Bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call or end in
  // a NUL.
  if (int rc = sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      rc != SQLITE_OK)
    return errs::Fail(fail(rc));
  return {};
}

// Returns true while a row is available and false once the statement is done; any other code is an
// error.
errs::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return errs::Fail(fail(rc));
}

errs::Status Stmt::Reset() {
  // Bindings are cleared as well, so a reused statement starts with every parameter NULL.
  sqlite3_clear_bindings(s_);
  if (int rc = sqlite3_reset(s_); rc != SQLITE_OK) return errs::Fail(fail(rc));
  return {};
}

int64_t Stmt::Int(int col) const {
  return sqlite3_column_int64(s_, col);
}

double Stmt::Double(int col) const {
  return sqlite3_column_double(s_, col);
}

std::string Stmt::Text(int col) const {
  const auto* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  // A NULL column gives an empty string; using the byte count keeps any embedded NULs.
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

errs::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, bool readOnly) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_NOMUTEX |
              (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    errs::Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // sqlite3_open_v2 can hand back a handle even when it fails, and that handle must still be
    // closed.
    sqlite3_close(db);
    return errs::Fail(e);
  }
  std::unique_ptr<Conn> c(new Conn(db));
  // Journal and durability settings; the reader also refuses writes.
  std::string pragmas = "PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL;";
  if (readOnly) pragmas += " PRAGMA query_only=1;";
  if (auto st = c->Exec(pragmas); !st) return errs::Fail(st.error());
  if (!readOnly) {
    // Only the writer sets WAL: the journal mode is stored in the database file, and a read-only
    // connection cannot change it.
    if (auto st = c->Exec("PRAGMA journal_mode=WAL;"); !st) return errs::Fail(st.error());
  }
  // Ping: a file that is not a database fails here rather than later.
  if (auto st = c->Exec("SELECT count(*) FROM sqlite_schema;"); !st) return errs::Fail(st.error());
  return c;
}

Conn::~Conn() {
  // close_v2 defers the actual close until all statements still open have been finalized.
  sqlite3_close_v2(db_);
}

errs::Status Conn::Exec(std::string_view sql) {
  // Copied to get a NUL-terminated string; sqlite3_exec runs every semicolon-separated statement
  // in it.
  std::string s(sql);
  char* msg = nullptr;
  if (int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg); rc != SQLITE_OK) {
    errs::Error e(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return errs::Fail(e);
  }
  return {};
}

errs::Result<Stmt> Conn::Prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  // The length is passed, so sql need not end in a NUL; with no tail pointer, anything after the
  // first statement is ignored.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK)
    return errs::Fail(errs::Error(sqlite3_errmsg(db_)));
  return Stmt(s);
}

errs::Result<std::string> Conn::QueryText(std::string_view sql) {
  auto st = Prepare(sql);
  if (!st) return errs::Fail(st.error());
  auto row = st->Step();
  if (!row) return errs::Fail(row.error());
  // No row gives an empty string, just as a NULL or empty first column does.
  return *row ? st->Text(0) : std::string();
}

int64_t Conn::Changes() const {
  return sqlite3_changes64(db_);
}

errs::Status Conn::Exec(std::string_view sql, std::stop_token stop) {
  if (stop.stop_requested()) return errs::Fail(errs::Error("interrupted"));
  // Every 1000 virtual-machine steps the handler checks the stop token; a nonzero return aborts
  // the statement, which Exec reports as an error. The handler points at the local stop, so it is
  // removed before returning.
  sqlite3_progress_handler(
      db_, 1000,
      [](void* token) { return static_cast<std::stop_token*>(token)->stop_requested() ? 1 : 0; },
      &stop);
  auto st = Exec(sql);
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  return st;
}

ReaderPool::Lease::~Lease() {
  // Only a lease that still holds a connection gives one back.
  if (conn_) pool_->release(std::move(conn_));
}

errs::Result<ReaderPool::Lease> ReaderPool::Acquire() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return errs::Fail(errs::Error("media index closed"));
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    // Below the limit a new connection is opened; at the limit the caller waits for a release or
    // for Close.
    if (open_ < max_) break;
    cv_.wait(lk);
  }
  // The slot is counted before unlocking, so concurrent callers cannot exceed max_ while the slow
  // open runs outside the lock.
  open_++;
  lk.unlock();
  auto c = Conn::Open(path_, true);
  if (c && setup_) {
    // A failed setup turns the fresh connection into an error, which drops the connection and
    // frees its slot below.
    if (auto st = setup_(**c); !st) c = errs::Fail(st.error());
  }
  if (!c) {
    std::lock_guard relk(mu_);
    open_--;
    // Freeing the slot wakes one waiter, which can now open its own connection.
    cv_.notify_one();
    return errs::Fail(c.error());
  }
  return Lease(this, std::move(*c));
}

void ReaderPool::release(std::unique_ptr<Conn> c) {
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      // After Close, the connection is destroyed outside the lock when drop goes out of scope.
      drop = std::move(c);
      open_--;
    } else {
      idle_.push_back(std::move(c));
    }
  }
  cv_.notify_one();
}

void ReaderPool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    drop.swap(idle_);
    // Only idle connections are dropped here; leased ones are counted down as they come back
    // through release.
    open_ -= static_cast<int>(drop.size());
  }
  // Wakes every waiter so each one sees closed_ and fails.
  cv_.notify_all();
}

}  // namespace velmora::mediaindex
