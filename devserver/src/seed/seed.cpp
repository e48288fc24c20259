/*
 * Generates the demo rows in memory, then stores them through the ledger and registry stores under
 * one lock and one transaction. An early return on any failure leaves the rollback to the
 * Transaction's destructor.
 */
#include "seed/seed.hpp"

#include <algorithm>
#include <cstdlib>

#include "store/schema.hpp"

namespace vqr::devserver {

Done seed_database(Database& db, LedgerStore& ledger, RegistryStore& registry, std::uint64_t seed) {
  auto ledger_rows = generate_ledger_rows(seed);
  auto agencies = generate_agencies(seed);
  auto elevators = generate_elevators(seed, kSeedElevators);

  // Taken before tx is declared, so tx is destroyed first and its rollback still runs under the
  // lock.
  auto lock = db.lock();
  Transaction tx(db);
  if (auto b = tx.begin(); !b) return b;
  std::int64_t last_version = 0;
  for (const auto& row : ledger_rows) {
    std::int64_t version = std::strtoll(row["version"].get<std::string>().c_str(), nullptr, 10);
    // Keeps the highest version whatever the row order, for the meta entry written below.
    last_version = std::max(last_version, version);
    if (auto r = ledger.insert_seed_row(row, version); !r) return r;
  }
  std::int64_t position = 0;
  for (const auto& agency : agencies) {
    // The agency goes in before its people, whose scope_id refers to it.
    if (auto r = registry.insert_agency(agency.company, agency.city_code, position++); !r) return r;
    std::int64_t p = 0;
    for (const auto& person : agency.personnel) {
      auto scope = agency.company["scopeId"].get<std::string>();
      if (auto r = registry.insert_person(scope, person, p++); !r) return r;
    }
  }
  if (auto r = registry.insert_elevators(elevators); !r) return r;
  if (auto r = write_meta(db, "last_version", std::to_string(last_version)); !r) return r;
  if (auto r = write_meta(db, "seed", std::to_string(seed)); !r) return r;
  return tx.commit();
}

}  // namespace vqr::devserver
