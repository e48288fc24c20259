#pragma once

// What a log line may carry of outside text.

#include <string>
#include <string_view>

namespace vqr::desktop::logging {

// `text` with secrets masked and control characters escaped, so that one
// record is always one line and never holds a credential:
// - the values of Authorization, Proxy-Authorization, Cookie and Set-Cookie
//   (as headers or JSON members), of a "Bearer" credential, and of the JSON
//   members and query parameters cloudPlatformPassword, password, token,
//   accessToken and refreshToken become "***";
// - CR, LF and TAB become \r, \n and \t; the other C0 bytes and DEL become
//   \xNN. Other bytes, UTF-8 included, are kept.
std::string safe_log_text(std::string_view text);

}  // namespace vqr::desktop::logging
