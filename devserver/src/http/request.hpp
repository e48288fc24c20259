#pragma once

// Reading requests: JSON bodies with a closed set of members, and query
// parameters with their limits.

#include <httplib.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/api_error.hpp"

namespace vqr::devserver {

// The body as a JSON object whose members are all among `allowed`.
Result<nlohmann::json> object_body(const httplib::Request& req,
                                   std::initializer_list<std::string_view> allowed);

// The query parameter as UTF-8 text of at most `max_bytes`; empty when absent.
Result<std::string> query_text(const httplib::Request& req, const char* name,
                               std::size_t max_bytes = 200);

// `pageSize`: absent or 0 gives `fallback`; larger than 200 gives 200.
Result<int> page_size(const httplib::Request& req, int fallback);

// The token of an "Authorization: Bearer …" header; empty when there is none.
std::string bearer_token(const httplib::Request& req);

}  // namespace vqr::devserver
