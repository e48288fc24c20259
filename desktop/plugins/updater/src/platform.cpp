/*
 * Names the running build and turns those names into feed lookup keys and endpoint URLs. System
 * and architecture are fixed at compile time; the other functions take them as arguments and keep
 * no state. Placeholders are filled by plain text replacement, with values inserted as given.
 */
#include "platform.hpp"

#include <algorithm>
#include <cctype>

namespace vqr::updater {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a value containing `from` is not expanded
  // again. `from` must not be empty, or the loop would never end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// "{{x}}" in percent-encoded form, with either case of hex digits.
void replace_encoded(std::string& s, std::string_view name, std::string_view to) {
  for (const char* open : {"%7B%7B", "%7b%7b"})
    for (const char* close : {"%7D%7D", "%7d%7d"})
      replace_all(s, std::string(open) + std::string(name) + close, to);
}

}  // namespace

PlatformNames this_platform() {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#elif defined(__i386__)
  const char* arch = "i686";
#elif defined(__arm__)
  const char* arch = "armv7";
#else
  const char* arch = "unknown";
#endif
#ifdef __APPLE__
  return {"darwin", arch, "app"};
#else
  return {"linux", arch, "bundle"};
#endif
}

std::vector<std::string> known_targets(const PlatformNames& names) {
  const std::string base = names.target + "-" + names.arch;
  return {names.target, base, base + "-" + names.bundle_type};
}

std::vector<std::string> platform_keys(const PlatformNames& names, std::string_view custom_target) {
  if (!custom_target.empty()) return {std::string(custom_target)};
  std::string base = names.target + "-" + names.arch;
  // For linux, x86_64 and bundle this gives "linux-x86_64-bundle", then "linux-x86_64".
  return {base + "-" + names.bundle_type, base};
}

std::string fill_endpoint(std::string url, const PlatformNames& names,
                          std::string_view current_version) {
  const std::pair<std::string_view, std::string_view> values[] = {
      {"current_version", current_version},
      {"target", names.target},
      {"arch", names.arch},
      {"bundle_type", names.bundle_type},
  };
  for (const auto& [name, value] : values) {
    replace_all(url, "{{" + std::string(name) + "}}", value);
    replace_encoded(url, name, value);
  }
  return url;
}

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  return std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
    return a == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace vqr::updater
