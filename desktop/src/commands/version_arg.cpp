/*
 * Reads a version argument into text, so commands handle one form whether the page sent a string
 * or a number.
 */
#include "commands/version_arg.hpp"

#include "vqr/sync/versions.hpp"

namespace vqr::desktop {

ArgResult<VersionText> read_arg(const ArgReader& in, std::string_view key,
                                std::type_identity<VersionText>) {
  auto value = in.value(key);
  if (!value) return vqr::Unexpected(std::move(value).error());
  auto text = sync::version_text(*value);
  // The error names the command and the key, and describes the value found.
  if (!text) {
    return vqr::Unexpected(ArgError{in.command(), std::string(key),
                                    ipc::invalid_type(*value, "a version (text or number)")});
  }
  return VersionText{std::move(*text)};
}

}  // namespace vqr::desktop
