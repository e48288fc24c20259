#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/database.hpp"

namespace vqr::devserver {

// Creates the tables when missing. Safe to run on every start.
Done create_schema(Database& db);

// Small key-value settings of the data file (seed, last version handed out).
Result<std::optional<std::string>> read_meta(Database& db, std::string_view key);
Done write_meta(Database& db, std::string_view key, std::string_view value);

}  // namespace vqr::devserver
