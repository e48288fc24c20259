#include "payload_codec.hpp"

#include <sodium.h>

#include "vqr/sync/engine.hpp"

namespace vqr::sync::detail {
namespace {

// The sealed password belongs to one user's change of one ledger row: moved
// into another entry's payload it no longer opens.
std::string associated_data(std::string_view user_id, std::string_view id) {
  std::string data;
  data.reserve(kPasswordMember.size() + user_id.size() + id.size() + 2);
  data.append(kPasswordMember).push_back('\0');
  data.append(user_id).push_back('\0');
  data.append(id);
  return data;
}

// The sealed plaintext is the password itself when it is a string (the usual
// case, read back without a JSON parse) and its JSON text otherwise.
constexpr char kStringTag = 's';
constexpr char kJsonTag = 'j';

Result<std::string> dump(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(SyncError::serialization(e.what()));
  }
}

}  // namespace

Result<std::string> encode_payload(const nlohmann::json& payload, const SecretBox& box,
                                   std::string_view user_id, std::string_view id) {
  if (!payload.is_object()) return dump(payload);
  const auto secret = payload.find(kPasswordMember);
  if (secret == payload.end()) return dump(payload);

  std::string plain(1, kStringTag);
  if (secret->is_string()) {
    plain += secret->get_ref<const std::string&>();
  } else {
    auto text = dump(*secret);
    if (!text) return text;
    plain[0] = kJsonTag;
    plain += *text;
  }
  auto sealed = box.seal(plain, associated_data(user_id, id));
  sodium_memzero(plain.data(), plain.size());
  if (!sealed) return sealed;
  nlohmann::json stored = payload;
  stored[std::string(kPasswordMember)] = std::move(*sealed);
  return dump(stored);
}

namespace {

Result<Unit> restore_value(std::optional<nlohmann::json>& value, const PendingOp& op,
                           const SecretBox& box) {
  if (!value || !value->is_object()) return Unit{};
  const auto secret = value->find(kPasswordMember);
  // A value that is not in sealed form was written by another program; it is
  // handed on as it stands.
  if (secret == value->end() || !secret->is_string() ||
      !SecretBox::looks_sealed(secret->get_ref<const std::string&>())) {
    return Unit{};
  }
  auto plain = box.open(secret->get_ref<const std::string&>(), associated_data(op.user_id, op.id));
  if (!plain) {
    // A key that cannot be read now may be readable later: the entry is
    // kept whole and reported unreadable rather than sent without its
    // password.
    if (!box.usable()) return Unexpected(std::move(plain).error());
    // The key file was lost or replaced (or the value was moved from another
    // entry). The rest of the change is still worth sending: without the
    // member the server keeps the password it has.
    value->erase(std::string(kPasswordMember));
    return Unit{};
  }
  std::string& text = *plain;
  if (!text.empty() && text[0] == kStringTag) {
    text.erase(0, 1);
    *secret = std::move(text);
    return Unit{};
  }
  const std::string failed = "the cloud-platform password of entry " + std::to_string(op.seq);
  if (text.empty() || text[0] != kJsonTag) {
    return Unexpected(SyncError::storage(failed + " is in an unknown form"));
  }
  try {
    *secret = nlohmann::json::parse(text.begin() + 1, text.end());
  } catch (const nlohmann::json::exception&) {
    // The parser's message would quote the password.
    return Unexpected(SyncError::storage(failed + " cannot be decoded"));
  }
  return Unit{};
}

}  // namespace

Result<Unit> restore_payload(PendingOp& op, const SecretBox& box) {
  if (auto restored = restore_value(op.payload, op, box); !restored) return restored;
  return restore_value(op.fields, op, box);
}

Result<PendingOp> read_entry(sqlite3_stmt* row, const SecretBox& box) {
  auto op = row_to_op(row);
  if (!op) return op;
  if (auto done = restore_payload(*op, box); !done) return Unexpected(std::move(done).error());
  return op;
}

}  // namespace vqr::sync::detail
