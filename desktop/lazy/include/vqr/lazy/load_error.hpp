#pragma once

#include <string>

namespace vqr::lazy {

// Why a library opened on first use cannot serve: it could not be opened, it
// lacks a function this program calls, or it refused to initialise.
struct LoadError {
  std::string library;  // the soname asked for
  std::string reason;   // dlerror()'s text, or the library's own
  // "cannot load <library>: <reason>"
  std::string display() const;
};

}  // namespace vqr::lazy
