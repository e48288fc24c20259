#pragma once

// Word lists that make the generated data read like Jiangsu's: its thirteen
// cities with their division codes, telephone area codes and districts, and
// the pieces of people's, streets' and companies' names.

#include <string>
#include <vector>

#include "common/rng.hpp"

namespace vqr::devserver::names {

struct City {
  std::string code;        // administrative division code, e.g. "320100"
  std::string name;        // "南京市"
  std::string short_name;  // "南京"
  std::string area_code;   // "025"
  std::string plate;       // letter of the city on registration numbers, e.g. "A"
  std::vector<std::string> districts;
};

const std::vector<City>& cities();

std::string person(Rng& rng);
std::string mobile(Rng& rng);
std::string masked_mobile(Rng& rng);
std::string landline(Rng& rng, const City& city);
std::string street_address(Rng& rng, const City& city);
// A using unit: a property company, hospital, school, mall, housing estate...
std::string use_unit(Rng& rng, const City& city);
std::string maintenance_company(Rng& rng, const City& city);
std::string manufacturer(Rng& rng);
std::string date(Rng& rng, int year_from, int year_to);

}  // namespace vqr::devserver::names
