#pragma once

// The company server's API as the workbench's client calls it: every path
// under /api, the bearer-token check, the envelope, CORS.

#include <httplib.h>

#include "accounts/accounts.hpp"
#include "http/faults.hpp"
#include "ledger/ledger_store.hpp"
#include "registry/registry_store.hpp"
#include "sync/commit_keys.hpp"

namespace vqr::devserver {

struct ApiContext {
  Accounts& accounts;
  LedgerStore& ledger;
  RegistryStore& registry;
  Faults& faults;
  CommitKeys& keys;
};

inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

void install_api_routes(httplib::Server& server, ApiContext& ctx);

// The envelope for replies httplib makes itself (unknown path, body too
// large), CORS on every reply, a 500 envelope for anything thrown.
void install_common_handlers(httplib::Server& server);

}  // namespace vqr::devserver
