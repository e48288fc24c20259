/*
 * Checks the generated demo data: ledger rows, elevators and agencies. The generators take a seed
 * and must return equal data for equal seeds, so the tests call them twice and compare. Generated
 * ledger rows must also pass check_row, which ties the seed code to the row rules: a change to the
 * accepted fields has to be made in both places.
 */
#include "seed/seed.hpp"

#include <gtest/gtest.h>

#include <set>

#include "ledger/ledger_row.hpp"

namespace vqr::devserver {
namespace {

TEST(Seed, LedgerRowsStartWithTheSamplesAndAreValid) {
  auto rows = generate_ledger_rows(1);
  // The count must hold before the loop below indexes the first four rows.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kSeedLedgerRows));
  const char* samples[][3] = {{"01JLEDGER0001", "1001", "202610-001"},
                              {"01JLEDGER0002", "1002", "202610-002"},
                              {"01JLEDGER0003", "1003", "202610-003"},
                              {"01JLEDGER0004", "1004", "202609-017"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i]["id"], samples[i][0]);
    EXPECT_EQ(rows[i]["version"], samples[i][1]);
    EXPECT_EQ(rows[i]["bizNo"], samples[i][2]);
  }
  std::set<std::string> ids, biz;
  for (const auto& row : rows) {
    EXPECT_EQ(row.size(), 28u) << row["id"];
    EXPECT_TRUE(check_row(row)) << row.dump();
    // insert().second is false for a value already in the set, so a repeated id fails here.
    EXPECT_TRUE(ids.insert(row["id"].get<std::string>()).second);
    // bizNo may be something other than a string, and such rows are left out of the uniqueness
    // check.
    if (row["bizNo"].is_string()) {
      EXPECT_TRUE(biz.insert(row["bizNo"].get<std::string>()).second) << row["bizNo"];
    }
  }
}

TEST(Seed, SameSeedSameDataOtherSeedOtherData) {
  EXPECT_EQ(generate_ledger_rows(42), generate_ledger_rows(42));
  // Neighbouring seeds must already give different data.
  EXPECT_NE(generate_ledger_rows(42), generate_ledger_rows(43));
  auto a = generate_elevators(42, 300);
  EXPECT_EQ(a, generate_elevators(42, 300));
  EXPECT_NE(a, generate_elevators(43, 300));
  auto agencies = generate_agencies(42);
  auto again = generate_agencies(42);
  ASSERT_EQ(agencies.size(), again.size());
  // Agencies are compared member by member, company and personnel; the size assertion above keeps
  // again[i] in range.
  for (std::size_t i = 0; i < agencies.size(); ++i) {
    EXPECT_EQ(agencies[i].company, again[i].company);
    EXPECT_EQ(agencies[i].personnel, again[i].personnel);
  }
}

TEST(Seed, ElevatorsHaveUniqueIdsAndMatchingContactCounts) {
  auto elevators = generate_elevators(1, 2000);
  std::set<std::int64_t> ids;
  // Each entry pairs the elevator item with its city text, which must be six bytes long.
  for (const auto& [item, city] : elevators) {
    EXPECT_TRUE(ids.insert(item["elevatorId"].get<std::int64_t>()).second);
    EXPECT_EQ(item["contactsCount"], item["contacts"].size());
    EXPECT_EQ(city.size(), 6u);
    EXPECT_EQ(item["regNo"].get<std::string>().size(), 20u);
  }
}

TEST(Seed, UsccCheckCharacter) {
  // Published examples of valid unified social credit codes.
  for (const std::string code : {"91350100M000100Y43", "91110000802100433B"}) {
    // The check character is worked out from the first 17 characters and must equal the 18th, at
    // index 17: '3' for the first code and 'B' for the second.
    EXPECT_EQ(uscc_check_char(code.substr(0, 17)), code[17]) << code;
  }
  for (const auto& agency : generate_agencies(1)) {
    const auto& uscc = agency.company["uscc"];
    // An agency may have no code at all; there is nothing to check then.
    if (uscc.is_null()) continue;
    auto code = uscc.get<std::string>();
    EXPECT_EQ(uscc_check_char(code.substr(0, 17)), code[17]) << code;
  }
}

}  // namespace
}  // namespace vqr::devserver
