/*
 * Turns JSON version values into text, so that an integral number gives the same digits whether it
 * came as an integer or a double: 1001 and 1001.0 both become "1001".
 */
#include "vqr/sync/versions.hpp"

#include <cmath>
#include <cstdint>

namespace vqr::sync {

std::optional<std::string> version_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Unsigned is tested first because is_number_integer also accepts unsigned values, and 2^64-1
  // read as int64 would lose its value.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Within ±2^53 every integral double is exact, so its digits are the
    // number that was meant.
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) <= 9.0e15) {
      return std::to_string(static_cast<std::int64_t>(number));
    }
    return value.dump();
  }
  return std::nullopt;
}

nlohmann::json with_text_version(nlohmann::json row) {
  if (!row.is_object()) return row;
  auto version = row.find("version");
  if (version != row.end() && version->is_number()) *version = *version_text(*version);
  return row;
}

}  // namespace vqr::sync
