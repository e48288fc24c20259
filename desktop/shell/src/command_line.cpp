#include "vqr/desktop/command_line.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "vqr/shell/build_settings.hpp"

namespace vqr::desktop {

namespace {

void print_help() {
  const std::string text =
      "Usage: " + std::string(shell::build::kPackageName) +
      " [--version | --help]\n"
      "\n" +
      std::string(shell::build::kWindowTitle) +
      ": the desk workbench for elevator inspection commissions.\n"
      "Started without arguments, it opens its window.\n"
      "\n"
      "  --version    print the version and exit\n"
      "  -h, --help   print this help and exit\n"
      "\n"
      "The server's address comes from /etc/qarvel-workbench/config.json when that\n"
      "file exists, belongs to root and only root may write it.\n"
      "See vqr-desktop(1).\n";
  std::fputs(text.c_str(), stdout);
}

}  // namespace

std::optional<int> answer_command_line(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::printf("%s %s\n", std::string(shell::build::kPackageName).c_str(),
                  std::string(shell::build::kVersion).c_str());
    } else if (arg == "--help" || arg == "-h") {
      print_help();
    } else {
      continue;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return std::nullopt;
}

}  // namespace vqr::desktop
