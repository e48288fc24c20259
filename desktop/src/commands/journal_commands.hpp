#pragma once

// The outbox file's install id and the per-agent sync journal.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "commands/binder.hpp"
#include "vqr/sync/engine.hpp"

namespace vqr::desktop {

// A journal event's kind: 1 to 64 of a-z, 0-9, "_", "-" and ".".
struct EventName {
  std::string text;
};
ArgResult<EventName> read_arg(const ArgReader& in, std::string_view key,
                              std::type_identity<EventName>);

// Any JSON object.
struct JsonObject {
  nlohmann::json value;
};
ArgResult<JsonObject> read_arg(const ArgReader& in, std::string_view key,
                               std::type_identity<JsonObject>);

// How many events to list: 1 to sync::LOG_LIMIT, 50 when missing or null.
struct LogLimit {
  std::int64_t count = 50;
};
ArgResult<LogLimit> read_arg(const ArgReader& in, std::string_view key,
                             std::type_identity<LogLimit>);

struct LogAppendArgs {
  std::string user_id;
  EventName event;
  JsonObject detail;
  static constexpr auto fields() {
    return std::tuple{arg("userId", &LogAppendArgs::user_id), arg("event", &LogAppendArgs::event),
                      arg("detail", &LogAppendArgs::detail)};
  }
};

struct LogListArgs {
  std::string user_id;
  LogLimit limit;
  static constexpr auto fields() {
    return std::tuple{arg("userId", &LogListArgs::user_id), arg("limit", &LogListArgs::limit)};
  }
};

// {} → "0f1e…" (32 lowercase hex digits), the same for the life of the file.
sync::Result<nlohmann::json> sync_install_id(const NoArgs& args, sync::SyncEngine& store);
// → the new event's id. A "run" event also writes one line to the host's log.
sync::Result<nlohmann::json> sync_log_append(const LogAppendArgs& args, sync::SyncEngine& store);
// → [{id, ts, event, detail}], newest first.
sync::Result<nlohmann::json> sync_log_list(const LogListArgs& args, sync::SyncEngine& store);

}  // namespace vqr::desktop
