/*
 * Checks the arguments of the install id and journal commands and carries those commands out on
 * the open store. The read_arg overloads turn raw JSON into types whose values are already in
 * range, so the handlers do not check again. Each handler makes one store call and passes its
 * error on unchanged or answers with JSON; appending a "run" event also writes a log line.
 */
#include "commands/journal_commands.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <cmath>

#include "vqr/desktop/logging.hpp"

namespace vqr::desktop {

namespace {

// Plain ASCII ranges keep the answer independent of the locale; capitals, spaces and every byte of
// a multi-byte character are refused.
bool is_event_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

ArgError wrong(const ArgReader& in, std::string_view key, std::string detail) {
  return ArgError{in.command(), std::string(key), std::move(detail)};
}

// A count from the run's detail for the log line: a number as it is, a list
// by its length; anything else shows as "?". Only digits reach the log, so
// page text cannot forge a line.
std::string count_of(const nlohmann::json& detail, const char* key) {
  auto found = detail.find(key);
  if (found == detail.end()) return "?";
  // A list of three conflicts shows as 3, and an elapsed time of 12.6 as 13.
  if (found->is_array()) return std::to_string(found->size());
  if (found->is_number()) {
    const double n = found->get<double>();
    if (std::isfinite(n)) return std::to_string(static_cast<std::int64_t>(std::llround(n)));
  }
  return "?";
}

// Bytes that are not UTF-8 are replaced instead of making dump throw; the event is already stored
// by now, and an exception would report the call as failed.
void log_run(const std::string& user_id, const nlohmann::json& detail) {
  // The user id is page input; quoted, it cannot start a line of its own.
  const std::string user =
      nlohmann::json(user_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  logger_for("vqr_desktop_lib::sync")
      ->info("sync run of user {}: committed {}, conflicts {}, failures {}, elapsed {} ms", user,
             count_of(detail, "committed"), count_of(detail, "conflicts"),
             count_of(detail, "failures"), count_of(detail, "elapsedMs"));
}

}  // namespace

ArgResult<EventName> read_arg(const ArgReader& in, std::string_view key,
                              std::type_identity<EventName>) {
  auto text = in.string(key);
  if (!text) return vqr::Unexpected(std::move(text).error());
  // The size is in bytes, which equals characters for any name that passes, as the allowed ones
  // are all ASCII.
  if (text->empty() || text->size() > 64 ||
      !std::all_of(text->begin(), text->end(), is_event_char)) {
    return vqr::Unexpected(
        wrong(in, key, "invalid value, expected an event name of 1 to 64 of a-z, 0-9, _ - ."));
  }
  return EventName{std::move(*text)};
}

ArgResult<JsonObject> read_arg(const ArgReader& in, std::string_view key,
                               std::type_identity<JsonObject>) {
  auto value = in.value(key);
  if (!value) return vqr::Unexpected(std::move(value).error());
  // in.value accepts null, so null is turned away here along with arrays and plain values.
  if (!value->is_object())
    return vqr::Unexpected(wrong(in, key, ipc::invalid_type(*value, "an object")));
  return JsonObject{std::move(*value)};
}

ArgResult<LogLimit> read_arg(const ArgReader& in, std::string_view key,
                             std::type_identity<LogLimit>) {
  // Decided before i64 is asked, because i64 fails on a missing key; the empty LogLimit carries
  // the default of 50.
  if (!in.given(key)) return LogLimit{};
  auto count = in.i64(key);
  if (!count) return vqr::Unexpected(std::move(count).error());
  // Both ends are allowed, and a number outside them fails instead of being clamped.
  if (*count < 1 || *count > sync::LOG_LIMIT) {
    return vqr::Unexpected(wrong(in, key,
                                 "invalid value: " + std::to_string(*count) + ", expected 1 to " +
                                     std::to_string(sync::LOG_LIMIT)));
  }
  return LogLimit{*count};
}

sync::Result<nlohmann::json> sync_install_id(const NoArgs&, sync::SyncEngine& store) {
  auto id = store.install_id();
  if (!id) return vqr::Unexpected(std::move(id).error());
  return *id;
}

sync::Result<nlohmann::json> sync_log_append(const LogAppendArgs& args, sync::SyncEngine& store) {
  auto id = store.append_log(args.user_id, args.event.text, args.detail.value);
  if (!id) return vqr::Unexpected(std::move(id).error());
  // Comes after the error check, so the log never shows a run the journal did not take.
  if (args.event.text == "run") log_run(args.user_id, args.detail.value);
  return *id;
}

sync::Result<nlohmann::json> sync_log_list(const LogListArgs& args, sync::SyncEngine& store) {
  auto events = store.list_log(args.user_id, args.limit.count);
  if (!events) return vqr::Unexpected(std::move(events).error());
  // Made an array at once, so an empty journal answers [] and not null.
  nlohmann::json items = nlohmann::json::array();
  for (const auto& event : *events) {
    items.push_back(
        {{"detail", event.detail}, {"event", event.event}, {"id", event.id}, {"ts", event.ts}});
  }
  return items;
}

}  // namespace vqr::desktop
