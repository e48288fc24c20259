/*
 * Turns the current row of a SQLite statement into a PendingOp. The columns are first located by
 * name, then each is fetched with a strict type check, and only then is the result filled in and
 * its JSON parsed. A failure carries two texts: the error for the caller, which may quote stored
 * JSON, and a reason that does not. row_to_op passes on only the error. The statement must already
 * stand on a row; nothing here steps or resets it.
 */
#include <sqlite3.h>

#include <array>
#include <cstring>
#include <string_view>

#include "row_reading.hpp"

namespace vqr::sync {
namespace {

// The order must match kNames, since a Column value indexes both kNames and indexes_. kColumns is
// the count, not a column.
enum Column { kSeq, kUserId, kOp, kId, kPayload, kBaseV, kLocalTs, kRetry, kStatus, kColumns };

constexpr std::array<const char*, kColumns> kNames = {
    "seq", "user_id", "op", "id", "payload_json", "base_v", "local_ts", "retry", "status"};

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real number";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

// Holds the statement without owning it. locate() must succeed before integer() or text() is
// called, because until then the indexes may still be -1.
class RowReader {
 public:
  explicit RowReader(sqlite3_stmt* row) : row_(row) { indexes_.fill(-1); }

  // Maps each required column to its position in the statement, so the select list may be in
  // another order or hold extra columns.
  Result<Unit> locate() {
    const int count = sqlite3_column_count(row_);
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(row_, i);
      // SQLite returns a null name when it runs out of memory; a required column skipped here is
      // reported as absent below.
      if (name == nullptr) continue;
      // The store's own statements list the columns in table order.
      if (i < kColumns && indexes_[i] < 0 && std::strcmp(name, kNames[i]) == 0) {
        indexes_[i] = i;
        continue;
      }
      // Handles other orders: for "SELECT id, seq, ..." the name at 0 is not seq, so this loop
      // sets indexes_[kId] to 0 and then indexes_[kSeq] to 1. When a name occurs twice, the first
      // position found is kept.
      for (int c = 0; c < kColumns; ++c) {
        if (indexes_[c] < 0 && std::strcmp(name, kNames[c]) == 0) indexes_[c] = i;
      }
    }
    for (int c = 0; c < kColumns; ++c) {
      if (indexes_[c] < 0) {
        return Unexpected(SyncError::storage(std::string("row has no column ") + kNames[c]));
      }
    }
    return Unit{};
  }

  // Text holding digits is refused too, as SQLite would otherwise convert it silently and turn
  // "abc" into 0.
  Result<std::int64_t> integer(Column c) const {
    if (auto ok = expect(c, SQLITE_INTEGER, false); !ok) return Unexpected(ok.error());
    return static_cast<std::int64_t>(sqlite3_column_int64(row_, indexes_[c]));
  }

  // The text of the column, or nullopt for NULL when `nullable`.
  Result<std::optional<std::string_view>> text(Column c, bool nullable) const {
    if (auto ok = expect(c, SQLITE_TEXT, nullable); !ok) return Unexpected(ok.error());
    const int i = indexes_[c];
    if (sqlite3_column_type(row_, i) == SQLITE_NULL) return std::optional<std::string_view>();
    // The text is fetched before its byte count, so that the count is that of the UTF-8 form. The
    // view points into SQLite's memory and ends when the statement is stepped, reset or finalized.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row_, i));
    if (bytes == nullptr) {
      return Unexpected(
          SyncError::storage("out of memory reading column " + std::string(kNames[c])));
    }
    // Taking the length from SQLite keeps any NUL bytes inside the text.
    return std::optional<std::string_view>(
        std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(row_, i))));
  }

  // The index of a column that files of earlier versions lack; -1 when the
  // statement does not select it.
  int optional_column(const char* name) const {
    const int count = sqlite3_column_count(row_);
    for (int i = 0; i < count; ++i) {
      const char* each = sqlite3_column_name(row_, i);
      if (each != nullptr && std::strcmp(each, name) == 0) return i;
    }
    return -1;
  }

 private:
  // The type is compared with the stored one before any value is fetched, as fetching may convert
  // it.
  Result<Unit> expect(Column c, int type, bool nullable) const {
    const int actual = sqlite3_column_type(row_, indexes_[c]);
    if (actual == type || (nullable && actual == SQLITE_NULL)) return Unit{};
    return Unexpected(SyncError::storage("column " + std::string(kNames[c]) + " holds " +
                                         type_name(actual) + ", expected " + type_name(type)));
  }

  sqlite3_stmt* row_;
  std::array<int, kColumns> indexes_;
};

// Parses a stored JSON column; the reason never quotes the text.
vqr::Expected<nlohmann::json, detail::RowFault> parse_column(std::string_view text,
                                                             std::int64_t seq, const char* column) {
  try {
    // Empty text is not valid JSON, so it ends as a parse error and not as a missing value.
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's message quotes the text it last read.
    return Unexpected(detail::RowFault{
        SyncError::storage(std::string(column) + " of entry " + std::to_string(seq) +
                           " cannot be decoded: " + e.what()),
        std::string(column) + " is not valid JSON (error at byte " + std::to_string(e.byte) + ")"});
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(detail::RowFault{
        SyncError::storage(std::string(column) + " of entry " + std::to_string(seq) +
                           " cannot be decoded: " + e.what()),
        std::string(column) + " cannot be decoded"});
  }
}

// A fault whose error text carries no row contents either.
detail::RowFault fault(SyncError error) {
  // Copied before the next line moves the error away.
  std::string reason = error.detail();
  return detail::RowFault{std::move(error), std::move(reason)};
}

}  // namespace

namespace detail {

// Columns are checked in the order below, so with several bad columns the first one checked is
// reported. An unknown op or status word is no failure: it falls back to Upsert or Pending.
vqr::Expected<PendingOp, RowFault> read_row(sqlite3_stmt* row) {
  if (row == nullptr) return Unexpected(fault(SyncError::storage("no row to read")));
  RowReader reader(row);
  if (auto ok = reader.locate(); !ok) return Unexpected(fault(ok.error()));

  auto op = reader.text(kOp, false);
  if (!op) return Unexpected(fault(op.error()));
  auto status = reader.text(kStatus, false);
  if (!status) return Unexpected(fault(status.error()));
  auto payload = reader.text(kPayload, true);
  if (!payload) return Unexpected(fault(payload.error()));
  auto seq = reader.integer(kSeq);
  if (!seq) return Unexpected(fault(seq.error()));
  auto user_id = reader.text(kUserId, false);
  if (!user_id) return Unexpected(fault(user_id.error()));
  auto id = reader.text(kId, false);
  if (!id) return Unexpected(fault(id.error()));
  auto base_v = reader.text(kBaseV, true);
  if (!base_v) return Unexpected(fault(base_v.error()));
  auto local_ts = reader.integer(kLocalTs);
  if (!local_ts) return Unexpected(fault(local_ts.error()));
  auto retry = reader.integer(kRetry);
  if (!retry) return Unexpected(fault(retry.error()));

  PendingOp result;
  result.seq = *seq;
  // The strings are copied here because the views do not outlive the row.
  result.user_id = std::string(**user_id);
  result.op = op_kind_from_stored(**op);
  result.id = std::string(**id);
  // The outer dereference opens the Result and the inner one the optional, so a NULL base_v leaves
  // the field unset.
  if (*base_v) result.base_v = std::string(**base_v);
  result.local_ts = *local_ts;
  result.retry = *retry;
  result.status = op_status_from_stored(**status);
  if (*payload) {
    auto parsed = parse_column(**payload, *seq, "payload_json");
    if (!parsed) return Unexpected(std::move(parsed).error());
    result.payload = std::move(*parsed);
  }
  // An absent column, NULL or any other non-text value leaves fields unset, without a fault.
  if (const int i = reader.optional_column("fields_json");
      i >= 0 && sqlite3_column_type(row, i) == SQLITE_TEXT) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, i));
    const std::string_view text(bytes, static_cast<std::size_t>(sqlite3_column_bytes(row, i)));
    auto parsed = parse_column(text, *seq, "fields_json");
    if (!parsed) return Unexpected(std::move(parsed).error());
    // intended_row overlays the fields by key, so an array or a number is refused here.
    if (!parsed->is_object()) {
      return Unexpected(fault(SyncError::storage("fields_json of entry " + std::to_string(*seq) +
                                                 " is not an object")));
    }
    result.fields = std::move(*parsed);
  }
  // Without the column, sent keeps its default; NULL reads as 0 and gives false.
  if (const int i = reader.optional_column("sent"); i >= 0) {
    result.sent = sqlite3_column_int64(row, i) != 0;
  }
  return result;
}

}  // namespace detail

Result<PendingOp> row_to_op(sqlite3_stmt* row) {
  auto read = detail::read_row(row);
  // Drops the reason and keeps the error, whose text may quote the stored JSON.
  if (!read) return Unexpected(std::move(read).error().error);
  return std::move(read).value();
}

}  // namespace vqr::sync
