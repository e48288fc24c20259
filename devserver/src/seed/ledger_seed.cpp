/*
 * Builds the ledger's starting rows as JSON: four fixed samples, then generated rows up to
 * kSeedLedgerRows. The generated rows take their random values from one stream derived from the
 * seed, so adding, removing or moving a draw changes the values that come after it. Ids, versions
 * and business numbers are counted instead of drawn, and carry on where the samples stop. Nothing
 * is written to the database here; the caller gets the finished list.
 */
#include <cstdio>

#include "common/rng.hpp"
#include "common/text.hpp"
#include "seed/names.hpp"
#include "seed/seed.hpp"

namespace vqr::devserver {

namespace {

// Holds the three keys that identify a sample; the callers merge the remaining fields in with
// update. The version is text, as in the generated rows.
json sample_row(const char* id, const char* version, const char* biz_no) {
  return json{{"id", id}, {"bizNo", biz_no}, {"version", version}};
}

// The samples are chosen to differ in shape: filled and null fields, one and two months, one and
// two phone numbers, and `channelReturn` as null, number and object. The generated rows depend on
// their count, ids and business numbers, so a new sample also needs the counters in
// generate_ledger_rows adjusted.
std::vector<json> sample_rows() {
  json r1 = sample_row("01JLEDGER0001", "1001", "202610-001");
  r1.update(json{{"company", "南京金鼎物业管理有限公司"},
                 {"entrustedAt", "2026-10-01"},
                 {"inspectionMonths", {"2026-10"}},
                 {"elevators", 12},
                 {"governorE", 12},
                 {"weightF", 2},
                 {"inspectionFee", 23400},
                 {"totalAmount", 26000},
                 {"originalAmount", 28000},
                 {"owner", "王建华"},
                 {"contactPhone", "138****6621"},
                 {"maintenanceCompany", "南京通达电梯工程有限公司"},
                 {"maintenancePerson", "李强"},
                 {"maintenancePhone", "13851234567/025-84561234"},
                 {"businessOwner", "周敏"},
                 {"inspectionAgency", "南京恒安电梯检测有限公司"},
                 {"deviceAddress", "南京市鼓楼区中山路128号金鼎大厦"},
                 {"cloudPlatformAccount", "nj_jinding_wy"},
                 {"cloudPlatformPassword", "Jd#2026-wy"},
                 {"useUnitLinked", true},
                 {"useUnitAccountId", "UA-2048"},
                 {"channelReturn", nullptr},
                 {"note", "年检集中安排在10月中旬，需提前一周通知物业。"},
                 {"updatedAt", "2026-10-01T02:15:00.000Z"}});
  // The sparse case: one elevator and null in most of the optional fields, including the cloud
  // account and its password together.
  json r2 = sample_row("01JLEDGER0002", "1002", "202610-002");
  r2.update(json{{"company", "苏州吴中实验小学"},
                 {"entrustedAt", "2026-10-08"},
                 {"inspectionMonths", {"2026-10"}},
                 {"elevators", 1},
                 {"governorE", 1},
                 {"weightF", 2},
                 {"inspectionFee", 1950},
                 {"totalAmount", 3000},
                 {"originalAmount", nullptr},
                 {"owner", "陈静"},
                 {"contactPhone", "0512-65238871"},
                 {"maintenanceCompany", "苏州迅捷电梯服务有限公司"},
                 {"maintenancePerson", "顾晓东"},
                 {"maintenancePhone", "13962178854"},
                 {"businessOwner", "周敏"},
                 {"inspectionAgency", nullptr},
                 {"deviceAddress", nullptr},
                 {"cloudPlatformAccount", nullptr},
                 {"cloudPlatformPassword", nullptr},
                 {"useUnitLinked", false},
                 {"useUnitAccountId", nullptr},
                 {"channelReturn", nullptr},
                 {"note", nullptr},
                 {"updatedAt", "2026-10-08T06:40:12.345Z"}});
  // The wide case: two inspection months, fewer governors than elevators, and two phone numbers
  // parted by a Chinese comma. The nested braces give different JSON: plain strings become an
  // array, while the partner and rate pairs become an object.
  json r3 = sample_row("01JLEDGER0003", "1003", "202610-003");
  r3.update(json{{"company", "无锡鸿泰商业管理有限公司"},
                 {"entrustedAt", "2026-10-12"},
                 {"inspectionMonths", {"2026-10", "2026-11"}},
                 {"elevators", 26},
                 {"governorE", 20},
                 {"weightF", 3},
                 {"inspectionFee", 49400},
                 {"totalAmount", 52000},
                 {"originalAmount", 56900},
                 {"owner", "沈海燕"},
                 {"contactPhone", "139****2048"},
                 {"maintenanceCompany", "无锡力达机电设备有限公司"},
                 {"maintenancePerson", "钱磊"},
                 {"maintenancePhone", "13912345678、0510-82345678"},
                 {"businessOwner", "许文"},
                 {"inspectionAgency", "无锡金盾特种设备检测有限公司"},
                 {"deviceAddress", "无锡市梁溪区人民路56号鸿泰广场"},
                 {"cloudPlatformAccount", "wx_hongtai"},
                 {"cloudPlatformPassword", "Ht_wx_8812"},
                 {"useUnitLinked", true},
                 {"useUnitAccountId", "UA-3307"},
                 {"channelReturn", {{"partner", "锡城渠道"}, {"rate", 0.05}}},
                 {"note", "商场营业时间内不可停梯，检测安排在22点后。"},
                 {"updatedAt", "2026-10-12T09:03:27.118Z"}});
  // Here `channelReturn` is a plain number. The business number ends in 017, which is why the
  // September counter below starts at 17.
  json r4 = sample_row("01JLEDGER0004", "1004", "202609-017");
  r4.update(json{{"company", "常州天宁区第一人民医院"},
                 {"entrustedAt", "2026-09-18"},
                 {"inspectionMonths", {"2026-09"}},
                 {"elevators", 8},
                 {"governorE", 8},
                 {"weightF", 1},
                 {"inspectionFee", 15600},
                 {"totalAmount", 18500},
                 {"originalAmount", 19000},
                 {"owner", "黄志强"},
                 {"contactPhone", "0519-86621103"},
                 {"maintenanceCompany", "常州华菱电梯安装维修有限公司"},
                 {"maintenancePerson", "彭刚"},
                 {"maintenancePhone", "13776543210"},
                 {"businessOwner", "许文"},
                 {"inspectionAgency", "常州安顺电梯检测技术有限公司"},
                 {"deviceAddress", "常州市天宁区和平路200号"},
                 {"cloudPlatformAccount", "cz_hospital_1"},
                 {"cloudPlatformPassword", "Cz1yy@2026"},
                 {"useUnitLinked", false},
                 {"useUnitAccountId", nullptr},
                 {"channelReturn", 1200},
                 {"note", "客户要求9月底前出具报告。"},
                 {"updatedAt", "2026-09-18T01:20:45.000Z"}});
  std::vector<json> rows = {r1, r2, r3, r4};
  for (auto& r : rows) {
    // The list is derived from the phone text so that the two cannot disagree. Reading it as a
    // string throws on null, so each sample must have a `maintenancePhone`.
    r["maintenancePhones"] = split_phones(r["maintenancePhone"].get<std::string>());
  }
  return rows;
}

// The samples' business owners come from this list too, so they share agents with generated rows.
const std::vector<std::string> kAgents = {"周敏", "许文", "沈丽", "韩涛", "曹雪"};
const std::vector<std::string> kAgencyNames = {
    "南京恒安电梯检测有限公司",     "无锡金盾特种设备检测有限公司",
    "常州安顺电梯检测技术有限公司", "苏州通衡特种设备检验检测有限公司",
    "南通海宁电梯检测有限公司",     "扬州润安检测技术有限公司"};

// Pads to two digits, 7 to "07", as the dates and times put together from these pieces need.
std::string two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// Pads to at least three digits, 18 to "018"; a number above 999 is printed in full and not cut.
std::string three(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03d", v);
  return buf;
}

}  // namespace

// Returns the samples first and the generated rows after them, in order of rising id and version.
std::vector<json> generate_ledger_rows(std::uint64_t seed) {
  std::vector<json> rows = sample_rows();
  // Assigned agencies are ones the agency list knows.
  std::vector<std::string> agency_names;
  for (const auto& a : generate_agencies(seed)) {
    agency_names.push_back(a.company["fullName"].get<std::string>());
  }
  // The rows have a generator of their own, created from the seed, so the draws made for the
  // agencies above do not shift them.
  Rng rng = Rng::stream(seed, 1);
  const auto& cities = names::cities();
  // Thirteen entries let months 1 to 12 be used as the index directly; entry 0 stays unused. Each
  // holds the last number given out, so the first generated October row gets 004 and the first
  // September row 018.
  std::vector<int> month_seq(13, 0);
  month_seq[10] = 3;  // 202610-001..003 belong to the samples
  month_seq[9] = 17;
  // Numbering continues after the samples, at 5. A target of four or fewer adds nothing, and the
  // samples are still all returned.
  for (int n = static_cast<int>(rows.size()) + 1; n <= kSeedLedgerRows; ++n) {
    const auto& city = rng.pick(cities);
    int month = static_cast<int>(rng.range(8, 12));
    // Days stop at 28, so the date exists whichever month was drawn.
    std::string entrusted = "2026-" + two(month) + "-" + two(static_cast<int>(rng.range(1, 28)));
    std::vector<std::string> months;
    // Inspection begins in the month of the order or the one after, and is cut off at December. An
    // order in November with an offset of 1 and a span of 3 starts in month 12 and keeps just
    // "2026-12". Since `first` is at most 12 and the span at least 1, the list is never empty.
    int first = std::min(month + static_cast<int>(rng.range(0, 1)), 12);
    int span = static_cast<int>(rng.range(1, 3));
    for (int m = first; m < first + span && m <= 12; ++m) months.push_back("2026-" + two(m));

    auto elevators = rng.range(1, 40);
    // The elevator count is the upper limit, so a row never has more governors than elevators.
    auto governors = rng.range(0, elevators);
    auto weights = rng.range(0, 3);
    // The price per elevator is a multiple of 50, from 1800 to 2600.
    auto fee = elevators * (rng.range(36, 52) * 50);
    // Ten elevators at 2000, four governors and one weight test give 20000 + 1200 + 500 = 21700.
    auto pre = fee + 300 * governors + 500 * weights;
    // Integer arithmetic from left to right: the discount first, then down to whole tens. 21700 at
    // 93 percent is 20181, which becomes 20180. Multiplying before dividing keeps the percentage
    // from being rounded to zero.
    auto total = pre * rng.range(85, 100) / 100 / 10 * 10;

    char id[32];
    // Four padded digits, as in the samples, keep the text order of ids equal to their number
    // order up to 9999.
    std::snprintf(id, sizeof id, "01JLEDGER%04d", n);
    // Stays null for rows 9, 18, 27 and so on. The counter is not advanced for them, so they leave
    // no gap in their month's numbers.
    json biz = nullptr;
    // Every ninth row has not been given its business number yet.
    if (n % 9 != 0)
      biz = "2026" + two(month) + "-" + three(++month_seq[static_cast<std::size_t>(month)]);

    std::string phone = names::mobile(rng);
    // About three in ten rows get a second number behind one of four separators, so that
    // split_phones meets varied input.
    if (rng.percent(30))
      phone += rng.pick(std::vector<std::string>{"/", "、", "，", "; "}) +
               (rng.percent(50) ? names::mobile(rng) : names::landline(rng, city));
    // Drawn once and used for several fields: the link flag agrees with the account id, and the
    // cloud account and password are either both there or both null.
    bool linked = rng.percent(60);
    bool has_cloud = rng.percent(70);
    json channel = nullptr;
    // The object drawn next replaces the number when both come up, so roughly 10 percent are
    // objects, 18 percent numbers and the rest null.
    if (rng.percent(20)) channel = rng.range(200, 3000);
    if (rng.percent(10))
      channel = json{{"partner", city.short_name + "渠道"}, {"rate", rng.range(1, 8) / 100.0}};

    // The entries of a braced list are evaluated in order, so the draws follow the order written
    // here, and a conditional entry draws only when its branch is taken. The version continues the
    // samples: row 5 gets "1005". `originalAmount` is the sum before the discount, or null.
    // `updatedAt` falls on the day of the order, between hours 01 and 09.
    json row{
        {"id", id},
        {"bizNo", biz},
        {"company", names::use_unit(rng, city)},
        {"entrustedAt", entrusted},
        {"inspectionMonths", months},
        {"elevators", elevators},
        {"governorE", governors},
        {"weightF", weights},
        {"inspectionFee", fee},
        {"totalAmount", total},
        {"originalAmount", rng.percent(30) ? json(nullptr) : json(pre)},
        {"owner", names::person(rng)},
        {"contactPhone", rng.percent(40) ? names::masked_mobile(rng) : names::mobile(rng)},
        {"maintenanceCompany", names::maintenance_company(rng, city)},
        {"maintenancePerson", names::person(rng)},
        {"maintenancePhone", phone},
        {"maintenancePhones", split_phones(phone)},
        {"businessOwner", rng.pick(kAgents)},
        {"inspectionAgency", rng.percent(25) ? json(nullptr) : json(rng.pick(agency_names))},
        {"deviceAddress", rng.percent(15) ? json(nullptr) : json(names::street_address(rng, city))},
        {"cloudPlatformAccount",
         has_cloud ? json("js" + city.code + "_" + rng.digits(4)) : json(nullptr)},
        {"cloudPlatformPassword", has_cloud ? json("Pw" + rng.digits(8)) : json(nullptr)},
        {"useUnitLinked", linked},
        {"useUnitAccountId", linked ? json("UA-" + rng.digits(4)) : json(nullptr)},
        {"channelReturn", channel},
        {"note", rng.percent(50) ? json(nullptr)
                                 : json(rng.pick(std::vector<std::string>{
                                       "需提前预约停梯时间。", "客户要求出具电子报告。",
                                       "上次检测有整改项，复检时重点核对。", "合同已盖章回传。",
                                       "发票抬头与使用单位不同，注意核对。"}))},
        {"version", std::to_string(1000 + n)},
        {"updatedAt", entrusted + "T0" + std::to_string(rng.range(1, 9)) + ":" +
                          two(static_cast<int>(rng.range(0, 59))) + ":" +
                          two(static_cast<int>(rng.range(0, 59))) + "." + rng.digits(3) + "Z"}};
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vqr::devserver
