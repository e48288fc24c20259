// The per-user copy of what the agent has seen on the server: ledger rows in
// mirror_rows, other pages and records in mirror_pages.

#include <sqlite3.h>

#include "engine_impl.hpp"
#include "payload_codec.hpp"
#include "vqr/sync/versions.hpp"

namespace vqr::sync {
namespace {

constexpr std::string_view kPutRow =
    "INSERT OR REPLACE INTO mirror_rows (key, user_id, id, row_json, synced_at) "
    "VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kDeleteRow = "DELETE FROM mirror_rows WHERE user_id = ? AND id = ?";
constexpr std::string_view kListRows =
    "SELECT row_json, synced_at FROM mirror_rows WHERE user_id = ? ORDER BY id ASC";
constexpr std::string_view kPutPage =
    "INSERT OR REPLACE INTO mirror_pages (user_id, name, value_json, synced_at) "
    "VALUES (?, ?, ?, ?)";
constexpr std::string_view kGetPage =
    "SELECT value_json, synced_at FROM mirror_pages WHERE user_id = ? AND name = ?";

// "<user>:<id>", with the user's own "%" and ":" escaped: two agents' rows
// never share a key, whatever their names.
std::string row_key(const std::string& user_id, const std::string& id) {
  // User "a:b" with id "c" gives "a%3Ab:c", while user "a" with id "b:c" gives "a:b:c". Unescaped,
  // both would be "a:b:c" and one agent's row would replace the other's.
  std::string key;
  key.reserve(user_id.size() + id.size() + 1);
  for (char c : user_id) {
    // The escape sign needs escaping too: otherwise a user named "a%3A" would get the same key as
    // one named "a:". Here they become "a%253A" and "a%3A".
    if (c == '%') {
      key += "%25";
    } else if (c == ':') {
      key += "%3A";
    } else {
      key.push_back(c);
    }
  }
  // The first bare colon ends the user part, so the id can follow as it is, colons included.
  key.push_back(':');
  key += id;
  return key;
}

// The copy never holds the password, wherever in the value it appears.
void drop_passwords(nlohmann::json& value) {
  if (value.is_object()) {
    // Erased before the loop below starts, as changing the object during the walk would upset its
    // iterators. An object without the member is left as it was.
    value.erase(std::string(detail::kPasswordMember));
    for (auto& [key, member] : value.items()) drop_passwords(member);
  } else if (value.is_array()) {
    for (auto& item : value) drop_passwords(item);
  }
}

// Takes the value by copy, so the caller's own JSON keeps its password and only the stored text
// loses it. Both rows and pages pass through here on their way to the tables.
Result<std::string> stored_text(nlohmann::json value) {
  drop_passwords(value);
  try {
    // Throws when a string inside is not valid UTF-8; callers get that as a serialization error.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(SyncError::serialization(e.what()));
  }
}

// The copy is needed because the pointer does not outlive the statement's current row. SQL NULL
// becomes an empty string, which read_item then refuses, since empty text is not JSON.
std::string text_at(sqlite3_stmt* stmt, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

// Expects the JSON in column 0 and synced_at in column 1, the order that both kListRows and
// kGetPage select. Keep the three in step. A damaged value is an error here, and each caller
// decides what that costs.
Result<MirrorItem> read_item(sqlite3_stmt* stmt) {
  auto value = nlohmann::json::parse(text_at(stmt, 0), nullptr, false);
  if (value.is_discarded()) {
    return Unexpected(SyncError::storage("a copied value is not valid JSON"));
  }
  return MirrorItem{std::move(value), sqlite3_column_int64(stmt, 1)};
}

}  // namespace

// Works in two passes: every row is checked and turned into text first, then all are written in
// one transaction. One bad row therefore refuses the whole batch before anything is written. The
// result is the number of rows handed in, not of distinct ids: ids "a", "b", "a" give 3.
Result<std::int64_t> SyncEngine::mirror_put_rows(const std::string& user_id,
                                                 const std::vector<nlohmann::json>& rows) {
  struct Prepared {
    std::string id;
    std::string text;
  };
  std::vector<Prepared> prepared;
  prepared.reserve(rows.size());
  for (const auto& row : rows) {
    auto id = row.is_object() ? row.find("id") : row.end();
    // The order of the tests matters: the iterator is looked through only once it is known to
    // point at a member.
    if (!row.is_object() || id == row.end() || !id->is_string()) {
      return Unexpected(SyncError::serialization("a copied row needs a string \"id\""));
    }
    auto text = stored_text(with_text_version(row));
    if (!text) return Unexpected(std::move(text).error());
    prepared.push_back({id->get<std::string>(), std::move(*text)});
  }
  // Taken once, so all rows of a batch carry the same synced_at.
  const std::int64_t now = now_millis();
  return impl_->in_transaction(
      [&](detail::Connection& conn, detail::Transaction& tx) -> Result<std::int64_t> {
        for (const auto& row : prepared) {
          auto stmt = conn.prepare(kPutRow);
          if (!stmt) return Unexpected(std::move(stmt).error());
          const std::string key = row_key(user_id, row.id);
          if (auto done = stmt->bind(1, key); !done) return Unexpected(std::move(done).error());
          if (auto done = stmt->bind(2, user_id); !done) return Unexpected(std::move(done).error());
          if (auto done = stmt->bind(3, row.id); !done) return Unexpected(std::move(done).error());
          if (auto done = stmt->bind(4, row.text); !done)
            return Unexpected(std::move(done).error());
          if (auto done = stmt->bind(5, now); !done) return Unexpected(std::move(done).error());
          if (auto done = stmt->step(); !done) return Unexpected(std::move(done).error());
        }
        // Any return before this point rolls back the rows already written, so a batch is stored
        // whole or not at all.
        if (auto done = tx.commit(); !done) return Unexpected(std::move(done).error());
        return static_cast<std::int64_t>(prepared.size());
      });
}

// Counts the rows really removed, all in one transaction. With only "a" stored, ids "a", "a", "zz"
// give 1, as a repeated or unknown id removes nothing and is no error.
Result<std::int64_t> SyncEngine::mirror_delete_rows(const std::string& user_id,
                                                    const std::vector<std::string>& ids) {
  // Nothing to delete, so neither a pooled connection nor the write gate is taken.
  if (ids.empty()) return std::int64_t{0};
  return impl_->in_transaction(
      [&](detail::Connection& conn, detail::Transaction& tx) -> Result<std::int64_t> {
        std::int64_t removed = 0;
        for (const auto& id : ids) {
          auto stmt = conn.prepare(kDeleteRow);
          if (!stmt) return Unexpected(std::move(stmt).error());
          if (auto done = stmt->bind(1, user_id); !done) return Unexpected(std::move(done).error());
          if (auto done = stmt->bind(2, id); !done) return Unexpected(std::move(done).error());
          if (auto done = stmt->step(); !done) return Unexpected(std::move(done).error());
          // sqlite3_changes speaks of the latest finished write on the connection, so it is read
          // before the next id's delete runs.
          removed += sqlite3_changes(conn.handle());
        }
        if (auto done = tx.commit(); !done) return Unexpected(std::move(done).error());
        return removed;
      });
}

// Lists the user's rows in id order. A failing step ends the call with an error, unlike a row
// whose JSON is damaged.
Result<std::vector<MirrorItem>> SyncEngine::mirror_rows(const std::string& user_id) {
  return impl_->with_connection(detail::AccessGate::Mode::Read,
                                [&](detail::Connection& conn) -> Result<std::vector<MirrorItem>> {
                                  auto stmt = conn.prepare(kListRows);
                                  if (!stmt) return Unexpected(std::move(stmt).error());
                                  if (auto done = stmt->bind(1, user_id); !done)
                                    return Unexpected(std::move(done).error());
                                  std::vector<MirrorItem> items;
                                  for (;;) {
                                    auto row = stmt->step();
                                    if (!row) return Unexpected(std::move(row).error());
                                    if (!*row) return items;
                                    // A damaged copy of one row is left out: the others still show.
                                    if (auto item = read_item(stmt->get()))
                                      items.push_back(std::move(*item));
                                  }
                                });
}

// Strips and encodes the value before asking for a connection. A single statement is atomic by
// itself in SQLite, so this takes the write gate without opening a transaction.
Result<Unit> SyncEngine::mirror_put_page(const std::string& user_id, const std::string& name,
                                         const nlohmann::json& value) {
  auto text = stored_text(value);
  if (!text) return Unexpected(std::move(text).error());
  return impl_->with_connection(detail::AccessGate::Mode::Write,
                                [&](detail::Connection& conn) -> Result<Unit> {
                                  auto stmt = conn.prepare(kPutPage);
                                  if (!stmt) return Unexpected(std::move(stmt).error());
                                  if (auto done = stmt->bind(1, user_id); !done)
                                    return Unexpected(std::move(done).error());
                                  if (auto done = stmt->bind(2, name); !done)
                                    return Unexpected(std::move(done).error());
                                  if (auto done = stmt->bind(3, *text); !done)
                                    return Unexpected(std::move(done).error());
                                  if (auto done = stmt->bind(4, now_millis()); !done)
                                    return Unexpected(std::move(done).error());
                                  if (auto done = stmt->step(); !done)
                                    return Unexpected(std::move(done).error());
                                  return Unit{};
                                });
}

// Has three outcomes to keep apart: an empty optional when the page was never copied, an item when
// it was, and an error when it cannot be read. A page stored as JSON null is still an item, whose
// value is null.
Result<std::optional<MirrorItem>> SyncEngine::mirror_page(const std::string& user_id,
                                                          const std::string& name) {
  return impl_->with_connection(detail::AccessGate::Mode::Read,
                                [&](detail::Connection& conn) -> Result<std::optional<MirrorItem>> {
                                  auto stmt = conn.prepare(kGetPage);
                                  if (!stmt) return Unexpected(std::move(stmt).error());
                                  if (auto done = stmt->bind(1, user_id); !done)
                                    return Unexpected(std::move(done).error());
                                  if (auto done = stmt->bind(2, name); !done)
                                    return Unexpected(std::move(done).error());
                                  auto row = stmt->step();
                                  if (!row) return Unexpected(std::move(row).error());
                                  if (!*row) return std::optional<MirrorItem>();
                                  // With just one page asked for, damage is reported; leaving it
                                  // out as mirror_rows does would make it look like a page never
                                  // copied.
                                  auto item = read_item(stmt->get());
                                  if (!item) return Unexpected(std::move(item).error());
                                  return std::optional<MirrorItem>(std::move(*item));
                                });
}

}  // namespace vqr::sync
