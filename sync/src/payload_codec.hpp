#pragma once

// The stored form of a payload: compact JSON with object members in byte
// order of their keys, where the top-level cloud-platform password of an
// object payload is replaced by its sealed form.

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "secret_box.hpp"
#include "vqr/sync/models.hpp"

namespace vqr::sync::detail {

inline constexpr std::string_view kPasswordMember = "cloudPlatformPassword";

// Serialization when the payload cannot be written as JSON text, Storage when
// the password cannot be sealed.
Result<std::string> encode_payload(const nlohmann::json& payload, const SecretBox& box,
                                   std::string_view user_id, std::string_view id);

// Restores the payload and the changed fields of an entry read from the file
// to what was queued. A sealed password that does not open with the key is
// left out of the payload. Storage when an opened password is in no known
// form; the error text never quotes the password.
Result<Unit> restore_payload(PendingOp& op, const SecretBox& box);

// The entry at a statement's current row, read and restored as above.
Result<PendingOp> read_entry(sqlite3_stmt* row, const SecretBox& box);

}  // namespace vqr::sync::detail
