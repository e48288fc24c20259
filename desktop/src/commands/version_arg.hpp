#pragma once

// A row version as the page sends it: text, or a JSON number kept as its
// decimal text (see vqr/sync/versions.hpp).

#include <string>
#include <string_view>
#include <type_traits>

#include "commands/binder.hpp"

namespace vqr::desktop {

struct VersionText {
  std::string text;
};

// Text or a number; any other type fails naming the key.
ArgResult<VersionText> read_arg(const ArgReader& in, std::string_view key,
                                std::type_identity<VersionText>);

}  // namespace vqr::desktop
