#include "connection.hpp"

namespace vqr::sync::detail {
namespace {

// The store works on one file: a statement that reaches another database
// file of the agent's is refused whatever its text says.
int refuse_other_files(void*, int action, const char*, const char*, const char*, const char*) {
  return action == SQLITE_ATTACH || action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

}  // namespace

// A negative cache size counts as zero, since casting it to size_t would give a huge one.
Connection::Connection(sqlite3* db, int statement_cache)
    : db_(db),
      cache_(db, statement_cache < 0 ? 0 : static_cast<std::size_t>(statement_cache)),
      created_at_(Clock::now()),
      last_used_(created_at_) {}

Result<std::unique_ptr<Connection>> Connection::open(const ConnectionConfig& config) {
  sqlite3* raw = nullptr;
  // A link put at the outbox's path is not followed to a file of its choice.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(config.path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    SyncError error = storage_error(
        "cannot open " + config.path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)), rc);
    sqlite3_close_v2(raw);
    return Unexpected(std::move(error));
  }
  std::unique_ptr<Connection> conn(new Connection(raw, config.statement_cache));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_set_authorizer(raw, refuse_other_files, nullptr);
  const auto busy_ms = config.busy_timeout.count();
  if (const int rc =
          sqlite3_busy_timeout(raw, busy_ms > INT32_MAX ? INT32_MAX : static_cast<int>(busy_ms));
      rc != SQLITE_OK) {
    return Unexpected(storage_error(raw, rc));
  }
  // Removed entries are overwritten, so that neither their sealed passwords
  // nor entries already sent come back from the file's free pages when a
  // damaged file is read page by page.
  if (auto ok = conn->exec("PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON"); !ok) {
    return Unexpected(ok.error());
  }
  return conn;
}

Result<Unit> Connection::exec(const char* sql) {
  char* message = nullptr;
  if (const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message); rc != SQLITE_OK) {
    SyncError error =
        message ? storage_error(std::string(message), rc) : storage_error(db_.get(), rc);
    sqlite3_free(message);
    return Unexpected(std::move(error));
  }
  return Unit{};
}

bool Connection::alive() {
  // An open transaction rules out reuse even if the query would succeed.
  if (in_transaction()) return false;
  auto stmt = prepare("SELECT 1");
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row;
}

}  // namespace vqr::sync::detail
