#pragma once

// Failures of the server's operations. They stay typed values until the HTTP
// layer turns each kind into a status code and the envelope's `error` text.

#include <string>
#include <utility>

#include "vqr/base/expected.hpp"

namespace vqr::devserver {

class ApiError {
 public:
  enum class Kind {
    BadRequest,     // the request cannot be understood: 400
    Unauthorized,   // no valid session: 401
    NotFound,       // unknown route or resource: 404
    Refused,        // understood but refused by a business rule: 200 with `ok` false
    TooLarge,       // body over the limit: 413
    Unprocessable,  // well-formed but contradicting an earlier request: 422
    Unavailable,    // the service is (made) unavailable: 503
    Internal,       // storage or programming fault: 500
  };

  static ApiError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
  static ApiError unauthorized(std::string m) { return {Kind::Unauthorized, std::move(m)}; }
  static ApiError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static ApiError refused(std::string m) { return {Kind::Refused, std::move(m)}; }
  static ApiError too_large(std::string m) { return {Kind::TooLarge, std::move(m)}; }
  static ApiError unprocessable(std::string m) { return {Kind::Unprocessable, std::move(m)}; }
  static ApiError unavailable(std::string m) { return {Kind::Unavailable, std::move(m)}; }
  static ApiError internal(std::string m) { return {Kind::Internal, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  ApiError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

template <class T>
using Result = vqr::Expected<T, ApiError>;
using Done = vqr::Status<ApiError>;

inline vqr::Unexpected<ApiError> fail(ApiError e) {
  return vqr::Unexpected<ApiError>(std::move(e));
}

}  // namespace vqr::devserver
