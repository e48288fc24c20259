#pragma once

// The command line:
//   vqr-devserver [--port N] [--db PATH] [--seed N] [--demo-user NAME]
//                 [--demo-password TEXT] [--test-admin]

#include <cstdint>
#include <string>
#include <vector>

#include "common/api_error.hpp"

namespace vqr::devserver {

inline constexpr const char* kDefaultDemoUser = "demo";
inline constexpr const char* kDefaultDemoPassword = "demo1234";

struct Options {
  int port = 8080;
  std::string db_path;  // empty: the per-user default
  std::uint64_t seed = 1;
  std::string demo_user = kDefaultDemoUser;
  std::string demo_password = kDefaultDemoPassword;
  bool demo_password_given = false;
  bool test_admin = false;
  bool help = false;
};

// Accepts "--name value" and "--name=value". BadRequest names the problem.
Result<Options> parse_options(const std::vector<std::string>& args);

std::string usage();

// $XDG_DATA_HOME (or ~/.local/share) /qarvel-devserver/devserver.sqlite3
std::string default_db_path();

}  // namespace vqr::devserver
