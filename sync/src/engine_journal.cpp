// The per-user journal of sync events, capped at LOG_LIMIT events each.

#include <sqlite3.h>

#include "engine_impl.hpp"

namespace vqr::sync {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO sync_log (ts, user_id, event, detail) VALUES (?, ?, ?, ?)";
// Everything of the user older than the newest LOG_LIMIT events.
constexpr std::string_view kTrim =
    "DELETE FROM sync_log WHERE user_id = ? AND id <= "
    "(SELECT id FROM sync_log WHERE user_id = ? ORDER BY id DESC LIMIT 1 OFFSET ?)";
constexpr std::string_view kList =
    "SELECT id, ts, event, detail FROM sync_log WHERE user_id = ? ORDER BY id DESC LIMIT ?";

// Copies the column out, because SQLite's pointer lasts only until the statement moves on. SQL
// NULL gives an empty string. The text is asked for before its length, so that
// sqlite3_column_bytes counts the bytes of that same text.
std::string text_at(sqlite3_stmt* stmt, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

}  // namespace

// Adds one event and trims the same user's journal in one transaction, so a failed trim takes the
// new event back with it. With a limit of 3 and the user's ids 1 to 4, kTrim's OFFSET 3 lands on
// id 1 and deletes it; with three events or fewer the subquery yields NULL and nothing is deleted.
Result<std::int64_t> SyncEngine::append_log(const std::string& user_id, const std::string& event,
                                            const nlohmann::json& detail) {
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8. Done out here, such a detail is refused
    // before a connection is taken.
    text = detail.dump();
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(SyncError::serialization(e.what()));
  }
  return impl_->in_transaction(
      [&](detail::Connection& conn, detail::Transaction& tx) -> Result<std::int64_t> {
        auto insert = conn.prepare(kInsert);
        if (!insert) return Unexpected(std::move(insert).error());
        if (auto done = insert->bind(1, now_millis()); !done)
          return Unexpected(std::move(done).error());
        if (auto done = insert->bind(2, user_id); !done) return Unexpected(std::move(done).error());
        if (auto done = insert->bind(3, event); !done) return Unexpected(std::move(done).error());
        if (auto done = insert->bind(4, text); !done) return Unexpected(std::move(done).error());
        if (auto done = insert->step(); !done) return Unexpected(std::move(done).error());
        // Taken right after the insert, since the next insert on this connection would replace it.
        // The trim below only deletes.
        const auto id = static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn.handle()));
        auto trim = conn.prepare(kTrim);
        if (!trim) return Unexpected(std::move(trim).error());
        if (auto done = trim->bind(1, user_id); !done) return Unexpected(std::move(done).error());
        if (auto done = trim->bind(2, user_id); !done) return Unexpected(std::move(done).error());
        if (auto done = trim->bind(3, LOG_LIMIT); !done) return Unexpected(std::move(done).error());
        if (auto done = trim->step(); !done) return Unexpected(std::move(done).error());
        if (auto done = tx.commit(); !done) return Unexpected(std::move(done).error());
        return id;
      });
}

// Newest event first. SQLite reads a negative limit as no limit at all, and zero gives an empty
// list.
Result<std::vector<LogEvent>> SyncEngine::list_log(const std::string& user_id, std::int64_t limit) {
  return impl_->with_connection(
      detail::AccessGate::Mode::Read,
      [&](detail::Connection& conn) -> Result<std::vector<LogEvent>> {
        auto stmt = conn.prepare(kList);
        if (!stmt) return Unexpected(std::move(stmt).error());
        if (auto done = stmt->bind(1, user_id); !done) return Unexpected(std::move(done).error());
        if (auto done = stmt->bind(2, limit); !done) return Unexpected(std::move(done).error());
        std::vector<LogEvent> events;
        for (;;) {
          auto row = stmt->step();
          if (!row) return Unexpected(std::move(row).error());
          if (!*row) return events;
          sqlite3_stmt* at = stmt->get();
          // The detail starts as JSON null and stays so when the column holds anything but text.
          LogEvent event{sqlite3_column_int64(at, 0), sqlite3_column_int64(at, 1), text_at(at, 2),
                         nullptr};
          // A detail that no longer reads as JSON costs only itself, never
          // the journal around it.
          if (sqlite3_column_type(at, 3) == SQLITE_TEXT) {
            // The false turns exceptions off: broken text comes back as a discarded value, which
            // is swapped for null before the event leaves here.
            event.detail = nlohmann::json::parse(text_at(at, 3), nullptr, false);
            if (event.detail.is_discarded()) event.detail = nullptr;
          }
          events.push_back(std::move(event));
        }
      });
}

}  // namespace vqr::sync
