#pragma once

// What a log line may carry of outside text.

#include <string>
#include <string_view>

namespace vqr::desktop::logging {

// `text` with secrets masked (mask_secrets) and control characters escaped,
// so that one record is always one line and never holds a credential: CR, LF
// and TAB become \r, \n and \t; the other C0 bytes and DEL become \xNN.
// Other bytes, UTF-8 included, are kept. Time is linear in the text's
// length, and the result is never more than four times as long.
std::string safe_log_text(std::string_view text);

}  // namespace vqr::desktop::logging
