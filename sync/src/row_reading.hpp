#pragma once

// Reading one row of `pending_ops`, with a reason for a failure that can be
// logged: it names the column and what was wrong, never the stored contents.

#include <sqlite3.h>

#include <string>

#include "vqr/sync/error.hpp"
#include "vqr/sync/models.hpp"

namespace vqr::sync::detail {

struct RowFault {
  SyncError error;     // what row_to_op reports
  std::string reason;  // the same without quoting the row's contents
};

vqr::Expected<PendingOp, RowFault> read_row(sqlite3_stmt* row);

}  // namespace vqr::sync::detail
