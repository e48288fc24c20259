#pragma once

// A store file SQLite calls damaged is set aside, never deleted, and a fresh
// file with whatever can still be read from it takes its place, so that the
// agent keeps an outbox.

#include <functional>

#include "connection.hpp"
#include "vqr/sync/salvage.hpp"

namespace vqr::sync::detail {

// Whether a failure to open or check the store says that the file's content is
// damaged, as opposed to locked, missing or read-only.
bool is_damage(const SyncError& error);

// Storage carrying SQLITE_CORRUPT when SQLite's quick check finds damage; the
// check's own failures (a locked file) pass through as they are.
Result<Unit> check_integrity(Connection& conn);

// Copies the damaged file at `config.path` (with its journal) and reads the
// copy, so the damaged file stays byte for byte as it was found. Every table,
// index and row that can still be read goes into a fresh file, with the
// schema's version and the counters of its AUTOINCREMENT keys; then the
// damaged file is linked to its set-aside name and the fresh file renamed
// over the path. Counters that cannot be read start at the current time in
// milliseconds. Storage when the fresh file cannot be written or the file
// cannot be set aside; the damaged file then stays where it was.
// `set_up` applies the store's schema to a connection, as opening does.
using SetUp = std::function<Result<Unit>(Connection&)>;
Result<SalvageReport> salvage_store(const ConnectionConfig& config, const SetUp& set_up);

}  // namespace vqr::sync::detail
