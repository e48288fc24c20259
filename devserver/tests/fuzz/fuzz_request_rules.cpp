// Feeds arbitrary bytes to what reads outside input without touching
// storage: the cursor decoders and the checks of rows, fields and commit ops.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "http/cursor.hpp"
#include "ledger/ledger_row.hpp"

using namespace vqr::devserver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decode_ledger_cursor(text);
  (void)decode_elevator_cursor(text);

  // As the server reads a request body: too deep a nesting is refused first.
  if (!nests_within(text, kMaxJsonDepth)) return 0;
  auto body = json::parse(text, nullptr, false);
  if (body.is_discarded()) return 0;
  (void)check_row(body);
  (void)check_commit_ops(body);
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) {
      (void)editable_value(key, value);
      (void)keeps_stored_password(value);
    }
    if (auto ops = body.find("ops"); ops != body.end()) (void)check_commit_ops(*ops);
  }
  return 0;
}
