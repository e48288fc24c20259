#pragma once

// SQLite rolls back a journal it finds beside a database without asking
// whose it is: a journal of another database (a copy restored next to the
// wrong file, or one put there on purpose) would write that database's pages
// into the outbox. Each outbox therefore carries a number of its own in its
// header, and a journal is left for SQLite only when its copy of the first
// page carries the same number.

#include <optional>
#include <string>

#include "connection.hpp"

namespace vqr::sync::detail {

// Gives the file a random nonzero number of its own (SQLite's user_version)
// unless it has one.
Result<Unit> stamp_identity(Connection& conn);

// Before SQLite opens `path`: a hot journal beside it that does not show this
// file's number is renamed to "<path>-journal.foreign-<UTC time>", kept, and
// its new path returned. A journal another process is still writing (it
// holds the file's reserved lock) is left alone. Call this before any
// connection of this process has the file open: closing a descriptor of a
// file drops the process's locks on it.
Result<std::optional<std::string>> set_aside_foreign_journal(const std::string& path);

}  // namespace vqr::sync::detail
