/*
 * Queues upserts in a SQLite file through five statements that are prepared once and reused. A
 * write first looks at the user's newest pending row and merges into it when the id matches;
 * otherwise it checks the queue limit and inserts. On the way in the payload's password is
 * encrypted under a key held in memory, and get_ops decrypts it after the row is read. No explicit
 * transaction is opened, so each write commits by itself. Errors end the process instead of being
 * returned.
 */
#include "floor_store.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "vqr/sync/engine.hpp"

namespace vqr::bench {
namespace {

// std::exit does not unwind the stack, so the destructor of a local FloorStore does not run.
[[noreturn]] void fail(sqlite3* db, const char* what) {
  std::cerr << "floor: " << what << ": " << sqlite3_errmsg(db) << "\n";
  std::exit(1);
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  // The persistent flag tells SQLite that the statement will be kept for long. The SQL text
  // doubles as the error message.
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    fail(db, sql);
  }
  return stmt;
}

std::string text(sqlite3_stmt* stmt, int column) {
  // The text is fetched before its length, because sqlite3_column_text may convert the value and
  // change the byte count. NULL becomes an empty string.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return bytes ? std::string(bytes, sqlite3_column_bytes(stmt, column)) : std::string();
}

void bind_text(sqlite3_stmt* stmt, int index, const std::string& value) {
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so the string must stay alive and
  // unchanged until the statement has been stepped. Never pass a temporary that dies before the
  // step.
  sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
}

constexpr const char* kPassword = "cloudPlatformPassword";
constexpr std::string_view kSealedPrefix = "$vqr1$";
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;

// Ties a sealed password to its user and row: decryption under another user_id or id fails the tag
// check. The NUL separators keep the pairs "ab","c" and "a","bc" from giving the same bytes.
std::string associated_data(const std::string& user_id, const std::string& id) {
  std::string data(kPassword);
  data.push_back('\0');
  data.append(user_id).push_back('\0');
  data.append(id);
  return data;
}

// Nonces drawn in batches, as the store draws them.
void fresh_nonce(unsigned char* nonce) {
  // One pool serves 64 nonces. It is shared by all instances and has no lock, so calls must not
  // overlap.
  static std::array<unsigned char, 64 * kNonceBytes> pool;
  // Starts at the end of the pool, so the first call fills it.
  static std::size_t used = pool.size();
  if (used == pool.size()) {
    randombytes_buf(pool.data(), pool.size());
    used = 0;
  }
  std::memcpy(nonce, pool.data() + used, kNonceBytes);
  used += kNonceBytes;
}

// The store's schema, so that both files have the same shape.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS mirror_rows (key TEXT PRIMARY KEY, user_id TEXT NOT NULL, id "
    "TEXT NOT NULL, row_json TEXT NOT NULL, synced_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_mirror_user ON mirror_rows(user_id);"
    "CREATE TABLE IF NOT EXISTS pending_ops (seq INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT "
    "NOT NULL, op TEXT NOT NULL CHECK (op IN ('upsert','delete')), id TEXT NOT NULL, "
    "payload_json TEXT, base_v TEXT, local_ts INTEGER NOT NULL, retry INTEGER NOT NULL DEFAULT "
    "0, status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending','conflict','stuck')));"
    "CREATE INDEX IF NOT EXISTS idx_ops_user ON pending_ops(user_id, seq);"
    "CREATE TABLE IF NOT EXISTS sync_meta (key TEXT PRIMARY KEY, user_id TEXT, name TEXT, value "
    "TEXT);"
    "CREATE TABLE IF NOT EXISTS sync_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT "
    "NULL, user_id TEXT NOT NULL, event TEXT NOT NULL, detail TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_log_ts ON sync_log(ts);";

}  // namespace

FloorStore::FloorStore(const std::string& path) {
  // NOMUTEX leaves out SQLite's own locking, so the connection must not be used by two threads at
  // once.
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    fail(db_, "open");
  }
  // Must come before the first use of libsodium, which is the key drawn next.
  if (sodium_init() < 0) fail(db_, "sodium_init");
  // The key lives only in this object. Passwords written by an earlier instance cannot be opened,
  // so start from a fresh file.
  randombytes_buf(key_.data(), key_.size());
  sqlite3_busy_timeout(db_, 5000);
  if (sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(db_, "schema");
  }
  // The column order here and in list_ must match the indexes in read_row.
  newest_ = prepare(db_,
                    "SELECT seq, user_id, op, id, payload_json, base_v, local_ts, retry, status "
                    "FROM pending_ops WHERE user_id = ? AND status = 'pending' "
                    "ORDER BY seq DESC LIMIT 1");
  // A NULL second parameter keeps the base_v already stored.
  merge_ = prepare(db_,
                   "UPDATE pending_ops SET payload_json = ?, base_v = COALESCE(?, base_v), "
                   "local_ts = ? WHERE seq = ?");
  // Counts rows of every status, while newest_ looks at pending ones only.
  count_ = prepare(db_, "SELECT COUNT(*) FROM pending_ops WHERE user_id = ?");
  insert_ = prepare(db_,
                    "INSERT INTO pending_ops (user_id, op, id, payload_json, base_v, local_ts, "
                    "retry, status) VALUES (?, ?, ?, ?, ?, ?, 0, 'pending')");
  list_ = prepare(db_,
                  "SELECT seq, user_id, op, id, payload_json, base_v, local_ts, retry, status "
                  "FROM pending_ops WHERE user_id = ? ORDER BY seq ASC");
}

FloorStore::~FloorStore() {
  // Finalized before the close, since sqlite3_close refuses a connection that still has
  // statements.
  for (sqlite3_stmt* stmt : {newest_, merge_, count_, insert_, list_}) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

// Copies the current row out, so the statement can be reset afterwards. The password stays sealed
// here, and a NULL payload or base_v leaves its member unset.
sync::PendingOp FloorStore::read_row(sqlite3_stmt* stmt) {
  sync::PendingOp op;
  op.seq = sqlite3_column_int64(stmt, 0);
  op.user_id = text(stmt, 1);
  op.op = sync::op_kind_from_stored(text(stmt, 2));
  op.id = text(stmt, 3);
  if (sqlite3_column_type(stmt, 4) != SQLITE_NULL) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 4));
    op.payload = nlohmann::json::parse(bytes, bytes + sqlite3_column_bytes(stmt, 4));
  }
  if (sqlite3_column_type(stmt, 5) != SQLITE_NULL) op.base_v = text(stmt, 5);
  op.local_ts = sqlite3_column_int64(stmt, 6);
  op.retry = sqlite3_column_int64(stmt, 7);
  op.status = sync::op_status_from_stored(text(stmt, 8));
  return op;
}

// The payload's JSON text with a string password replaced by its sealed form:
// prefix, then base64 of nonce, ciphertext and tag.
std::string FloorStore::encode(const nlohmann::json& payload, const std::string& user_id,
                               const std::string& id) {
  // On a payload that is not an object find returns end(), so it is written unchanged, as is one
  // whose password is missing or not a string.
  const auto secret = payload.find(kPassword);
  if (secret == payload.end() || !secret->is_string()) return payload.dump();
  // The leading "s" is encrypted with the password and removed again by open_password; change both
  // together.
  std::string plain = "s" + secret->get<std::string>();
  const std::string ad = associated_data(user_id, id);
  // A password of 10 bytes gives 11 bytes of plain text and a box of 24 + 11 + 16 = 51 bytes.
  std::vector<unsigned char> box(kNonceBytes + plain.size() + kTagBytes);
  // The nonce sits at the front of the box, and the encryption below reads it from there.
  fresh_nonce(box.data());
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      box.data() + kNonceBytes, nullptr, reinterpret_cast<const unsigned char*>(plain.data()),
      plain.size(), reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
      box.data(), key_.data());
  sodium_memzero(plain.data(), plain.size());
  std::string sealed(kSealedPrefix);
  // The length includes a terminating NUL: the 51 bytes above need 68 characters, so this is 69.
  const std::size_t b64_size = sodium_base64_encoded_len(box.size(), kBase64);
  sealed.resize(kSealedPrefix.size() + b64_size);
  sodium_bin2base64(sealed.data() + kSealedPrefix.size(), b64_size, box.data(), box.size(),
                    kBase64);
  sealed.resize(sealed.size() - 1);  // the terminating NUL
  // Works on a copy, so the caller's payload keeps its plain password.
  nlohmann::json stored = payload;
  stored[kPassword] = std::move(sealed);
  return stored.dump();
}

void FloorStore::open_password(sync::PendingOp& op) {
  if (!op.payload || !op.payload->is_object()) return;
  const auto secret = op.payload->find(kPassword);
  if (secret == op.payload->end() || !secret->is_string()) return;
  const std::string& sealed = secret->get_ref<const std::string&>();
  // A string without the prefix, or shorter than it, is left as it is.
  if (sealed.compare(0, kSealedPrefix.size(), kSealedPrefix) != 0) return;
  // Base64 decodes to fewer bytes than it has characters, so the text's size is room enough.
  std::vector<unsigned char> box(sealed.size());
  std::size_t box_size = 0;
  if (sodium_base642bin(box.data(), box.size(), sealed.data() + kSealedPrefix.size(),
                        sealed.size() - kSealedPrefix.size(), nullptr, &box_size, nullptr,
                        kBase64) != 0 ||
      box_size < kNonceBytes + kTagBytes) {
    fail(db_, "sealed password");
  }
  const std::string ad = associated_data(op.user_id, op.id);
  std::string plain(box_size - kNonceBytes - kTagBytes, '\0');
  unsigned long long plain_size = 0;
  // Also verifies the tag, so altered text, another key or other associated data ends up in the
  // failure branch.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()),
                                                 &plain_size, nullptr, box.data() + kNonceBytes,
                                                 box_size - kNonceBytes,
                                                 reinterpret_cast<const unsigned char*>(ad.data()),
                                                 ad.size(), box.data(), key_.data()) != 0) {
    fail(db_, "sealed password does not open");
  }
  plain.erase(0, 1);
  *secret = std::move(plain);
}

// Returns the seq of the row written or merged into, or -1 when the user's queue is full.
std::int64_t FloorStore::enqueue(const std::string& user_id, const std::string& id,
                                 const nlohmann::json& payload) {
  std::optional<std::int64_t> merge_into;
  bind_text(newest_, 1, user_id);
  if (sqlite3_step(newest_) == SQLITE_ROW) {
    const sync::PendingOp newest = read_row(newest_);
    // Only the newest pending row can take the merge. After R0 and R1, another upsert of R0
    // becomes a third row, which keeps the order of operations.
    if (newest.op == sync::OpKind::Upsert && newest.id == id) merge_into = newest.seq;
  }
  // Ends the read before the write below; newest was copied out, so nothing still points into the
  // row.
  sqlite3_reset(newest_);
  if (merge_into) {
    const std::string body = encode(payload, user_id, id);
    bind_text(merge_, 1, body);
    sqlite3_bind_null(merge_, 2);
    sqlite3_bind_int64(merge_, 3, sync::now_millis());
    sqlite3_bind_int64(merge_, 4, *merge_into);
    if (sqlite3_step(merge_) != SQLITE_DONE) fail(db_, "merge");
    sqlite3_reset(merge_);
    return *merge_into;
  }
  // Reached only when nothing was merged, so a full queue still accepts a merge.
  bind_text(count_, 1, user_id);
  if (sqlite3_step(count_) != SQLITE_ROW) fail(db_, "count");
  const bool full = sqlite3_column_int64(count_, 0) >= sync::OUTBOX_LIMIT;
  sqlite3_reset(count_);
  if (full) return -1;
  const std::string body = encode(payload, user_id, id);
  bind_text(insert_, 1, user_id);
  sqlite3_bind_text(insert_, 2, "upsert", 6, SQLITE_STATIC);
  bind_text(insert_, 3, id);
  bind_text(insert_, 4, body);
  sqlite3_bind_null(insert_, 5);
  sqlite3_bind_int64(insert_, 6, sync::now_millis());
  if (sqlite3_step(insert_) != SQLITE_DONE) fail(db_, "insert");
  sqlite3_reset(insert_);
  // seq is the INTEGER PRIMARY KEY and thus the rowid.
  return sqlite3_last_insert_rowid(db_);
}

std::vector<sync::PendingOp> FloorStore::get_ops(const std::string& user_id) {
  std::vector<sync::PendingOp> ops;
  bind_text(list_, 1, user_id);
  while (sqlite3_step(list_) == SQLITE_ROW) {
    ops.push_back(read_row(list_));
    // Needs user_id and id, which read_row has just filled in, to rebuild the associated data.
    open_password(ops.back());
  }
  sqlite3_reset(list_);
  return ops;
}

}  // namespace vqr::bench
