/*
 * Keeps agent accounts and login sessions in the database. ensure_agent stores a password hash,
 * login checks a password against it and issues a random token, and authenticate maps that token
 * back to a username until it expires. The tokens table holds only a hash of each token, so the
 * plain token exists just in login's return value. Database work is done under db_.lock(), which
 * each public method takes itself.
 */
#include "accounts/accounts.hpp"

#include <sodium.h>

#include <optional>

#include "common/text.hpp"

namespace vqr::devserver {

namespace {

constexpr std::size_t kTokenBytes = 32;

std::string to_hex(const unsigned char* data, std::size_t n) {
  // sodium_bin2hex also writes a terminating NUL, hence the extra byte that pop_back removes. For
  // 32 bytes the buffer is 65 characters and the result 64.
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, n);
  out.pop_back();
  return out;
}

// The hash uses no key and no salt, so the same token gives the same text each time and can be
// looked up by equality.
std::string token_hash(const std::string& token) {
  unsigned char h[32];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  return to_hex(h, sizeof h);
}

// The caller must already hold the database lock. A failed query is an error, while an unknown
// username is a success holding an empty optional.
Result<std::optional<std::string>> stored_hash(Database& db, const std::string& username) {
  auto st = db.prepare("SELECT password_hash FROM agents WHERE username = ?1");
  if (!st) return fail(st.error());
  st->bind(1, username);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

bool verify(const std::string& hash, const std::string& password) {
  // The stored string carries its own salt and cost settings, so nothing else is needed to check
  // it.
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace

Done Accounts::ensure_agent(const std::string& username, const std::string& password) {
  auto lock = db_.lock();
  auto existing = stored_hash(db_, username);
  if (!existing) return fail(existing.error());
  // A new hash of the same password would differ because of its random salt, so only verify can
  // tell that nothing has changed. In that case the row is left alone.
  if (*existing && verify(**existing, password)) return Unit{};
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return fail(ApiError::internal("密码哈希失败：内存不足"));
  }
  auto st = db_.prepare(
      "INSERT INTO agents(username, password_hash) VALUES(?1, ?2) "
      "ON CONFLICT(username) DO UPDATE SET password_hash = excluded.password_hash");
  if (!st) return fail(st.error());
  // The view ends at the hash's NUL, so the unused rest of the array is not stored.
  st->bind(1, username).bind(2, std::string_view(hash));
  return st->run();
}

// An unknown username and a wrong password get the same refusal, so the reply does not tell which
// one it was.
Result<std::string> Accounts::login(const std::string& username, const std::string& password) {
  if (username.empty() || password.empty()) return fail(ApiError::refused("请输入用户名和密码"));
  std::optional<std::string> hash;
  {
    // This inner block releases the lock before the password check; the lock is taken again below
    // to store the token.
    auto lock = db_.lock();
    auto h = stored_hash(db_, username);
    if (!h) return fail(h.error());
    hash = std::move(*h);
  }
  // Hashing is slow on purpose; it runs outside the lock so that one login
  // does not hold up every other request.
  if (!hash || !verify(*hash, password)) return fail(ApiError::refused("用户名或密码错误"));

  unsigned char raw[kTokenBytes];
  randombytes_buf(raw, sizeof raw);
  std::string token = to_hex(raw, sizeof raw);
  auto expires = now_millis() + std::chrono::duration_cast<std::chrono::milliseconds>(ttl_).count();

  auto lock = db_.lock();
  // Expired tokens are cleared at login. A token whose expires_at equals the current time is
  // already expired, which matches the strict > in authenticate.
  auto purge = db_.prepare("DELETE FROM tokens WHERE expires_at <= ?1");
  if (!purge) return fail(purge.error());
  purge->bind(1, now_millis());
  if (auto r = purge->run(); !r) return fail(r.error());
  auto st = db_.prepare("INSERT INTO tokens(token_hash, username, expires_at) VALUES(?1, ?2, ?3)");
  if (!st) return fail(st.error());
  st->bind(1, token_hash(token)).bind(2, username).bind(3, expires);
  if (auto r = st->run(); !r) return fail(r.error());
  return token;
}

// Empty, unknown and expired tokens all get the same unauthorized error, while a database failure
// is passed on as it is.
Result<std::string> Accounts::authenticate(const std::string& token) {
  if (token.empty()) return fail(ApiError::unauthorized("未登录或会话过期"));
  auto lock = db_.lock();
  auto st = db_.prepare("SELECT username FROM tokens WHERE token_hash = ?1 AND expires_at > ?2");
  if (!st) return fail(st.error());
  st->bind(1, token_hash(token)).bind(2, now_millis());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(ApiError::unauthorized("未登录或会话过期"));
  return st->text(0);
}

Result<std::int64_t> Accounts::expire_all() {
  auto lock = db_.lock();
  auto r = db_.exec("DELETE FROM tokens");
  if (!r) return fail(r.error());
  // Read while the lock is still held, so that another request's statement cannot replace the
  // count.
  return db_.changes();
}

}  // namespace vqr::devserver
