/*
 * Keeps the replies of applied commits in the data file and finds them again by agent and key
 * while they are young enough. Lookup and purge share one cutoff taken from the injected clock, so
 * age is judged the same way in both. Looking up takes the database lock itself, while storing
 * relies on the lock and transaction its caller already holds. The free functions check a key's
 * characters and reduce a request body to the digest kept beside the reply.
 */
#include "sync/commit_keys.hpp"

#include <sodium.h>

namespace vqr::devserver {

CommitKeys::CommitKeys(Database& db, std::chrono::milliseconds keep_for, Clock clock)
    : db_(db), keep_for_(keep_for), clock_(std::move(clock)) {}

// With a 24-hour keep and the clock at 1,800,000,000,000 the cutoff is 1,799,913,600,000. An entry
// made exactly then has expired: find wants a later time, and the purge deletes up to and
// including it.
std::int64_t CommitKeys::oldest_kept() const { return clock_() - keep_for_.count(); }

Result<std::optional<KeptCommit>> CommitKeys::find(std::string_view agent, std::string_view key) {
  // The mutex is not recursive, so a caller must not already hold the database lock here.
  auto lock = db_.lock();
  auto st = db_.prepare(
      "SELECT digest, status, body FROM commit_keys "
      "WHERE agent = ?1 AND key = ?2 AND created_at > ?3");
  if (!st) return fail(st.error());
  st->bind(1, agent).bind(2, key).bind(3, oldest_kept());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<KeptCommit>();
  return std::optional<KeptCommit>(
      KeptCommit{st->text(0), KeptReply{static_cast<int>(st->int64(1)), st->text(2)}});
}

Done CommitKeys::remember_locked(std::string_view agent, std::string_view key,
                                 std::string_view digest, const KeptReply& reply) {
  auto purge = db_.prepare("DELETE FROM commit_keys WHERE created_at <= ?1");
  if (!purge) return fail(purge.error());
  purge->bind(1, oldest_kept());
  if (auto r = purge->run(); !r) return fail(r.error());
  // REPLACE: an expired entry under the same key may still be there when the
  // clock moved back; the new reply is the one to keep.
  auto st = db_.prepare(
      "INSERT OR REPLACE INTO commit_keys(agent, key, digest, status, body, created_at) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  if (!st) return fail(st.error());
  st->bind(1, agent)
      .bind(2, key)
      .bind(3, digest)
      .bind(4, static_cast<std::int64_t>(reply.status))
      .bind(5, reply.body)
      .bind(6, clock_());
  return st->run();
}

bool is_valid_idempotency_key(std::string_view key) {
  if (key.empty() || key.size() > 255) return false;
  for (unsigned char c : key) {
    // A multi-byte UTF-8 character fails on its first byte, which is 0x80 or more.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::string request_digest(const std::string& canonical_json) {
  unsigned char hash[crypto_generichash_BYTES];
  // The hash takes no key, so digests stored before a restart still compare equal afterwards.
  // Bytes are hashed as given; the caller must supply the canonical form.
  crypto_generichash(hash, sizeof hash,
                     reinterpret_cast<const unsigned char*>(canonical_json.data()),
                     canonical_json.size(), nullptr, 0);
  char hex[sizeof hash * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return std::string(hex);
}

}  // namespace vqr::devserver
