/*
 * Builds the JSON replies. send_data and send_error each shape the envelope and hand it to
 * send_json, which sets status and body; http_status picks the status for an error.
 */
#include "http/envelope.hpp"

namespace vqr::devserver {

namespace {

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // Replacing rather than throwing keeps a reply possible whatever the text.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json; charset=utf-8");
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
    // A refusal is still a 200, so clients must read `ok` to notice it.
    case ApiError::Kind::Refused:
      return 200;
    case ApiError::Kind::TooLarge:
      return 413;
    case ApiError::Kind::Unavailable:
      return 503;
    case ApiError::Kind::Internal:
      return 500;
  }
  // Reached only by a value outside the enumerators.
  return 500;
}

void send_data(httplib::Response& res, const nlohmann::json& data) {
  send_json(res, 200, nlohmann::json{{"ok", true}, {"data", data}});
}

void send_error(httplib::Response& res, const ApiError& error) {
  // HTTP requires a 401 to name the accepted scheme.
  if (error.kind() == ApiError::Kind::Unauthorized) {
    res.set_header("WWW-Authenticate", "Bearer");
  }
  send_json(res, http_status(error.kind()),
            nlohmann::json{{"ok", false}, {"data", nullptr}, {"error", error.message()}});
}

}  // namespace vqr::devserver
