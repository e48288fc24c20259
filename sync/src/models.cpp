/*
 * Converts operation kinds and statuses to and from their stored words, and works out the row a
 * queued change is meant to produce.
 */
#include "vqr/sync/models.hpp"

namespace vqr::sync {

std::string_view to_stored(OpKind kind) { return kind == OpKind::Delete ? "delete" : "upsert"; }

std::string_view display_name(OpKind kind) { return kind == OpKind::Delete ? "Delete" : "Upsert"; }

// Unknown text reads as Upsert; there is no failure result.
OpKind op_kind_from_stored(std::string_view text) {
  return text == "delete" ? OpKind::Delete : OpKind::Upsert;
}

std::string_view to_stored(OpStatus status) {
  switch (status) {
    case OpStatus::Conflict:
      return "conflict";
    case OpStatus::Stuck:
      return "stuck";
    case OpStatus::Pending:
      break;
  }
  return "pending";
}

OpStatus op_status_from_stored(std::string_view text) {
  if (text == "stuck") return OpStatus::Stuck;
  if (text == "conflict") return OpStatus::Conflict;
  return OpStatus::Pending;
}

// Only top-level keys are overlaid: payload {a:1, b:2} with fields {b:3} gives {a:1, b:3}. A null
// in the fields is written as null and does not remove the key.
std::optional<nlohmann::json> intended_row(const PendingOp& op) {
  if (!op.payload) return std::nullopt;
  nlohmann::json row = *op.payload;
  if (op.fields && op.fields->is_object() && row.is_object()) {
    for (const auto& [key, value] : op.fields->items()) row[key] = value;
  }
  return row;
}

}  // namespace vqr::sync
