/*
 * Opens a library with dlopen, looks up its functions with dlsym, and turns the first failure into
 * a LoadError.
 */
#include "library.hpp"

#include <dlfcn.h>

namespace vqr::lazy {

std::string LoadError::display() const { return "cannot load " + library + ": " + reason; }

namespace {

std::string last_dl_error() {
  const char* text = dlerror();
  return text ? text : "unknown reason";
}

}  // namespace

Expected<Binder, LoadError> Binder::open(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Unexpected(LoadError{soname, last_dl_error()});
  return Binder(handle, soname);
}

void* Binder::find(const char* name) {
  if (error_) return nullptr;
  // Clears any older error, so that the text read after a failed lookup belongs to this name.
  dlerror();
  void* found = dlsym(handle_, name);
  if (!found) error_ = LoadError{soname_, last_dl_error()};
  return found;
}

Status<LoadError> Binder::finish() {
  if (!error_) return Unit{};
  dlclose(handle_);
  return Unexpected(std::move(*error_));
}

}  // namespace vqr::lazy
