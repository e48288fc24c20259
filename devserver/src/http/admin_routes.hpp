#pragma once

// Test-only routes (with --test-admin) on their own loopback port, so that
// they keep answering while the API is made unavailable:
//   POST /admin/api                   {"mode": "normal" | "unavailable" | "refuse"}
//   POST /admin/fail-commits          {"count": N}
//   POST /admin/drop-commit-replies   {"count": N}
//   POST /admin/drop-field-replies    {"count": N}
//   POST /admin/refuse-commits        {"count": N, "status": S, "error": "…"}
//   POST /admin/bump                  {"id", "field"?, "value"?}
//   POST /admin/delete                {"id"}
//   POST /admin/expire-tokens         {}

#include <httplib.h>

#include "accounts/accounts.hpp"
#include "http/faults.hpp"
#include "http/listener.hpp"
#include "ledger/ledger_store.hpp"

namespace vqr::devserver {

struct AdminContext {
  Listener& api;
  Faults& faults;
  Accounts& accounts;
  LedgerStore& ledger;
};

void install_admin_routes(httplib::Server& server, AdminContext& ctx);

}  // namespace vqr::devserver
