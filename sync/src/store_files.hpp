#pragma once

// The outbox holds the agent's queued changes: its file, the files SQLite
// keeps beside it and its key are readable by the agent's account only,
// whatever the umask. SQLite gives its journal and WAL files the mode of the
// database file, so a database file made 0600 keeps them 0600 too.

#include <string>

#include "vqr/sync/error.hpp"

namespace vqr::sync::detail {

// Creates `path` empty with mode 0600 when nothing is there, and takes
// access away from others for it, its "-journal", "-wal" and "-shm" files
// and its ".key" when an earlier version left them open. A descriptor is
// opened only on a file this call creates, so no lock SQLite holds on an
// existing file of this process is dropped.
Result<Unit> make_store_files_private(const std::string& path);

}  // namespace vqr::sync::detail
