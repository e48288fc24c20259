/*
 * Wraps one SQLite connection, its prepared statements and its transactions, turning SQLite's
 * error codes into ApiError results. Nothing here takes the mutex: the caller holds
 * Database::lock() from prepare to the last column read. Statements must be gone before their
 * Database, because sqlite3_close refuses to close a connection with unfinalized ones.
 */
#include "store/database.hpp"

#include <sqlite3.h>

namespace vqr::devserver {

namespace {

// SQLite keeps just the latest message per connection, so call this straight after the failing
// call.
ApiError storage_error(sqlite3* db, std::string_view what) {
  return ApiError::internal(std::string("存储错误（") + std::string(what) + "）：" +
                            sqlite3_errmsg(db));
}

}  // namespace

// Clearing the source leaves one owner, so the statement is finalized once.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the text may go away before step().
Statement& Statement::bind(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind_blob(int index, const std::vector<unsigned char>& bytes) {
  sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(storage_error(db_, "step"));
}

// Steps once and drops the row flag, so a query's rows would be ignored.
Done Statement::run() {
  auto r = step();
  if (!r) return fail(r.error());
  return Unit{};
}

// sqlite3_reset keeps the old bindings; clearing them makes a parameter that is not bound again
// NULL.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// The pointer is fetched before the length, since fetching it may convert the value and change its
// size. NULL reads as an empty string; is_null tells them apart.
std::string Statement::text(int column) const {
  auto p = sqlite3_column_text(stmt_, column);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::vector<unsigned char> Statement::blob(int column) const {
  auto p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, column));
  auto n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n <= 0) return {};
  return std::vector<unsigned char>(p, p + n);
}

Result<std::unique_ptr<Database>> Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still hand back a handle that holds the message, so it is read before the
    // close.
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(ApiError::internal("无法打开数据库 " + path + "：" + msg));
  }
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<Database> out(new Database(db));
  // SQLite sets foreign_keys per connection, and the schema's cascades depend on it.
  auto pragmas = out->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
  if (!pragmas) return fail(pragmas.error());
  return out;
}

Database::~Database() { sqlite3_close(db_); }

Done Database::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite and is copied before it is freed.
    std::string msg = err != nullptr ? err : "unknown";
    sqlite3_free(err);
    return fail(ApiError::internal("存储错误：" + msg));
  }
  return Unit{};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return fail(storage_error(db_, "prepare"));
  }
  return Statement(db_, stmt);
}

std::int64_t Database::changes() const { return sqlite3_changes(db_); }

Transaction::~Transaction() {
  if (open_) (void)db_.exec("ROLLBACK");
}

// IMMEDIATE takes the write lock now, so a busy database shows up here and not halfway through the
// writes.
Done Transaction::begin() {
  auto r = db_.exec("BEGIN IMMEDIATE");
  if (r) open_ = true;
  return r;
}

// A failed COMMIT leaves open_ set, so the destructor still rolls back.
Done Transaction::commit() {
  auto r = db_.exec("COMMIT");
  if (r) open_ = false;
  return r;
}

}  // namespace vqr::devserver
