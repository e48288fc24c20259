#pragma once

// Deterministic demo data: the same seed gives the same rows on any machine.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/api_error.hpp"
#include "ledger/ledger_store.hpp"
#include "registry/registry_store.hpp"
#include "store/database.hpp"

namespace vqr::devserver {

using nlohmann::json;

inline constexpr int kSeedLedgerRows = 48;
inline constexpr int kSeedElevators = 20000;
inline constexpr int kSeedAgencies = 36;

// The four sample rows the UI also carries (ids 01JLEDGER0001-0004, versions
// 1001-1004) followed by generated ones; every row carries its "version".
std::vector<json> generate_ledger_rows(std::uint64_t seed);

// Each elevator with the division code of its city.
std::vector<std::pair<json, std::string>> generate_elevators(std::uint64_t seed, int count);

struct GeneratedAgency {
  json company;
  std::string city_code;
  std::vector<json> personnel;
};
std::vector<GeneratedAgency> generate_agencies(std::uint64_t seed);

// The unified social credit code's check character for its first 17.
char uscc_check_char(const std::string& first17);

// Fills an empty data file in one transaction and records the seed.
Done seed_database(Database& db, LedgerStore& ledger, RegistryStore& registry, std::uint64_t seed);

}  // namespace vqr::devserver
