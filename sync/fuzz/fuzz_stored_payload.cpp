// Feeds arbitrary bytes as the payload_json of a row through row_to_op and
// the password restore, the path every listing takes over file content.

#include <sqlite3.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "payload_codec.hpp"
#include "secret_box.hpp"
#include "vqr/sync/engine.hpp"

namespace {

// Holds what every input shares: a key file in a temporary directory of its own and a statement
// whose only variable column is the payload. The other columns are constants that form a plain
// pending upsert.
struct Fixture {
  Fixture() {
    std::string dir = (std::filesystem::temp_directory_path() / "vqr-fuzz-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `dir` holds the real name only after this
    // call.
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    key_dir = dir;
    box.emplace(vqr::sync::detail::SecretBox::load_or_create(dir + "/outbox.db.key"));
    sqlite3_open(":memory:", &db);
    sqlite3_prepare_v2(db,
                       "SELECT 1 AS seq, 'u' AS user_id, 'upsert' AS op, 'A' AS id, "
                       "?1 AS payload_json, NULL AS base_v, 0 AS local_ts, 0 AS retry, "
                       "'pending' AS status",
                       -1, &row, nullptr);
  }
  ~Fixture() {
    // The statement goes first, because sqlite3_close refuses to close a handle that still has
    // unfinalised statements.
    sqlite3_finalize(row);
    sqlite3_close(db);
    std::error_code ignored;
    std::filesystem::remove_all(key_dir, ignored);
  }

  std::filesystem::path key_dir;
  std::optional<vqr::sync::detail::SecretBox> box;
  sqlite3* db = nullptr;
  sqlite3_stmt* row = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and reused, so the key and statement are not made again for each run.
  static Fixture fixture;
  // SQLITE_STATIC makes no copy; the bytes need to last only until the reset below, and the next
  // call binds anew before stepping.
  sqlite3_bind_text64(fixture.row, 1, reinterpret_cast<const char*>(data), size, SQLITE_STATIC,
                      SQLITE_UTF8);
  if (sqlite3_step(fixture.row) == SQLITE_ROW) {
    auto op = vqr::sync::row_to_op(fixture.row);
    if (op) {
      auto restored = vqr::sync::detail::restore_payload(*op, *fixture.box);
      (void)restored;
    }
  }
  // SQLite refuses to bind to a statement that has been stepped and not reset.
  sqlite3_reset(fixture.row);
  return 0;
}
