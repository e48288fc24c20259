/*
 * Turns the command-line arguments into an Options value, starting from the struct's defaults and
 * overwriting them from left to right, so the last of a repeated option wins. The first problem
 * ends parsing with a BadRequest. Without --db the returned db_path is still empty;
 * default_db_path() is separate and is not called here.
 */
#include "app/options.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>

namespace vqr::devserver {

namespace {

// Succeeds only if the whole text is one number that fits T: "80x" stops before the end,
// "99999999999" overflows an int, and from_chars takes neither leading spaces nor a plus sign.
template <class T>
std::optional<T> parse_number(const std::string& text) {
  T v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return {};
  return v;
}

}  // namespace

std::string usage() {
  return "usage: vqr-devserver [--port N] [--db PATH] [--seed N] [--demo-user NAME]\n"
         "                     [--demo-password TEXT] [--test-admin]\n";
}

std::string default_db_path() {
  std::string base;
  // A relative XDG_DATA_HOME is passed over, as the XDG rules ask, and HOME is tried next.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::string(home) + "/.local/share";
  } else {
    base = ".";
  }
  return base + "/qarvel-devserver/devserver.sqlite3";
}

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Only the first '=' splits, so "--db=a=b" gives the value "a=b"; "--db=" gives an empty
    // value, which is not the same as none.
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Prefers the inline value; otherwise it advances the outer i, so the loop does not read the
    // value as an option. Call it once per option.
    auto take = [&]() -> Result<std::string> {
      if (value) return *value;
      if (i + 1 >= args.size()) return fail(ApiError::bad_request(name + " needs a value"));
      return args[++i];
    };
    if (name == "--help" || name == "-h") {
      o.help = true;
    } else if (name == "--test-admin") {
      if (value) return fail(ApiError::bad_request("--test-admin takes no value"));
      o.test_admin = true;
    } else if (name == "--port") {
      auto v = take();
      if (!v) return fail(v.error());
      auto port = parse_number<int>(*v);
      if (!port || *port < 0 || *port > 65535) {
        return fail(ApiError::bad_request("--port must be a number from 0 to 65535"));
      }
      o.port = *port;
    } else if (name == "--db") {
      auto v = take();
      if (!v) return fail(v.error());
      if (v->empty()) return fail(ApiError::bad_request("--db must not be empty"));
      o.db_path = *v;
    } else if (name == "--seed") {
      auto v = take();
      if (!v) return fail(v.error());
      auto seed = parse_number<std::uint64_t>(*v);
      if (!seed) return fail(ApiError::bad_request("--seed must be a non-negative whole number"));
      o.seed = *seed;
    } else if (name == "--demo-user") {
      auto v = take();
      if (!v) return fail(v.error());
      if (v->empty() || v->size() > 64) {
        return fail(ApiError::bad_request("--demo-user must have 1 to 64 characters"));
      }
      o.demo_user = *v;
    } else if (name == "--demo-password") {
      auto v = take();
      if (!v) return fail(v.error());
      if (v->empty()) return fail(ApiError::bad_request("--demo-password must not be empty"));
      o.demo_password = *v;
      o.demo_password_given = true;
    } else {
      return fail(ApiError::bad_request("unknown argument: " + args[i]));
    }
  }
  return o;
}

}  // namespace vqr::devserver
