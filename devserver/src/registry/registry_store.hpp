#pragma once

// The read-only registers: the provincial elevator registry (searched and
// paged by key) and the inspection agencies with their inspectors.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/api_error.hpp"
#include "store/database.hpp"

namespace vqr::devserver {

using nlohmann::json;

struct ElevatorPage {
  json items;
  std::optional<std::int64_t> next_after;
};

class RegistryStore {
 public:
  explicit RegistryStore(Database& db) : db_(db) {}

  // `q` matches, ignoring ASCII case, any of the searchable texts of an
  // elevator; an empty `city_code` or "all" means every city.
  Result<ElevatorPage> list_elevators(const std::string& q, const std::string& city_code,
                                      std::optional<std::int64_t> after, int page_size);
  // Data: {"record": the elevator}.
  Result<json> get_elevator(std::int64_t id);

  // Data: {"companies": [...]}, largest device count first, ties in register order.
  Result<json> companies(const std::string& city_code, const std::string& search);
  // Data: {"personnel": [...]}; NotFound for an unknown agency.
  Result<json> personnel(const std::string& scope_id);

  // Seeding, inside the seeder's transaction.
  Done insert_elevators(const std::vector<std::pair<json, std::string>>& items_and_cities);
  Done insert_agency(const json& company, const std::string& city_code, std::int64_t position);
  Done insert_person(const std::string& scope_id, const json& person, std::int64_t position);

 private:
  Database& db_;
};

// The searchable texts of an elevator in one lowered string.
std::string elevator_search_text(const json& item);

}  // namespace vqr::devserver
