#include "http/cursor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vqr::devserver {
namespace {

TEST(Cursor, RoundTripsKeysOfItsOwnList) {
  for (const std::string& id :
       std::vector<std::string>{"01JLEDGER0001", "a", "A-b_9", std::string(64, 'z')}) {
    auto cursor = encode_ledger_cursor(id);
    EXPECT_EQ(cursor.find(id), std::string::npos) << "opaque: " << cursor;
    EXPECT_EQ(decode_ledger_cursor(cursor), id);
  }
  for (std::int64_t id : {0LL, 1LL, 320000001LL, 9223372036854775807LL}) {
    EXPECT_EQ(decode_elevator_cursor(encode_elevator_cursor(id)), id);
  }
}

TEST(Cursor, RefusesAnythingElse) {
  const std::string hostile[] = {
      "",
      "' OR 1=1 --",
      "bGVkZ2VyOjAxSkxFREdFUjAwMDI=",  // padded: not the form handed out
      "bGVkZ2VyOg",                    // "ledger:" with no key
      encode_elevator_cursor(5),       // another list's cursor
      encode_ledger_cursor("x").substr(1),
      std::string(300, 'A'),
      "ZWxldmF0b3I6LTE",  // "elevator:-1"
      "ZWxldmF0b3I6MXg",  // "elevator:1x"
  };
  for (const auto& c : hostile) {
    EXPECT_FALSE(decode_ledger_cursor(c)) << c;
  }
  EXPECT_FALSE(decode_elevator_cursor(encode_ledger_cursor("01JLEDGER0001")));
  EXPECT_FALSE(decode_elevator_cursor("ZWxldmF0b3I6LTE"));
  EXPECT_FALSE(decode_elevator_cursor("ZWxldmF0b3I6MXg"));
  EXPECT_FALSE(decode_ledger_cursor(
      // "ledger:a b" carries a key that could never have been handed out
      "bGVkZ2VyOmEgYg"));
}

}  // namespace
}  // namespace vqr::devserver
