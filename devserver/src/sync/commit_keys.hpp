#pragma once

// The replies of commits sent with an Idempotency-Key, kept per agent so that
// a client repeating a commit whose reply it lost gets the first reply again
// instead of a second application (or a version conflict with itself). Only
// applied commits are kept: a refused one changed nothing, and its retry must
// be judged afresh. Entries live in the data file and expire after
// `keep_for`; expired ones are purged whenever a new one is stored.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/api_error.hpp"
#include "store/database.hpp"

namespace vqr::devserver {

struct KeptReply {
  int status;
  std::string body;
};

struct KeptCommit {
  std::string digest;  // of the request body, to tell a repeat from a reuse
  KeptReply reply;
};

class CommitKeys {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since the epoch

  static constexpr std::chrono::hours kDefaultKeep{24};

  CommitKeys(Database& db, std::chrono::milliseconds keep_for, Clock clock);

  // Held around find → apply → remember, so that two requests with one key
  // cannot both miss and both apply.
  std::unique_lock<std::mutex> serialise() { return std::unique_lock<std::mutex>(mu_); }

  // The unexpired commit kept under this agent's key. Takes the database lock.
  Result<std::optional<KeptCommit>> find(std::string_view agent, std::string_view key);

  // Stores a commit's reply and purges expired entries. The caller holds the
  // database lock and runs this inside the transaction that applied the
  // commit, so that the application and its key become durable together.
  Done remember_locked(std::string_view agent, std::string_view key, std::string_view digest,
                       const KeptReply& reply);

 private:
  std::int64_t oldest_kept() const;

  Database& db_;
  std::chrono::milliseconds keep_for_;
  Clock clock_;
  std::mutex mu_;
};

// A key a client may send: 1 to 255 visible ASCII characters.
bool is_valid_idempotency_key(std::string_view key);

// A digest of a request body that does not depend on member order or spacing.
std::string request_digest(const std::string& canonical_json);

}  // namespace vqr::devserver
