#pragma once

// SQLite's result codes by name, so a Storage text says which failure it was
// (a locked file reads differently from a damaged one in the log).

namespace vqr::sync::detail {

// "SQLITE_BUSY" for SQLITE_BUSY or any of its extended codes; "SQLITE_ERROR"
// for a code SQLite does not define.
const char* result_code_name(int rc);

}  // namespace vqr::sync::detail
