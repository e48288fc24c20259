#pragma once

// The reply envelope {ok, data, error} and the one place where an ApiError
// becomes an HTTP status and a text.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "common/api_error.hpp"

namespace vqr::devserver {

int http_status(ApiError::Kind kind);

void send_data(httplib::Response& res, const nlohmann::json& data);
void send_error(httplib::Response& res, const ApiError& error);

template <class T>
void send_result(httplib::Response& res, const Result<T>& result) {
  if (result) {
    send_data(res, *result);
  } else {
    send_error(res, result.error());
  }
}

}  // namespace vqr::devserver
