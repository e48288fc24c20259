/*
 * Carries one command from argument text to reply and turns what goes wrong on the way into a
 * failure the page can read. run_bound() parses the arguments, calls the handler and passes its
 * answer through checked().
 */
#include "commands/binder.hpp"

#include <exception>

#include "vqr/ipc/json_text.hpp"

namespace vqr::desktop {

namespace {

// Failure texts may quote outside bytes (a parser's "last read" excerpt can
// end inside a character); the page must still receive valid text.
std::string as_text(std::string text) {
  if (ipc::is_utf8(text)) return text;
  // Dumping with `replace` puts U+FFFD for the bad bytes; parsing the result removes the quotes
  // and escapes again.
  const std::string quoted = nlohmann::json(std::move(text))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

Reply checked(Reply reply) {
  if (!reply.ok) {
    // A string is taken as it is, because dump() would add quotes.
    if (reply.value.is_string()) return Reply::failure(as_text(reply.value.get<std::string>()));
    return Reply::failure(
        as_text(reply.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
  std::string error;
  if (!ipc::encode(reply.value, error)) return Reply::failure(as_text(std::move(error)));
  return reply;
}

}  // namespace

std::shared_ptr<sync::SyncEngine> open_store(SyncState& state) {
  // The returned shared pointer keeps the engine alive after the lock ends with this function.
  auto engine = state.engine.lock();
  return engine->has_value() ? **engine : nullptr;
}

Reply run_bound(std::string_view command, BoundHandler handler, std::string_view args_json,
                CommandEnv env) {
  try {
    auto args = ArgReader::parse(command, args_json);
    if (!args) return checked(Reply::failure(args.error().display()));
    return checked(handler(*args, env));
  } catch (const std::exception& e) {
    return Reply::failure(as_text(std::string("内部错误：") + e.what()));
  } catch (...) {
    return Reply::failure("内部错误");
  }
}

}  // namespace vqr::desktop
