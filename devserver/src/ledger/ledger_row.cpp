/*
 * Decides what a client may write into a ledger row. One table, kFields, ties field names to
 * types; check_row walks a row against it, and check_commit_ops applies check_row to the rows
 * inside a commit. Single-field edits go through editable_value instead, which has a narrower list
 * and also normalises the value. Later code relies on these checks when it reads members without
 * testing their type. empty_row supplies the full set of fields that a partial new row is laid
 * over.
 */
#include "ledger/ledger_row.hpp"

#include <algorithm>
#include <cmath>

namespace vqr::devserver {

namespace {

enum class Type { Text, TextOrNull, Count, Money, MoneyOrNull, Flag, TextList, Any };

struct FieldRule {
  std::string_view name;
  Type type;
};

// The size is written out: an extra entry fails to compile, but a missing one leaves a rule with
// an empty name, which would make "" a known field. A field added here needs its empty value in
// empty_row too.
constexpr std::array<FieldRule, 28> kFields = {{
    {"id", Type::Text},
    {"bizNo", Type::TextOrNull},
    {"company", Type::Text},
    {"entrustedAt", Type::Text},
    {"inspectionMonths", Type::TextList},
    {"elevators", Type::Count},
    {"governorE", Type::Count},
    {"weightF", Type::Count},
    {"inspectionFee", Type::Money},
    {"totalAmount", Type::Money},
    {"originalAmount", Type::MoneyOrNull},
    {"owner", Type::Text},
    {"contactPhone", Type::Text},
    {"maintenanceCompany", Type::Text},
    {"maintenancePerson", Type::Text},
    {"maintenancePhone", Type::Text},
    {"maintenancePhones", Type::TextList},
    {"businessOwner", Type::Text},
    {"inspectionAgency", Type::TextOrNull},
    {"deviceAddress", Type::TextOrNull},
    {"cloudPlatformAccount", Type::TextOrNull},
    {"cloudPlatformPassword", Type::TextOrNull},
    {"useUnitLinked", Type::Flag},
    {"useUnitAccountId", Type::TextOrNull},
    {"channelReturn", Type::Any},
    {"note", Type::TextOrNull},
    {"version", Type::Text},
    {"updatedAt", Type::Text},
}};

// Generous for any real value, small enough that one row stays small.
constexpr std::size_t kMaxTextBytes = 4000;
constexpr std::size_t kMaxListItems = 100;
constexpr std::size_t kMaxCommitOps = 50;

// The pointer leads into the constant table, so it stays valid for the whole run.
const FieldRule* rule_for(std::string_view name) {
  auto it = std::find_if(kFields.begin(), kFields.end(),
                         [&](const FieldRule& r) { return r.name == name; });
  return it == kFields.end() ? nullptr : &*it;
}

bool text_ok(const json& v) {
  return v.is_string() && v.get_ref<const std::string&>().size() <= kMaxTextBytes;
}

// Gives null when the value fits, otherwise the tail of an error sentence that check_row puts
// after the field name.
const char* type_problem(Type type, const json& v) {
  switch (type) {
    case Type::Text:
      return text_ok(v) ? nullptr : "必须是文本（不超过 4000 字节）";
    case Type::TextOrNull:
      return v.is_null() || text_ok(v) ? nullptr : "必须是文本或 null（不超过 4000 字节）";
    case Type::Count:
      // The parser stores a non-negative integer as unsigned; the signed case below covers
      // integers built in code.
      if (v.is_number_unsigned()) return nullptr;
      if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return nullptr;
      // A float passes when it is whole and at most 1e9: 3.0 is accepted, 3.5 and -1.0 are not.
      if (v.is_number_float()) {
        double d = v.get<double>();
        if (d >= 0 && d <= 1e9 && std::floor(d) == d) return nullptr;
      }
      return "必须是非负整数";
    case Type::Money:
      return v.is_number() ? nullptr : "必须是数字";
    case Type::MoneyOrNull:
      return v.is_null() || v.is_number() ? nullptr : "必须是数字或 null";
    case Type::Flag:
      return v.is_boolean() ? nullptr : "必须是布尔值";
    case Type::TextList:
      if (!v.is_array() || v.size() > kMaxListItems) return "必须是文本数组（不超过 100 项）";
      for (const auto& item : v) {
        if (!text_ok(item)) return "必须是文本数组（不超过 100 项）";
      }
      return nullptr;
    case Type::Any:
      // An open-ended value is limited by its serialised size, quotes and brackets included.
      return v.dump().size() <= kMaxTextBytes ? nullptr : "内容过大（不超过 4000 字节）";
  }
  return "类型不支持";
}

}  // namespace

bool is_ledger_field(std::string_view field) { return rule_for(field) != nullptr; }

bool is_editable_field(std::string_view field) {
  return std::find(kEditableFields.begin(), kEditableFields.end(), field) != kEditableFields.end();
}

bool is_valid_row_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '_';
  });
}

Done check_row(const json& row) {
  if (!row.is_object()) return fail(ApiError::bad_request("台账行必须是 JSON 对象"));
  for (const auto& [key, value] : row.items()) {
    const FieldRule* rule = rule_for(key);
    if (rule == nullptr) return fail(ApiError::bad_request("台账行含未知字段：" + key));
    if (const char* problem = type_problem(rule->type, value)) {
      return fail(ApiError::bad_request("字段 " + key + " " + problem));
    }
  }
  auto id = row.find("id");
  // The loop has already proved that a present id is text; without that, get_ref would throw.
  if (id == row.end() || !is_valid_row_id(id->get_ref<const std::string&>())) {
    return fail(ApiError::bad_request("台账行 id 缺失或格式不对（1-64 位字母、数字、- 或 _）"));
  }
  return Unit{};
}

Result<json> editable_value(std::string_view field, const json& value) {
  if (!is_editable_field(field)) {
    std::string allowed;
    for (auto f : kEditableFields) {
      if (!allowed.empty()) allowed += "、";
      allowed += f;
    }
    return fail(
        ApiError::refused("字段「" + std::string(field) + "」不可编辑：只允许修改 " + allowed));
  }
  // Only these two can be cleared to null; for the other editable fields null is refused, while
  // empty text is kept as it is.
  bool nullable = field == "inspectionAgency" || field == "note";
  if (value.is_null() && nullable) return json(nullptr);
  if (!value.is_string()) {
    return fail(ApiError::refused("字段「" + std::string(field) + "」的值必须是文本"));
  }
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > kMaxTextBytes) {
    return fail(ApiError::refused("字段「" + std::string(field) + "」过长（不超过 4000 字节）"));
  }
  if (nullable && text.empty()) return json(nullptr);
  return value;
}

bool keeps_stored_password(const json& value) {
  if (!value.is_string()) return true;
  const auto& s = value.get_ref<const std::string&>();
  // Asterisks of any number count as the mask, so "***" keeps the stored password just as "******"
  // does.
  return s.empty() || std::all_of(s.begin(), s.end(), [](char c) { return c == '*'; });
}

// Stops at the first bad operation. LedgerStore::commit reads seq, op, id and payload without
// testing them, so it depends on this check having passed.
Done check_commit_ops(const json& ops) {
  if (!ops.is_array() || ops.empty() || ops.size() > kMaxCommitOps) {
    return fail(ApiError::bad_request("ops 必须是 1 到 50 个操作的数组"));
  }
  for (const auto& op : ops) {
    if (!op.is_object()) return fail(ApiError::bad_request("ops 的每一项必须是 JSON 对象"));
    for (const auto& [key, value] : op.items()) {
      if (key != "seq" && key != "op" && key != "id" && key != "payload" && key != "baseV") {
        return fail(ApiError::bad_request("操作含未知字段：" + key));
      }
    }
    auto seq = op.find("seq");
    // Any number will do, fractions included, since commit only echoes seq back and applies
    // operations in array order.
    if (seq == op.end() || !seq->is_number()) {
      return fail(ApiError::bad_request("操作的 seq 必须是数字"));
    }
    auto kind = op.find("op");
    if (kind == op.end() || !kind->is_string() || (*kind != "upsert" && *kind != "delete")) {
      return fail(ApiError::bad_request("操作的 op 必须是 \"upsert\" 或 \"delete\""));
    }
    auto id = op.find("id");
    if (id == op.end() || !id->is_string() || !is_valid_row_id(id->get<std::string>())) {
      return fail(ApiError::bad_request("操作的 id 缺失或格式不对"));
    }
    // A missing or null baseV is allowed and switches off the version comparison in commit.
    auto base = op.find("baseV");
    if (base != op.end() && !base->is_string() && !base->is_null()) {
      return fail(ApiError::bad_request("操作的 baseV 必须是文本"));
    }
    auto payload = op.find("payload");
    if (*kind == "upsert") {
      if (payload == op.end()) return fail(ApiError::bad_request("upsert 操作缺少 payload"));
      if (auto c = check_row(*payload); !c) return fail(c.error());
      // commit loads the stored row by the operation's id, but write_row stores under the
      // payload's id; a mismatch would merge one row into another.
      if ((*payload)["id"] != *id) {
        return fail(ApiError::bad_request("payload 的 id 与操作的 id 不一致"));
      }
    } else if (payload != op.end() && !payload->is_null()) {
      // A delete needs no payload, yet one that is sent must still be a valid row.
      if (auto c = check_row(*payload); !c) return fail(c.error());
    }
  }
  return Unit{};
}

// bizNo, updatedAt and the password are placeholders: write_row assigns the first two and removes
// the password and version from the body before storing it.
json empty_row(const std::string& id) {
  return json{{"id", id},
              {"bizNo", nullptr},
              {"company", ""},
              {"entrustedAt", ""},
              {"inspectionMonths", json::array()},
              {"elevators", 0},
              {"governorE", 0},
              {"weightF", 0},
              {"inspectionFee", 0},
              {"totalAmount", 0},
              {"originalAmount", nullptr},
              {"owner", ""},
              {"contactPhone", ""},
              {"maintenanceCompany", ""},
              {"maintenancePerson", ""},
              {"maintenancePhone", ""},
              {"maintenancePhones", json::array()},
              {"businessOwner", ""},
              {"inspectionAgency", nullptr},
              {"deviceAddress", nullptr},
              {"cloudPlatformAccount", nullptr},
              {"cloudPlatformPassword", nullptr},
              {"useUnitLinked", false},
              {"useUnitAccountId", nullptr},
              {"channelReturn", nullptr},
              {"note", nullptr},
              {"version", "0"},
              {"updatedAt", ""}};
}

}  // namespace vqr::devserver
