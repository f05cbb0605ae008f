// A thin layer over SQLite's C interface: connections, prepared statements
// and a small pool of read-only connections.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::mediaindex {

class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();

  // Parameters count from 1, as in SQL.
  errs::Status Bind(int i, int64_t v);
  errs::Status Bind(int i, std::string_view v);
  // True while a row is available; false when the statement is done.
  errs::Result<bool> Step();
  errs::Status Reset();

  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;

 private:
  errs::Error fail(int rc) const;
  sqlite3_stmt* s_ = nullptr;
};

class Conn {
 public:
  // The writer is created when missing; a reader only opens what exists and
  // refuses every write.
  static errs::Result<std::unique_ptr<Conn>> Open(const std::string& path, bool readOnly);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  errs::Status Exec(std::string_view sql);
  errs::Result<Stmt> Prepare(std::string_view sql);
  // The first column of the first row as text ("" when there is none).
  errs::Result<std::string> QueryText(std::string_view sql);
  int64_t Changes() const;
  // Exec that fails ("interrupted") soon after stop is requested, also when it
  // was requested before the statements began: sqlite3_interrupt from the
  // stopping thread is forgotten when no statement is running at the time.
  errs::Status Exec(std::string_view sql, std::stop_token stop);
  // For registering functions on this connection.
  sqlite3* Raw() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// Up to max read-only connections, opened on demand and reused; setup (when
// given) runs once on each new connection, and a connection it fails on is
// not used.
class ReaderPool {
 public:
  using Setup = std::function<errs::Status(Conn&)>;
  ReaderPool(std::string path, int max, Setup setup = {})
      : path_(std::move(path)), max_(max), setup_(std::move(setup)) {}

  class Lease {
   public:
    Lease(ReaderPool* p, std::unique_ptr<Conn> c) : pool_(p), conn_(std::move(c)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Conn* operator->() { return conn_.get(); }
    Conn& operator*() { return *conn_; }

   private:
    ReaderPool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  errs::Result<Lease> Acquire();
  // Closes the idle connections; leases still out close when returned.
  void Close();

 private:
  void release(std::unique_ptr<Conn> c);

  const std::string path_;
  const int max_;
  const Setup setup_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace velmora::mediaindex
