#include "schema.hpp"

#include <sqlite3.h>

#include <array>
#include <string>
#include <string_view>

namespace vqr::sync::detail {

// IF NOT EXISTS leaves an existing table as it is, so a column added to this text would not reach
// older files. pending_ops here lacks the columns in kAddedColumns; a fresh file gets them from
// the upgrade too.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS mirror_rows ("
    "key TEXT PRIMARY KEY, user_id TEXT NOT NULL, id TEXT NOT NULL, "
    "row_json TEXT NOT NULL, synced_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_mirror_user ON mirror_rows(user_id);"
    "CREATE TABLE IF NOT EXISTS pending_ops ("
    "seq INTEGER PRIMARY KEY AUTOINCREMENT, "
    "user_id TEXT NOT NULL, "
    "op TEXT NOT NULL CHECK (op IN ('upsert','delete')), "
    "id TEXT NOT NULL, "
    "payload_json TEXT, "
    "base_v TEXT, "
    "local_ts INTEGER NOT NULL, "
    "retry INTEGER NOT NULL DEFAULT 0, "
    "status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','conflict','stuck')));"
    "CREATE INDEX IF NOT EXISTS idx_ops_user ON pending_ops(user_id, seq);"
    "CREATE TABLE IF NOT EXISTS sync_meta ("
    "key TEXT PRIMARY KEY, user_id TEXT, name TEXT, value TEXT);"
    "CREATE TABLE IF NOT EXISTS sync_log ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, user_id TEXT NOT NULL, "
    "event TEXT NOT NULL, detail TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_log_ts ON sync_log(ts);";

namespace {

struct AddedColumn {
  // Must match the column named in the statement, since the lookup goes by this name.
  std::string_view name;
  const char* statement;
};

// Columns added after the first release, in the order they came.
constexpr std::array<AddedColumn, 2> kAddedColumns{{
    {"fields_json", "ALTER TABLE pending_ops ADD COLUMN fields_json TEXT"},
    {"sent", "ALTER TABLE pending_ops ADD COLUMN sent INTEGER NOT NULL DEFAULT 0"},
}};

// Tables and indexes added after the first release, in the order they came.
// Each statement is a no-op when its object exists, so two processes opening
// one old file at once both succeed; files made before them keep every entry.
constexpr std::array<const char*, 2> kAddedObjects{{
    "CREATE TABLE IF NOT EXISTS mirror_pages ("
    "user_id TEXT NOT NULL, name TEXT NOT NULL, value_json TEXT NOT NULL, "
    "synced_at INTEGER NOT NULL, PRIMARY KEY (user_id, name))",
    // The journal is capped and listed per user, newest first.
    "CREATE INDEX IF NOT EXISTS idx_log_user ON sync_log(user_id, id)",
}};

Result<bool> has_column(Connection& conn, std::string_view name) {
  auto stmt = conn.prepare("SELECT 1 FROM pragma_table_info('pending_ops') WHERE name = ?");
  if (!stmt) return Unexpected(std::move(stmt).error());
  if (auto bound = stmt->bind(1, name); !bound) return Unexpected(std::move(bound).error());
  auto row = stmt->step();
  if (!row) return Unexpected(std::move(row).error());
  return *row;
}

}  // namespace

Result<Unit> upgrade_schema(Connection& conn) {
  for (const auto& column : kAddedColumns) {
    auto present = has_column(conn, column.name);
    if (!present) return Unexpected(std::move(present).error());
    if (*present) continue;
    // Another process may add it between the look and the change; the
    // duplicate then fails, and the look after it shows the column there.
    if (auto added = conn.exec(column.statement); !added) {
      auto again = has_column(conn, column.name);
      if (!again || !*again) return Unexpected(std::move(added).error());
    }
  }
  for (const char* statement : kAddedObjects) {
    if (auto made = conn.exec(statement); !made) return made;
  }
  return Unit{};
}

}  // namespace vqr::sync::detail
