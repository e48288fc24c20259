#pragma once

// The updater's typed failures. Native code passes these around as values; the
// text becomes the command's error only when the reply is sent.

#include <string>
#include <utility>
#include <variant>

namespace vqr::updater {

// Chosen by what the caller can do next, not by where the failure happened.
enum class ErrorKind {
  kConfig,     // a build-time setting is unusable; nothing will work until it is fixed
  kArgument,   // the page sent a bad argument or a stale handle
  kNetwork,    // a request failed or was refused; trying again later may help
  kRelease,    // the feed answered, but not with a usable release
  kSignature,  // the package or its signature cannot be trusted
  kPackage,    // the signed package cannot be unpacked or does not fit this install
  kInstall,    // the file system refused the swap; the installed folder is unchanged
  kDenied,     // the user refused or failed to authenticate
};

struct Error {
  ErrorKind kind;
  std::string message;  // the display text, final as written
};

inline Error make_error(ErrorKind kind, std::string message) { return {kind, std::move(message)}; }

// A value or an Error. Small on purpose: the library only needs to test,
// read the value and read the error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

struct Ok {};
using Status = Result<Ok>;
inline Status ok_status() { return Ok{}; }

}  // namespace vqr::updater
