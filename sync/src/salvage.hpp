#pragma once

// A store file SQLite calls damaged is set aside, never deleted, and a fresh
// file with whatever can still be read from it takes its place, so that the
// agent keeps an outbox.

#include <cstdint>
#include <functional>
#include <string_view>

#include "connection.hpp"
#include "vqr/sync/salvage.hpp"

namespace vqr::sync::detail {

// Whether a failure to open or check the store says that the file's content is
// damaged, as opposed to locked, missing or read-only.
bool is_damage(const SyncError& error);

// Whether the file at `path` carries SQLite's magic but header fields SQLite
// refuses (a schema format or text encoding it does not know): such a file is
// damaged too, not a file of a later SQLite.
bool header_out_of_range(const std::string& path);

// Storage carrying SQLITE_CORRUPT when SQLite's quick check finds damage; the
// check's own failures (a locked file) pass through as they are.
Result<Unit> check_integrity(Connection& conn);

// Reads the damaged file at `config.path` page by page, never through SQLite,
// so the file stays byte for byte as it was found and nothing it holds is
// run. The rows of the store's own tables that can still be read, found
// through their trees or, for outbox entries, on pages no tree reaches any
// more, go into a fresh file made with the store's own schema, with the
// counters of its AUTOINCREMENT keys; then the damaged file is linked to its
// set-aside name (its journal beside it, unplayed) and the fresh file
// renamed over the path. Counters that cannot be read start at the current time in
// milliseconds. Storage when the fresh file cannot be written or the file
// cannot be set aside; the damaged file then stays where it was.
// `set_up` applies the store's schema to a connection, as opening does.
using SetUp = std::function<Result<Unit>(Connection&)>;

// What reading a damaged file's bytes finds, without writing anything: the
// outbox entries it would carry over and whether every table read to its
// end. `highest_seq` is 0 without entries.
struct DamagedFileReading {
  std::size_t entries = 0;
  std::int64_t highest_seq = 0;
  bool complete = false;
};
DamagedFileReading read_damaged_file(std::string_view bytes);
Result<SalvageReport> salvage_store(const ConnectionConfig& config, const SetUp& set_up);

}  // namespace vqr::sync::detail
