/*
 * Lays out the SQLite data file and keeps its small settings. The whole schema runs as one batch
 * of conditional statements, so a data file that already has the tables keeps its rows. None of
 * the functions takes the database lock or opens a transaction; both are left to the caller.
 * Failures of the connection are passed back as errors, apart from the ordinary case of a setting
 * that was never written.
 */
#include "store/schema.hpp"

namespace vqr::devserver {

Done create_schema(Database& db) {
  // IF NOT EXISTS looks only at the name, so a column changed here does not reach a table already
  // in a data file. The index on (city_code, elevator_id) lets one city's rows be read in id
  // order, starting after a given id.
  return db.exec(R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS agents (
  username      TEXT PRIMARY KEY,
  password_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
  token_hash TEXT PRIMARY KEY,
  username   TEXT NOT NULL REFERENCES agents(username) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ledger_rows (
  id              TEXT PRIMARY KEY,
  version         INTEGER NOT NULL,
  body            TEXT NOT NULL,
  sealed_password BLOB
);
CREATE TABLE IF NOT EXISTS elevators (
  elevator_id INTEGER PRIMARY KEY,
  city_code   TEXT NOT NULL,
  search_text TEXT NOT NULL,
  body        TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS elevators_by_city ON elevators(city_code, elevator_id);
CREATE TABLE IF NOT EXISTS agencies (
  scope_id  TEXT PRIMARY KEY,
  position  INTEGER NOT NULL,
  city_code TEXT NOT NULL,
  body      TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS personnel (
  person_id TEXT PRIMARY KEY,
  scope_id  TEXT NOT NULL REFERENCES agencies(scope_id) ON DELETE CASCADE,
  position  INTEGER NOT NULL,
  body      TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS personnel_by_agency ON personnel(scope_id, position);
CREATE TABLE IF NOT EXISTS commit_keys (
  agent      TEXT NOT NULL,
  key        TEXT NOT NULL,
  digest     TEXT NOT NULL,
  status     INTEGER NOT NULL,
  body       TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (agent, key)
);
CREATE INDEX IF NOT EXISTS commit_keys_by_age ON commit_keys(created_at);
)sql");
}

Result<std::optional<std::string>> read_meta(Database& db, std::string_view key) {
  auto st = db.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!st) return fail(st.error());
  st->bind(1, key);
  auto row = st->step();
  if (!row) return fail(row.error());
  // A missing key is a success holding an empty optional, which callers can tell from both an
  // error and a stored empty string.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

Done write_meta(Database& db, std::string_view key, std::string_view value) {
  auto st = db.prepare(
      "INSERT INTO meta(key, value) VALUES(?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!st) return fail(st.error());
  st->bind(1, key).bind(2, value);
  return st->run();
}

}  // namespace vqr::devserver
