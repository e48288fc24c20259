#include "schema.hpp"

namespace vqr::sync::detail {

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

}  // namespace vqr::sync::detail
