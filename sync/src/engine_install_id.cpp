// The outbox file's own id, made once and kept in sync_meta.

#include <sodium.h>

#include <algorithm>

#include "engine_impl.hpp"

namespace vqr::sync {
namespace {

// Per-user values in sync_meta are keyed "<user>:<name>"; this key has no
// colon, so it is nobody's.
constexpr std::string_view kSelectId = "SELECT value FROM sync_meta WHERE key = 'install_id'";
constexpr std::string_view kSaveId =
    "INSERT OR REPLACE INTO sync_meta (key, user_id, name, value) "
    "VALUES ('install_id', NULL, 'install_id', ?)";

bool is_install_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<std::string> fresh_id() {
  if (sodium_init() < 0) return Unexpected(SyncError::storage("libsodium cannot be initialised"));
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex, sizeof bytes * 2);
}

}  // namespace

Result<std::string> SyncEngine::install_id() {
  // Looked up and made in one transaction: two first calls at once agree.
  return impl_->in_transaction(
      [&](detail::Connection& conn, detail::Transaction& tx) -> Result<std::string> {
        auto stmt = conn.prepare(kSelectId);
        if (!stmt) return Unexpected(std::move(stmt).error());
        auto row = stmt->step();
        if (!row) return Unexpected(std::move(row).error());
        if (*row && sqlite3_column_type(stmt->get(), 0) == SQLITE_TEXT) {
          std::string kept(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0)),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 0)));
          if (is_install_id(kept)) return kept;
        }
        // None yet, or a value that is no id (written by hand, damaged): a
        // new one, since a server keys writes by it.
        auto id = fresh_id();
        if (!id) return id;
        auto save = conn.prepare(kSaveId);
        if (!save) return Unexpected(std::move(save).error());
        if (auto done = save->bind(1, *id); !done) return Unexpected(std::move(done).error());
        if (auto done = save->step(); !done) return Unexpected(std::move(done).error());
        if (auto done = tx.commit(); !done) return Unexpected(std::move(done).error());
        return id;
      });
}

}  // namespace vqr::sync
