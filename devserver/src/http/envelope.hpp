#pragma once

// The reply envelope {ok, data, error} and the one place where an ApiError
// becomes an HTTP status and a text.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "common/api_error.hpp"

namespace vqr::devserver {

int http_status(ApiError::Kind kind);

// The reply bodies exactly as sent, for replies that are kept and given again.
std::string data_body(const nlohmann::json& data);
std::string error_body(const std::string& message);

void send_data(httplib::Response& res, const nlohmann::json& data);
void send_error(httplib::Response& res, const ApiError& error);
// A reply given before, or made up by a test fault, sent as it is.
void send_kept(httplib::Response& res, int status, std::string body);

template <class T>
void send_result(httplib::Response& res, const Result<T>& result) {
  if (result) {
    send_data(res, *result);
  } else {
    send_error(res, result.error());
  }
}

}  // namespace vqr::devserver
