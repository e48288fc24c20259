#pragma once

// The rules of one ledger row as it crosses the API: its 28 fields and their
// types, the eight fields an agent may edit, and how the cloud-platform
// password is shown and written.

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/api_error.hpp"

namespace vqr::devserver {

using nlohmann::json;

inline constexpr std::array<std::string_view, 8> kEditableFields = {"owner",
                                                                    "contactPhone",
                                                                    "maintenanceCompany",
                                                                    "maintenancePerson",
                                                                    "maintenancePhone",
                                                                    "businessOwner",
                                                                    "inspectionAgency",
                                                                    "note"};

inline constexpr std::string_view kPasswordField = "cloudPlatformPassword";
inline constexpr std::string_view kMaskedPassword = "******";

bool is_ledger_field(std::string_view field);
bool is_editable_field(std::string_view field);

// Ids are short ASCII keys ("01JLEDGER0001"); anything else is refused before
// it reaches storage.
bool is_valid_row_id(std::string_view id);

// Checks a row sent by a client: an object whose members are all ledger
// fields, each of its type. Members may be missing (a partial row keeps the
// stored values). BadRequest names the first offending member.
Done check_row(const json& row);

// The value an editable field takes from a PATCH: text for the six contact
// fields, text or null for `inspectionAgency` and `note` (where the empty text
// means "none" and is stored as null). Refused with a Chinese reason.
Result<json> editable_value(std::string_view field, const json& value);

// A masked, empty or missing password in a written row means "keep the
// stored one": the UI sends back what it was given.
bool keeps_stored_password(const json& value);

// Checks a commit body's `ops`: 1 to 50 objects of {seq, op, id, payload?,
// baseV?}, an upsert with a checked row whose id is the op's id.
Done check_commit_ops(const json& ops);

// A row with every field at its empty value, for rows created by a write.
json empty_row(const std::string& id);

}  // namespace vqr::devserver
