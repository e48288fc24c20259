#pragma once

// Finds credentials in outside text bound for the log and masks them.

#include <cstddef>
#include <string>
#include <string_view>

namespace vqr::desktop::logging {

// `text` with the value of every credential replaced by "***". A key is a
// whole word of letters, digits, "-" and "_", compared without regard to
// case, "-" and "_":
// - header keys (Authorization, Proxy-Authorization, Cookie, Cookie2,
//   Set-Cookie, Set-Cookie2): an unquoted value runs to the end of the line,
//   whatever it holds (schemes such as Basic and Digest, quoted parameters);
// - secret keys, those ending in password, passwd, token, secret or apikey
//   (refresh_token, X-Auth-Token, client_secret, newPassword, X-Api-Key, …):
//   an unquoted value after "=" runs to the next blank, quote, "&", ";" or
//   ",", after ":" to the end of the line;
// - either kind, quoted: a quoted value (JSON, escaped JSON inside a string,
//   single quotes) loses its content; a number, object or array after a
//   quoted key becomes "***" in quotes (null, true and false stay); a quoted
//   string after a quoted key and "," (the header-pair form
//   [["Authorization","Basic …"]]) loses its content;
// - "Bearer" and blanks: the credential that follows;
// - a URL's user information (scheme://user:pass@host): all of it.
// A line ends at CR or LF, and at "\r" or "\n" written out as two
// characters. One pass: the output is never more than twice as long as the
// input, and masking a masked text changes nothing.
//
// The scan reads each byte a bounded number of times, at most
// kMaxReadsPerByte times the text's length in all; `reads`, when given,
// receives the count, so that tests can hold the scan to that.
inline constexpr std::size_t kMaxReadsPerByte = 8;
std::string mask_secrets(std::string_view text, std::size_t* reads = nullptr);

}  // namespace vqr::desktop::logging
