#pragma once

// Opening a library by soname and filling a table of its functions.

#include <optional>

#include "vqr/base/expected.hpp"
#include "vqr/lazy/load_error.hpp"

namespace vqr::lazy {

// One library being bound. Its own references are resolved at open
// (RTLD_NOW), so a missing dependency shows here rather than in the middle of
// a call, and its symbols stay out of the global scope (RTLD_LOCAL), where
// they could satisfy another library's lookups.
class Binder {
 public:
  static Expected<Binder, LoadError> open(const char* soname);

  // Points `slot` at the function `name`. After the first missing name the
  // others are skipped; `finish` reports it.
  template <class Fn>
  void operator()(Fn& slot, const char* name) {
    if (void* found = find(name)) slot = reinterpret_cast<Fn>(found);
  }

  // The error of the first missing name, closing the library; success keeps
  // it open for the rest of the process.
  Status<LoadError> finish();

 private:
  Binder(void* handle, const char* soname) : handle_(handle), soname_(soname) {}
  void* find(const char* name);

  void* handle_;
  const char* soname_;
  std::optional<LoadError> error_;
};

}  // namespace vqr::lazy
