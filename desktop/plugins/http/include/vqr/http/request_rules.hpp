#pragma once

// What a page may put into a bridge request. The bridge speaks for the page,
// so it refuses what a browser's fetch refuses: the headers that describe
// the connection, the body's framing, the page's identity or its cookies,
// and the methods that would turn the request into something else.

#include <string>
#include <string_view>

namespace vqr::http {

// An HTTP token (RFC 9110): the form of a method and of a header name.
bool is_token(std::string_view s);

// A header value without CR, LF or NUL, which would end the header early.
bool is_header_value(std::string_view s);

// CONNECT, TRACE and TRACK, in any letter case.
bool is_forbidden_method(std::string_view method);

// A header only the bridge and its HTTP client may set: Host, Content-Length,
// Transfer-Encoding, Connection, Origin, Cookie and the rest of the list
// browsers keep from scripts, every Proxy-* and Sec-* name, and a method
// override (X-HTTP-Method, X-HTTP-Method-Override, X-Method-Override) that
// names a forbidden method. Names compare without regard to case.
bool is_forbidden_header(std::string_view name, std::string_view value);

// The method in the form the request sends it: the standard methods in upper
// case, others as written.
std::string normalized_method(std::string_view method);

}  // namespace vqr::http
