// vqr-update-helper: run through the elevation agent to install an update
// into a bundle the user may not write. See privileged.hpp.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "privileged.hpp"

int main(int argc, char** argv) {
  using namespace vqr::updater;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  SwapOptions options;
  options.log = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
#ifdef VQR_HELPER_CRASH_POINTS
  // Test builds only: stop dead at a named step, as a power cut would.
  if (const char* at = std::getenv("VQR_HELPER_CRASH_AT")) {
    const std::string step = at;
    auto crash = [] { ::_exit(99); };
    if (step == "after_unpack") options.after_unpack = crash;
    if (step == "between_moves") options.between_moves = crash;
    if (step == "before_cleanup") options.before_cleanup = crash;
    options.no_exchange = std::getenv("VQR_HELPER_NO_EXCHANGE") != nullptr;
  }
#endif
  auto done = privileged_install(args, VQR_HELPER_PUBKEY, VQR_HELPER_BUNDLE_ID, self,
                                 HelperLimits{}, options);
  if (done) return 0;
  std::fprintf(stderr, "%s\n", done.error().message.c_str());
  return kHelperStatusBase + static_cast<int>(done.error().kind);
}
