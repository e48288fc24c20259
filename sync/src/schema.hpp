#pragma once

#include "connection.hpp"

namespace vqr::sync::detail {

// The store's schema: seven statements, each a no-op when its object exists.
extern const char* const kSchema;

// Brings a file made by an earlier version up to the current columns, tables
// and indexes, after kSchema has run. Entries already stored keep their
// meaning: an entry without changed fields is a whole row to send, and none
// counts as sent.
Result<Unit> upgrade_schema(Connection& conn);

}  // namespace vqr::sync::detail
