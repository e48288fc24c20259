#pragma once

// The floor the store is measured against: the store's statements on one
// raw SQLite connection with the same pragmas, payloads parsed and written as
// JSON, the password member sealed on the way in and opened on the way out
// with the same cipher, but no pool, no per-user serialisation and no key
// file. What the store spends beyond this is its own overhead.

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vqr/sync/models.hpp"

namespace vqr::bench {

class FloorStore {
 public:
  explicit FloorStore(const std::string& path);
  ~FloorStore();
  FloorStore(const FloorStore&) = delete;
  FloorStore& operator=(const FloorStore&) = delete;

  std::int64_t enqueue(const std::string& user_id, const std::string& id,
                       const nlohmann::json& payload);
  std::vector<sync::PendingOp> get_ops(const std::string& user_id);

 private:
  sync::PendingOp read_row(sqlite3_stmt* stmt);
  std::string encode(const nlohmann::json& payload, const std::string& user_id,
                     const std::string& id);
  void open_password(sync::PendingOp& op);

  std::array<unsigned char, 32> key_{};

  sqlite3* db_ = nullptr;
  sqlite3_stmt* newest_ = nullptr;
  sqlite3_stmt* merge_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* list_ = nullptr;
};

}  // namespace vqr::bench
