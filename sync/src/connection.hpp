#pragma once

// One SQLite connection to the store file, opened read-write-create with
// foreign keys on and the busy timeout set, with its statement cache.

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "statement.hpp"

namespace vqr::sync::detail {

struct ConnectionConfig {
  std::string path;
  std::chrono::milliseconds busy_timeout{5'000};
  int statement_cache = 100;
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<std::unique_ptr<Connection>> open(const ConnectionConfig& config);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Statement> prepare(std::string_view sql) { return cache_.prepare(sql); }
  // Runs a script of statements without results.
  Result<Unit> exec(const char* sql);
  // Whether the connection can be handed to the next user: it answers a
  // trivial query and has no transaction left open.
  bool alive();
  bool in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }
  // SQLite falls back to reading only when the file or its folder refuses writes.
  bool read_only() const { return sqlite3_db_readonly(db_.get(), "main") == 1; }

  sqlite3* handle() const { return db_.get(); }
  Clock::time_point created_at() const { return created_at_; }
  Clock::time_point last_used() const { return last_used_; }
  void touch(Clock::time_point now) { last_used_ = now; }

 private:
  struct DbDeleter {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };

  Connection(sqlite3* db, int statement_cache);

  std::unique_ptr<sqlite3, DbDeleter> db_;
  StatementCache cache_;  // declared after db_, so finalised before the handle closes
  Clock::time_point created_at_;
  Clock::time_point last_used_;
};

}  // namespace vqr::sync::detail
