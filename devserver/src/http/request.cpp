/*
 * Reads and checks the parts of an HTTP request. The readers work independently; object_body,
 * query_text and page_size return a BadRequest for malformed input, whereas bearer_token answers
 * with empty text and leaves the decision to its caller.
 */
#include "http/request.hpp"

#include <algorithm>
#include <charconv>

#include "common/text.hpp"

namespace vqr::devserver {

using nlohmann::json;

Result<json> object_body(const httplib::Request& req,
                         std::initializer_list<std::string_view> allowed) {
  // Runs on the raw text, so too deep a body is refused before a JSON tree is built.
  if (!nests_within(req.body, kMaxJsonDepth)) {
    return fail(
        ApiError::bad_request("请求体嵌套过深（最多 " + std::to_string(kMaxJsonDepth) + " 层）"));
  }
  // With exceptions off, a syntax error yields a discarded value.
  auto body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return fail(ApiError::bad_request("请求体不是合法的 JSON"));
  if (!body.is_object()) return fail(ApiError::bad_request("请求体必须是 JSON 对象"));
  for (const auto& [key, value] : body.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return fail(ApiError::bad_request("请求体含未知字段：" + key));
    }
  }
  return body;
}

Result<std::string> query_text(const httplib::Request& req, const char* name,
                               std::size_t max_bytes) {
  if (!req.has_param(name)) return std::string();
  std::string value = req.get_param_value(name);
  if (value.size() > max_bytes || !is_utf8(value)) {
    return fail(ApiError::bad_request(std::string("查询参数 ") + name + " 无效"));
  }
  return value;
}

Result<int> page_size(const httplib::Request& req, int fallback) {
  if (!req.has_param("pageSize")) return fallback;
  std::string text = req.get_param_value("pageSize");
  long long v = -1;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be one number: "20x" leaves ptr short of the end, an oversized number sets
  // ec, and "-5" parses but is below zero.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v < 0) {
    return fail(ApiError::bad_request("pageSize 必须是非负整数"));
  }
  if (v == 0) return fallback;
  return static_cast<int>(std::min<long long>(v, 200));
}

std::string bearer_token(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  // The scheme matches in any letter case; `<=` also rejects a header that ends right after it.
  if (header.size() <= kScheme.size() || ascii_lower(header.substr(0, kScheme.size())) != kScheme) {
    return {};
  }
  std::string token = header.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.erase(token.begin());
  while (!token.empty() && token.back() == ' ') token.pop_back();
  return token;
}

}  // namespace vqr::devserver
