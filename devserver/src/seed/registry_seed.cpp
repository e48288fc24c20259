/*
 * Builds made-up elevators and inspection agencies as JSON, one random draw at a time.
 * generate_elevators opens stream 2 of the seed and generate_agencies stream 3, so a draw added to
 * one leaves the other's Rng where it was. Within a stream, adding, dropping or moving a draw
 * shifts the values that follow it. Blanks, dashes, nulls and absent keys are mixed in at set
 * percentages beside the ordinary values.
 */
#include <cstdio>
#include <string_view>

#include "common/rng.hpp"
#include "seed/names.hpp"
#include "seed/seed.hpp"

namespace vqr::devserver {

namespace {

// A character's index is its value in the check sum, from 0 for '0' to 30 for 'Y'; I, O, S, V and
// Z are left out. uscc_check_char relies on both the order and the length of 31.
constexpr std::string_view kUsccChars = "0123456789ABCDEFGHJKLMNPQRTUWXY";

// Pads to at least two digits, so 7 gives "07"; a longer number is kept whole, 123 stays "123".
std::string two(std::int64_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(v));
  return buf;
}

// Takes the weights off a roll of 0 to 99 until it drops below zero: 30 goes to 12, then 2, then
// -5, which picks index 2. kWeights runs parallel to cities() and needs an entry for each city in
// the same order; the sum of 100 makes the entries percentages.
const names::City& weighted_city(Rng& rng) {
  // Suzhou and Nanjing hold far more elevators than the northern cities.
  static const std::vector<int> kWeights = {18, 10, 7, 7, 22, 8, 3, 3, 4, 5, 4, 4, 5};
  auto roll = rng.range(0, 99);
  const auto& cities = names::cities();
  for (std::size_t i = 0; i < cities.size(); ++i) {
    roll -= kWeights[i];
    if (roll < 0) return cities[i];
  }
  // Reached only if the weights add up to less than the 100 values of the roll.
  return cities.back();
}

// The next-inspection date, with the markers and month edges the screens must
// cope with near the "2026-10" line.
std::string verify_date_next(Rng& rng) {
  // The thresholds are cumulative: 3% empty, 2% "-", 1% the 1900 date, then 2% for each of the
  // three fixed values, which leaves 88% ordinary dates.
  auto r = rng.range(0, 99);
  if (r < 3) return "";
  if (r < 5) return "-";
  if (r < 6) return "1900-01-01";
  if (r < 8) return "2026-10";
  if (r < 10) return "2026-09-30";
  if (r < 12) return "2026-10-01";
  auto month = rng.range(0, 13);  // 2026-07 to 2027-08
  // month counts from July 2026: 5 gives 2026-12, 6 gives 2027-01 and 13 gives 2027-08. The day
  // stops at 28 so that it exists in February too.
  auto year = month < 6 ? 2026 : 2027;
  auto m = month < 6 ? month + 7 : month - 5;
  return std::to_string(year) + "-" + two(m) + "-" + two(rng.range(1, 28));
}

std::string install_year_month(Rng& rng) {
  // One roll settles the form: 2% empty, 2% "-", 1% "1900-01", 1% a word instead of a date, and
  // the other 94% a year and month.
  auto r = rng.range(0, 99);
  if (r < 2) return "";
  if (r < 4) return "-";
  if (r < 5) return "1900-01";
  if (r < 6) return "无";
  return std::to_string(rng.range(1998, 2025)) + "-" + two(rng.range(1, 12));
}

// The escalator flag, not the text, decides in elevator() whether a unit has load and floors or
// just a height.
struct LiftKind {
  const char* dev_name;
  const char* category;
  bool escalator;
};

// Repeated rows are the weighting: the passenger lift fills three of the eight places.
const std::vector<LiftKind> kKinds = {
    {"曳引驱动乘客电梯", "乘客电梯", false},      {"曳引驱动乘客电梯", "乘客电梯", false},
    {"曳引驱动乘客电梯", "乘客电梯", false},      {"曳引驱动载货电梯", "载货电梯", false},
    {"液压驱动电梯", "载货电梯", false},          {"自动扶梯", "自动扶梯与自动人行道", true},
    {"自动人行道", "自动扶梯与自动人行道", true}, {"杂物电梯", "杂物电梯", false},
};

const std::vector<std::int64_t> kSmallLoads = {100, 200, 250};
const std::vector<std::int64_t> kLoads = {630, 800, 1000, 1050, 1350, 1600, 2000, 3000};
const std::vector<double> kSpeeds = {1.0, 1.5, 1.75, 2.0, 2.5};
const std::vector<std::string> kControls = {"集选控制", "并联控制", "群控"};
const std::vector<std::string> kRooms = {"有机房", "无机房"};
const std::vector<std::string> kDoors = {"中分门", "旁开门"};

// Makes one elevator. The kind is picked first because load, speed, floors and height depend on
// it; the nested lists and payloads are drawn next, and the flat fields last, while the item is
// put together.
json elevator(Rng& rng, std::int64_t id, const names::City& city) {
  const LiftKind& kind = rng.pick(kKinds);
  std::string unit = rng.percent(2) ? std::string() : names::use_unit(rng, city);
  // Shared by regNo and useCertNo so that both numbers name the same year; installYearMonth is
  // drawn separately and may differ.
  std::string year = two(rng.range(0, 25));
  std::int64_t load = 0;
  double speed = 0.5;
  std::int64_t floors = 0;
  double height = 0;
  // Load and floors stay 0 here. The height is drawn in tenths of a metre, so 47 becomes 4.7,
  // within 3.5 to 9.0.
  if (kind.escalator) {
    height = static_cast<double>(rng.range(35, 90)) / 10.0;
    speed = rng.percent(50) ? 0.5 : 0.65;
  } else if (std::string_view(kind.dev_name) == "杂物电梯") {
    load = rng.pick(kSmallLoads);
    speed = 0.4;
    floors = rng.range(2, 6);
    height = static_cast<double>(floors - 1) * 3.5;
  } else {
    load = rng.pick(kLoads);
    speed = rng.pick(kSpeeds);
    floors = rng.range(3, 33);
    // Height counts the gaps between floors, not the floors: 33 floors give 32 * 3.0 = 96 m.
    height = static_cast<double>(floors - 1) * 3.0;
  }
  // Applies to all kinds, so a load of 0 does not prove that the unit is an escalator.
  if (rng.percent(2)) load = 0;

  json organizations = json::array();
  // About 15% keep an empty array. With an empty unit the using account still gets a drawn name,
  // while the item's useUnit stays empty.
  if (!rng.percent(15)) {
    organizations.push_back({{"accountId", "UA-" + rng.digits(5)},
                             {"accountRole", "使用单位"},
                             {"accountName", unit.empty() ? names::use_unit(rng, city) : unit},
                             {"isCurrent", true}});
    // Drawn apart from the item's maintenanceCompany, so the two names may disagree.
    std::string maint = names::maintenance_company(rng, city);
    organizations.push_back({{"accountId", "MA-" + rng.digits(5)},
                             {"accountRole", "维保单位"},
                             {"accountName", maint},
                             {"isCurrent", !rng.percent(10)}});
    if (rng.percent(30)) {
      organizations.push_back({{"accountId", "PO-" + rng.digits(5)},
                               {"accountRole", "产权单位"},
                               {"accountName", names::use_unit(rng, city)},
                               {"isCurrent", true}});
    }
  }
  static const std::vector<std::string> kRoles = {"安全管理员", "维保负责人", "物业经理",
                                                  "使用单位负责人"};
  json contacts = json::array();
  auto n_contacts = rng.range(0, 3);
  for (std::int64_t c = 0; c < n_contacts; ++c) {
    json tags = json::array({rng.pick(kRoles)});
    // The second role comes from the same list, so it can repeat the first.
    if (rng.percent(25)) tags.push_back(rng.pick(kRoles));
    contacts.push_back({{"contactId", "CT-" + std::to_string(id) + "-" + std::to_string(c + 1)},
                        {"roleTags", tags},
                        {"displayName", rng.percent(10) ? json(nullptr) : json(names::person(rng))},
                        {"mobile", names::mobile(rng)}});
  }

  json spec = json::object();
  if (!rng.percent(10)) {
    spec = {{"ctrl_mode", rng.pick(kControls)},
            {"drive_type", kind.escalator ? "链条驱动" : "曳引驱动"},
            {"machine_room", rng.pick(kRooms)},
            {"door_type", rng.pick(kDoors)},
            {"factory_no", "F" + rng.digits(9)}};
  }
  json maintain = json::object();
  auto mr = rng.range(0, 9);
  // 0 to 7 give both dates, 8 a begin date alone and 9 an empty object. The end is the same day a
  // year later, such as 2024-03-01 to 2025-03-01; the first of a month exists in any year.
  if (mr < 8) {
    auto begin = rng.range(2023, 2026);
    std::string md = two(rng.range(1, 12)) + "-01";
    maintain = {{"maintainBeginDate", std::to_string(begin) + "-" + md},
                {"maintainEndDate", std::to_string(begin + 1) + "-" + md}};
  } else if (mr == 8) {
    maintain = {{"maintainBeginDate", std::to_string(rng.range(2023, 2026)) + "-01-01"}};
  }

  auto state = rng.range(0, 99);
  // Cumulative again: 80, 4, 5 and 3% for the four named states, then 4% null and 4% empty string,
  // two separate ways of having no state.
  json dev_state = state < 80   ? json("在用")
                   : state < 84 ? json("在用（暂停维保）")
                   : state < 89 ? json("停用")
                   : state < 92 ? json("报废")
                   : state < 96 ? json(nullptr)
                                : json("");

  // A braced list is evaluated in order, so moving a field that draws changes the fields after it.
  // With city code 320100 and year "07", regNo is "3110", "3201", two digits, "2007" and six
  // digits, 20 characters in all. The fee runs from 1200 to 2600 in steps of 50.
  json item{
      {"elevatorId", id},
      {"deviceNo", "DT" + city.code.substr(0, 4) + "-" + rng.digits(6)},
      {"regNo", "3110" + city.code.substr(0, 4) + rng.digits(2) + "20" + year + rng.digits(6)},
      {"useCertNo", "梯11苏" + city.plate + rng.digits(5) + "(" + year + ")"},
      {"installAddress", names::street_address(rng, city)},
      {"devName", rng.percent(3) ? json(nullptr) : json(kind.dev_name)},
      {"devCategoryName", kind.category},
      {"useUnit", unit},
      {"maintenanceCompany", names::maintenance_company(rng, city)},
      {"manufacturerName", rng.percent(5) ? json(nullptr) : json(names::manufacturer(rng))},
      {"devStateName", dev_state},
      {"contactsCount", contacts.size()},
      {"installYearMonth", install_year_month(rng)},
      {"verifyDateNext", verify_date_next(rng)},
      {"confineConfirmDate", rng.percent(10) ? std::string() : names::date(rng, 2024, 2026)},
      {"maintenanceWorker", rng.percent(8) ? json(nullptr) : json(names::person(rng))},
      {"maintenancePhone", rng.percent(8) ? json(nullptr) : json(names::mobile(rng))},
      {"loadValueKg", load},
      {"ratedSpeedMps", speed},
      {"floorNum", floors},
      {"dragHeightM", height},
      {"annualInspectionFee", rng.range(24, 52) * 50},
      {"specPayload", spec},
      {"maintainPayload", maintain},
      {"organizations", organizations},
      {"contacts", contacts},
  };
  // In the other 40% the key is absent, not null.
  if (rng.percent(60)) item["newRegNo"] = "JS" + city.code + rng.digits(10);
  return item;
}

}  // namespace

// Multiplies each character's index in kUsccChars by the weight of its place and sums the
// products. Characters outside the alphabet count as 0, and input shorter than 17 just ends the
// sum early.
char uscc_check_char(const std::string& first17) {
  static const int kWeights[17] = {1, 3, 9, 27, 19, 26, 16, 17, 20, 29, 25, 13, 8, 24, 10, 30, 28};
  int sum = 0;
  for (std::size_t i = 0; i < 17 && i < first17.size(); ++i) {
    auto pos = kUsccChars.find(first17[i]);
    sum += static_cast<int>(pos == std::string_view::npos ? 0 : pos) * kWeights[i];
  }
  // A sum of 65 leaves 3, so check is 28, 'W'. A multiple of 31 gives 31, one past the alphabet,
  // and is mapped to '0'.
  int check = 31 - sum % 31;
  return kUsccChars[static_cast<std::size_t>(check == 31 ? 0 : check)];
}

// Ids run on from 320000001, so they are unique within a call, and a larger count keeps the
// earlier rows unchanged. count must not be negative, as the cast for reserve would turn it into a
// huge size.
std::vector<std::pair<json, std::string>> generate_elevators(std::uint64_t seed, int count) {
  Rng rng = Rng::stream(seed, 2);
  std::vector<std::pair<json, std::string>> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto& city = weighted_city(rng);
    out.emplace_back(elevator(rng, 320000001 + i, city), city.code);
  }
  return out;
}

std::vector<GeneratedAgency> generate_agencies(std::uint64_t seed) {
  Rng rng = Rng::stream(seed, 3);
  const auto& cities = names::cities();
  static const std::vector<std::string> kCores = {"恒安", "金盾", "安顺", "通衡", "海宁", "润安",
                                                  "正信", "华测", "苏检", "国安", "中衡", "永信"};
  static const std::vector<std::string> kKinds = {"电梯检测有限公司", "特种设备检验检测有限公司",
                                                  "电梯检测技术有限公司", "检测技术服务有限公司"};
  static const std::vector<std::string> kStatuses = {"snapshot_complete", "snapshot_partial",
                                                     "catalog_only"};
  static const std::vector<std::pair<std::string, std::string>> kProjects = {
      {"DTJ", "电梯检验"}, {"DTS", "电梯检测"}, {"QZJ", "起重机械检验"}, {"FTJ", "自动扶梯检验"}};
  static const std::vector<std::string> kCategories = {"检验员", "检验师", "检测员", "高级检验师"};
  // Known figures first so that the list shows ties, grouping and the rate edges.
  static const std::vector<std::int64_t> kFixedCounts = {12000, 900, 12000, 61234, 0};
  static const std::vector<double> kFixedRates = {0.875, 0.5, 1.0, 0.0, 0.333};

  std::vector<GeneratedAgency> out;
  for (int i = 0; i < kSeedAgencies; ++i) {
    const auto& city = cities[static_cast<std::size_t>(i) % cities.size()];
    // Cities and cores cycle at different lengths, 13 and 12, so a pairing comes back only after
    // 156 agencies.
    std::string name =
        city.short_name + kCores[static_cast<std::size_t>(i) % kCores.size()] + rng.pick(kKinds);
    std::string scope = "SC" + city.code + "-" + two(i + 1);
    std::int64_t devices = i < static_cast<int>(kFixedCounts.size())
                               ? kFixedCounts[static_cast<std::size_t>(i)]
                               : rng.range(300, 48000);
    double rate = i < static_cast<int>(kFixedRates.size())
                      ? kFixedRates[static_cast<std::size_t>(i)]
                      : static_cast<double>(rng.range(350, 990)) / 1000.0;
    // The first three agencies show one status each. Later ones are 60% complete and 20% each of
    // the other two; the second roll happens only when the first is 6 or more.
    std::string status = i < 3 ? kStatuses[static_cast<std::size_t>(i)]
                               : kStatuses[static_cast<std::size_t>(rng.range(0, 9) < 6    ? 0
                                                                    : rng.range(0, 1) == 0 ? 1
                                                                                           : 2)];
    json uscc = nullptr;
    // Agencies 3, 10, 17, 24 and 31 have a null code. Otherwise 2 + 6 + 8 digits and one drawn
    // character make the 17 that the check character is computed from.
    if (i % 7 != 3) {
      std::string code = "91" + city.code + rng.digits(8);
      code += kUsccChars[static_cast<std::size_t>(rng.range(0, 30))];
      code += uscc_check_char(code);
      uscc = code;
    }
    GeneratedAgency agency;
    agency.city_code = city.code;
    // The counts are whole numbers: 12000 devices over 7 give 1714 units. Accepted times multiply
    // before dividing by 100, so 61234 at 95% gives 58172 instead of losing the percentage.
    agency.company = {{"scopeId", scope},
                      {"fullName", name},
                      {"uscc", uscc},
                      {"comId", "COM" + city.code + rng.digits(4)},
                      {"cityName", city.name},
                      {"deviceCount", devices},
                      {"useUnitCount", devices / rng.range(6, 12)},
                      {"acceptedDeviceTimes", devices * rng.range(80, 120) / 100},
                      {"matchRate", rate},
                      {"dataStatus", status}};
    // Catalogue-only agencies and a few others have no published inspectors.
    bool has_staff = status != "catalog_only" && i % 11 != 5;
    auto staff = has_staff ? rng.range(1, 8) : 0;
    for (std::int64_t p = 0; p < staff; ++p) {
      json certs = json::array();
      // One in ten people has no certificate. Projects are taken from the front of kProjects, so
      // nobody holds one twice; the upper bound must not exceed the list's size.
      auto n_certs = rng.percent(10) ? 0 : rng.range(1, 3);
      for (std::int64_t c = 0; c < n_certs; ++c) {
        const auto& project = kProjects[static_cast<std::size_t>(c)];
        certs.push_back({{"projectCode", project.first},
                         {"projectName", project.second},
                         {"level", rng.pick(std::vector<std::string>{"Ⅰ级", "Ⅱ级", "高级"})},
                         {"validTo", names::date(rng, 2026, 2030)}});
      }
      // The end year is from + 2 for 20% of people and from + 6 for the rest: 2018 gives 2020 or
      // 2024.
      auto from = rng.range(2016, 2024);
      agency.personnel.push_back(
          {{"personId", scope + "-P" + two(p + 1)},
           {"name", names::person(rng)},
           {"registrationNo", "TS" + city.code.substr(0, 4) + rng.digits(7)},
           {"category", rng.pick(kCategories)},
           {"practiceValidFrom", std::to_string(from) + "-" + two(rng.range(1, 12)) + "-01"},
           {"practiceValidTo", std::to_string(from + 4 + (rng.percent(20) ? -2 : 2)) + "-12-31"},
           {"certificates", certs}});
    }
    out.push_back(std::move(agency));
  }
  return out;
}

}  // namespace vqr::devserver
