#pragma once

#include <optional>

namespace vqr::desktop {

// "--version" and "--help" (also "-h"), answered on standard output before
// anything else starts: no display, no lock, no file in the user's folders.
// Returns the exit status when one of them was given, nothing otherwise, in
// which case the application starts and the other arguments are left to run().
// Every build reads these two; a release build reads no other switch.
std::optional<int> answer_command_line(int argc, char** argv);

}  // namespace vqr::desktop
