#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vqr::sync {

enum class OpKind { Upsert, Delete };
enum class OpStatus { Pending, Conflict, Stuck };

// Stored texts: "upsert" / "delete".
std::string_view to_stored(OpKind kind);
// Display names, as conflict lists show them: "Upsert" / "Delete".
std::string_view display_name(OpKind kind);
// Exactly "delete" reads as Delete; every other text (including "Delete") as Upsert.
OpKind op_kind_from_stored(std::string_view text);

// Stored texts: "pending" / "conflict" / "stuck".
std::string_view to_stored(OpStatus status);
// Exactly "stuck" and "conflict" read as such; every other text as Pending.
OpStatus op_status_from_stored(std::string_view text);

// One outbox entry as read from `pending_ops`. Owns its strings and payload.
struct PendingOp {
  std::int64_t seq = 0;
  std::string user_id;
  OpKind op = OpKind::Upsert;
  std::string id;
  std::optional<nlohmann::json> payload;  // absent when the column is NULL
  std::optional<std::string> base_v;
  std::int64_t local_ts = 0;  // milliseconds since the Unix epoch
  std::int64_t retry = 0;
  OpStatus status = OpStatus::Pending;
  // The fields the agent changed, applied over `payload`, which is then the
  // row as it was at `base_v`. Absent for an entry queued as a whole row.
  std::optional<nlohmann::json> fields;
  // A commit of the entry may have reached the server without the page
  // learning which version it made.
  bool sent = false;

  friend bool operator==(const PendingOp&, const PendingOp&) = default;
};

// What the entry asks the server to hold: the payload with the changed
// fields on top; absent when the entry has no payload.
std::optional<nlohmann::json> intended_row(const PendingOp& op);

}  // namespace vqr::sync
