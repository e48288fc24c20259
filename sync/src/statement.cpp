/*
 * Prepares, binds and steps SQLite statements, turning failed result codes into Storage errors. A
 * prepare lends out a cached statement or compiles one and caches it. The caller then binds and
 * steps; the end of the borrow resets the statement but leaves it compiled in the cache.
 */
#include "statement.hpp"

#include "result_code.hpp"

namespace vqr::sync::detail {

SyncError storage_error(std::string message, int rc) {
  // The low byte of an extended code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) gives 5,
  // SQLITE_BUSY.
  const int primary = rc & 0xff;
  return SyncError::storage(std::move(message) + " (" + result_code_name(primary) + ")", primary);
}

SyncError storage_error(sqlite3* db, int rc) {
  return storage_error(db == nullptr ? std::string("out of memory") : sqlite3_errmsg(db), rc);
}

Statement::~Statement() {
  // Null after a move; the new owner then does the reset.
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Result<Unit> Statement::check(int rc) {
  if (rc != SQLITE_OK) return Unexpected(storage_error(db_, rc));
  return Unit{};
}

Result<Unit> Statement::bind(int index, std::string_view text) {
  return check(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Result<Unit> Statement::bind_or_null(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Result<Unit> Statement::bind(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

Result<Unit> Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Unexpected(storage_error(db_, rc));
}

Result<Statement> StatementCache::prepare(std::string_view sql) {
  if (auto it = index_.find(sql); it != index_.end()) {
    // Splicing moves the node without invalidating its iterator, so the index needs no update.
    entries_.splice(entries_.begin(), entries_, it->second);
    return Statement(db_, it->second->second.get());
  }
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) return Unexpected(storage_error(db_, rc));
  while (!entries_.empty() && entries_.size() >= capacity_) {
    // The index key is a view into the entry's own text, so it must go before the entry does.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(std::string(sql), std::move(stmt));
  // Keyed by the list's copy of the text, since the caller's buffer may not outlive this call.
  index_.emplace(entries_.front().first, entries_.begin());
  return Statement(db_, entries_.front().second.get());
}

}  // namespace vqr::sync::detail
