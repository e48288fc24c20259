/*
 * Builds the JSON reply bodies and puts them on a response with their HTTP status. The send
 * functions all end in send_text, so status and content type are set in one place; data_body and
 * error_body can also be used alone, for a body that send_kept sends later.
 */
#include "http/envelope.hpp"

namespace vqr::devserver {

namespace {

// Replacing rather than throwing keeps a reply possible whatever the text.
std::string text_of(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void send_text(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json; charset=utf-8");
}

}  // namespace

int http_status(ApiError::Kind kind) {
  switch (kind) {
    case ApiError::Kind::BadRequest:
      return 400;
    case ApiError::Kind::Unauthorized:
      return 401;
    case ApiError::Kind::NotFound:
      return 404;
    // A refusal travels as 200, so a client has to read `ok` to notice it.
    case ApiError::Kind::Refused:
      return 200;
    case ApiError::Kind::TooLarge:
      return 413;
    case ApiError::Kind::Unprocessable:
      return 422;
    case ApiError::Kind::Unavailable:
      return 503;
    case ApiError::Kind::Internal:
      return 500;
  }
  // Reached only by a value outside the enumerators.
  return 500;
}

std::string data_body(const nlohmann::json& data) {
  return text_of(nlohmann::json{{"ok", true}, {"data", data}});
}

std::string error_body(const std::string& message) {
  return text_of(nlohmann::json{{"ok", false}, {"data", nullptr}, {"error", message}});
}

void send_data(httplib::Response& res, const nlohmann::json& data) {
  send_text(res, 200, data_body(data));
}

void send_kept(httplib::Response& res, int status, std::string body) {
  send_text(res, status, std::move(body));
}

void send_error(httplib::Response& res, const ApiError& error) {
  // HTTP asks a 401 reply to name the scheme the client should authenticate with.
  if (error.kind() == ApiError::Kind::Unauthorized) {
    res.set_header("WWW-Authenticate", "Bearer");
  }
  send_text(res, http_status(error.kind()), error_body(error.message()));
}

}  // namespace vqr::devserver
