#pragma once

namespace vqr::sync::detail {

// The store's schema: seven statements, each a no-op when its object exists.
extern const char* const kSchema;

}  // namespace vqr::sync::detail
