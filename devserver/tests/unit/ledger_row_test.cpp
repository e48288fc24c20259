/*
 * Pins down the rules for ledger rows: the shape check_row accepts, the fields and values
 * editable_value accepts, and the password inputs that mean "no change". Both functions return a
 * result that tests as true on success and otherwise carries an error with a kind and a message.
 * The tests read kind and message too, so rewording a message or changing its kind can break them.
 */
#include "ledger/ledger_row.hpp"

#include <gtest/gtest.h>

namespace vqr::devserver {
namespace {

TEST(LedgerRow, EmptyRowHasThe28FieldsAndPassesItsOwnCheck) {
  json row = empty_row("01JLEDGER0100");
  EXPECT_EQ(row.size(), 28u);
  for (const auto& [key, value] : row.items()) EXPECT_TRUE(is_ledger_field(key)) << key;
  EXPECT_TRUE(check_row(row));
}

TEST(LedgerRow, CheckNamesTheFirstBadMember) {
  struct Case {
    json row;
    const char* mentions;
  };
  // Each case breaks one rule, and `mentions` is text the message must contain. In the inner
  // braces, a list of name and value pairs becomes a JSON object.
  const Case cases[] = {
      {json::array(), "JSON 对象"},
      {{{"id", "01J"}, {"foo", 1}}, "foo"},
      {{{"id", "01J"}, {"elevators", "3"}}, "elevators"},
      {{{"id", "01J"}, {"elevators", -1}}, "elevators"},
      {{{"id", "01J"}, {"elevators", 2.5}}, "elevators"},
      {{{"id", "01J"}, {"originalAmount", "1"}}, "originalAmount"},
      {{{"id", "01J"}, {"useUnitLinked", 1}}, "useUnitLinked"},
      {{{"id", "01J"}, {"inspectionMonths", {1}}}, "inspectionMonths"},
      {{{"id", "01J"}, {"company", nullptr}}, "company"},
      {{{"id", "01J"}, {"note", std::string(4001, 'x')}}, "note"},
      {{{"company", "x"}}, "id"},
      {{{"id", "01J LEDGER"}}, "id"},
      {{{"id", std::string(65, 'a')}}, "id"},
  };
  for (const auto& c : cases) {
    auto r = check_row(c.row);
    // Stops the test if the row passed, because the next lines read the error.
    ASSERT_FALSE(r) << c.row.dump();
    EXPECT_EQ(r.error().kind(), ApiError::Kind::BadRequest);
    EXPECT_NE(r.error().message().find(c.mentions), std::string::npos) << r.error().message();
  }
  // A row may leave out fields other than id, and 3.0 passes as a whole number where 2.5 above
  // fails.
  EXPECT_TRUE(check_row({{"id", "01J"}, {"elevators", 3.0}, {"channelReturn", {{"a", 1}}}}));
}

TEST(LedgerRow, OnlyTheEightFieldsAreEditable) {
  for (auto field : kEditableFields) {
    EXPECT_TRUE(editable_value(field, "新值")) << field;
  }
  // Unknown names and the empty name are refused with the same kind and wording as known but
  // locked fields.
  for (const char* field :
       {"company", "version", "bizNo", "cloudPlatformPassword", "id", "x", ""}) {
    auto r = editable_value(field, "x");
    ASSERT_FALSE(r) << field;
    EXPECT_EQ(r.error().kind(), ApiError::Kind::Refused);
    EXPECT_NE(r.error().message().find("不可编辑"), std::string::npos);
  }
}

TEST(LedgerRow, EditableValuesByField) {
  // Clearing a note yields null, while an empty owner below stays an empty string and a null owner
  // is refused.
  EXPECT_EQ(*editable_value("note", ""), json(nullptr));
  EXPECT_EQ(*editable_value("inspectionAgency", nullptr), json(nullptr));
  EXPECT_EQ(*editable_value("owner", ""), json(""));
  EXPECT_FALSE(editable_value("owner", nullptr));
  EXPECT_FALSE(editable_value("contactPhone", 13800000000LL));
  EXPECT_FALSE(editable_value("note", std::string(4001, 'x')));
}

TEST(LedgerRow, MaskedEmptyOrMissingPasswordsKeepTheStoredOne) {
  for (const json& v : {json(nullptr), json(""), json("******"), json("*"), json(5)}) {
    EXPECT_TRUE(keeps_stored_password(v)) << v.dump();
  }
  // One character other than an asterisk, even a lone space, makes the value a new password.
  for (const json& v : {json("secret"), json("**x**"), json(" ")}) {
    EXPECT_FALSE(keeps_stored_password(v)) << v.dump();
  }
}

}  // namespace
}  // namespace vqr::devserver
