#pragma once

// RAII over sqlite3_stmt and the per-connection statement cache. A statement
// borrowed from the cache is reset and its bindings cleared when the borrow
// ends, so the next user finds it fresh.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vqr/sync/error.hpp"

namespace vqr::sync::detail {

struct StmtDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// A Storage error for the failed call's result code `rc`, carrying the
// connection's current message followed by the code's name, e.g.
// "database is locked (SQLITE_BUSY)".
SyncError storage_error(sqlite3* db, int rc);
// The same with `message` in place of the connection's.
SyncError storage_error(std::string message, int rc);

// One use of a prepared statement. Binding takes the caller's buffers without
// copying them (SQLITE_STATIC): they must outlive the last step().
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  Result<Unit> bind(int index, std::string_view text);
  Result<Unit> bind_or_null(int index, const std::optional<std::string>& text);
  Result<Unit> bind(int index, std::int64_t value);
  Result<Unit> bind_null(int index);

  // true for a row, false when done.
  Result<bool> step();

  sqlite3_stmt* get() const { return stmt_; }

 private:
  Result<Unit> check(int rc);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Keeps up to `capacity` (at least one) prepared statements of one connection,
// keyed by SQL text, and evicts the least recently used one beyond that. A
// connection runs one statement at a time: a borrowed Statement must end
// before the next prepare(), which may evict it.
class StatementCache {
 public:
  StatementCache(sqlite3* db, std::size_t capacity)
      : db_(db), capacity_(capacity == 0 ? 1 : capacity) {}

  Result<Statement> prepare(std::string_view sql);
  std::size_t size() const { return entries_.size(); }

 private:
  using Entry = std::pair<std::string, StmtPtr>;

  sqlite3* db_;
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace vqr::sync::detail
