#pragma once

// Agents and their sessions. Passwords are kept only as libsodium password
// hashes; a session token is handed out once and stored only as its hash,
// with an expiry time.

#include <chrono>
#include <string>

#include "common/api_error.hpp"
#include "store/database.hpp"

namespace vqr::devserver {

class Accounts {
 public:
  Accounts(Database& db, std::chrono::seconds token_ttl) : db_(db), ttl_(token_ttl) {}

  // Creates the agent, or gives it this password when its stored one differs.
  Done ensure_agent(const std::string& username, const std::string& password);

  // A new bearer token; Refused with a Chinese reason for wrong credentials.
  Result<std::string> login(const std::string& username, const std::string& password);

  // The agent's name for a token that exists and has not expired.
  Result<std::string> authenticate(const std::string& token);

  // Ends every session at once; the number ended.
  Result<std::int64_t> expire_all();

 private:
  Database& db_;
  std::chrono::seconds ttl_;
};

}  // namespace vqr::devserver
