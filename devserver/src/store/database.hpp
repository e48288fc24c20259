#pragma once

// One SQLite connection behind a mutex. The server's requests run on several
// threads; every use of the connection happens inside `Database::Lock`, and
// a `Transaction` makes a group of statements one change.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/api_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vqr::devserver {

class Database;

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Indexes start at 1, as in SQLite.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_blob(int index, const std::vector<unsigned char>& bytes);
  Statement& bind_null(int index);

  // true: a row is ready; false: the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows.
  Done run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  std::string text(int column) const;
  std::int64_t int64(int column) const;
  bool is_null(int column) const;
  std::vector<unsigned char> blob(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  static Result<std::unique_ptr<Database>> open(const std::string& path);
  ~Database();

  // Held for the whole of one operation on the connection.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mu_); }

  Done exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  std::int64_t changes() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}

  // Handed out as a std::unique_lock that leaves the function taking it,
  // which the lock analysis cannot follow.
  std::mutex mu_;
  sqlite3* db_;
};

// Rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Done begin();
  Done commit();

 private:
  Database& db_;
  bool open_ = false;
};

}  // namespace vqr::devserver
