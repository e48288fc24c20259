#include "service.hpp"

#include <thread>

namespace vqr::updater {
namespace {

using nlohmann::json;

struct DownloadedPackage {
  std::vector<std::uint8_t> bytes;
};

Error arg_error(std::string_view key, std::string_view expected) {
  return make_error(ErrorKind::kArgument,
                    "invalid args `" + std::string(key) + "`: expected " + std::string(expected));
}

// JSON integers that are not negative, whichever way the parser stored them.
bool is_count(const json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

Result<std::uint32_t> read_id(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !is_count(*it) || it->get<std::uint64_t>() > UINT32_MAX)
    return arg_error(key, "a resource id");
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// The page's event channel: its numeric id, bare or as {"id": n}.
Result<std::uint64_t> read_channel(const json& args) {
  auto it = args.find("onEvent");
  if (it != args.end() && it->is_object()) {
    auto id = it->find("id");
    if (id != it->end() && is_count(*id)) return id->get<std::uint64_t>();
  }
  if (it != args.end() && is_count(*it)) return it->get<std::uint64_t>();
  return arg_error("onEvent", "an event channel");
}

Result<RequestOptions> read_request_options(const json& args) {
  RequestOptions options;
  if (auto it = args.find("headers"); it != args.end() && !it->is_null()) {
    if (it->is_object()) {
      for (const auto& [name, value] : it->items()) {
        if (!value.is_string()) return arg_error("headers", "string values");
        options.headers.emplace_back(name, value.get<std::string>());
      }
    } else if (it->is_array()) {
      for (const auto& pair : *it) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          return arg_error("headers", "[name, value] pairs");
        options.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    } else {
      return arg_error("headers", "an object or a list of pairs");
    }
  }
  if (auto it = args.find("timeout"); it != args.end() && !it->is_null()) {
    if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > 86400000.0)
      return arg_error("timeout", "milliseconds");
    options.timeout = std::chrono::milliseconds(static_cast<long long>(it->get<double>()));
  }
  if (auto it = args.find("proxy"); it != args.end() && !it->is_null()) {
    if (it->is_string()) {
      options.proxy = it->get<std::string>();
    } else if (it->is_object() && it->contains("all") && (*it)["all"].is_string()) {
      options.proxy = (*it)["all"].get<std::string>();
    } else {
      return arg_error("proxy", "a proxy URL");
    }
  }
  return options;
}

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

UpdaterService::UpdaterService(std::shared_ptr<const UpdaterCore> core,
                               std::shared_ptr<desktop::ResourceTable> resources,
                               std::shared_ptr<desktop::EventSink> events)
    : core_(std::move(core)), resources_(std::move(resources)), events_(std::move(events)) {}

bool UpdaterService::handle(std::string_view command, std::string args_json,
                            const desktop::CallOrigin&, desktop::ReplyHandle& reply) {
  if (command != "check" && command != "download" && command != "install" &&
      command != "download_and_install")
    return false;
  std::thread([self = shared_from_this(), command = std::string(command),
               args_json = std::move(args_json), reply = std::move(reply)]() mutable {
    try {
      json args = json::parse(args_json.empty() ? std::string("{}") : args_json, nullptr, false);
      if (args.is_discarded() || !(args.is_object() || args.is_null())) {
        reply.reject("invalid args for command `" + command + "`: expected a JSON object");
        return;
      }
      if (args.is_null()) args = json::object();
      auto result = self->run(command, args);
      if (result)
        reply.resolve(std::move(*result));
      else
        reply.reject(result.error().message);
    } catch (const std::exception& e) {
      reply.reject(std::string("the updater failed unexpectedly: ") + e.what());
    }
  }).detach();
  return true;
}

Result<json> UpdaterService::run(std::string_view command, const json& args) {
  if (command == "check") return check(args);
  if (command == "download") return download(args, false);
  if (command == "download_and_install") return download(args, true);
  if (command == "install") return install(args);
  return make_error(ErrorKind::kArgument,
                    "Command plugin:updater|" + std::string(command) + " not found");
}

std::uint32_t UpdaterService::add(Kind kind, std::shared_ptr<void> resource) {
  std::lock_guard lock(mu_);
  std::erase_if(issued_, [](const auto& item) { return item.second.second.expired(); });
  std::uint32_t rid = resources_->add(resource);
  issued_.emplace(rid, std::make_pair(kind, std::weak_ptr<void>(resource)));
  return rid;
}

template <class T>
std::shared_ptr<T> UpdaterService::find(Kind kind, std::uint32_t rid) const {
  std::lock_guard lock(mu_);
  auto it = issued_.find(rid);
  if (it == issued_.end() || it->second.first != kind) return nullptr;
  // Closed handles are gone from the table even if a running command still
  // holds the object.
  if (!resources_->get<void>(rid)) return nullptr;
  return std::static_pointer_cast<T>(it->second.second.lock());
}

Result<json> UpdaterService::check(const json& args) {
  auto request = read_request_options(args);
  if (!request) return request.error();
  CheckOptions options;
  static_cast<RequestOptions&>(options) = std::move(*request);
  if (auto it = args.find("target"); it != args.end() && !it->is_null()) {
    if (!it->is_string() || it->get_ref<const std::string&>().empty())
      return arg_error("target", "a platform name");
    options.target = it->get<std::string>();
  }
  auto offer = core_->check(options);
  if (!offer) return offer.error();
  if (!*offer) return json(nullptr);
  auto shared = std::make_shared<Offer>(std::move(**offer));
  json reply = {
      {"body", optional_text(shared->manifest.notes)},
      {"currentVersion", shared->current_version},
      {"date", optional_text(shared->manifest.pub_date)},
      {"rawJson", shared->manifest.raw},
      {"version", shared->manifest.version.to_string()},
  };
  reply["rid"] = add(Kind::kOffer, shared);
  return reply;
}

Result<json> UpdaterService::download(const json& args, bool then_install) {
  auto rid = read_id(args, "rid");
  if (!rid) return rid.error();
  auto channel = read_channel(args);
  if (!channel) return channel.error();
  auto options = read_request_options(args);
  if (!options) return options.error();
  auto offer = find<Offer>(Kind::kOffer, *rid);
  if (!offer)
    return make_error(ErrorKind::kArgument,
                      "the update handle " + std::to_string(*rid) + " is not open");

  const std::uint64_t id = *channel;
  auto events = events_;
  DownloadObserver observer;
  observer.started = [events, id](std::optional<std::uint64_t> length) {
    events->emit(id, {{"data", {{"contentLength", length ? json(*length) : json(nullptr)}}},
                      {"event", "Started"}});
  };
  observer.chunk = [events, id](std::size_t n) {
    events->emit(id, {{"data", {{"chunkLength", n}}}, {"event", "Progress"}});
  };
  observer.finished = [events, id] { events->emit(id, {{"event", "Finished"}}); };

  auto bytes = core_->download(*offer, *options, observer);
  if (!bytes) return bytes.error();
  if (then_install) {
    auto installed = core_->install(*offer, *bytes);
    if (!installed) return installed.error();
    return json(nullptr);
  }
  auto package = std::make_shared<DownloadedPackage>(DownloadedPackage{std::move(*bytes)});
  return json(add(Kind::kBytes, package));
}

Result<json> UpdaterService::install(const json& args) {
  auto update_rid = read_id(args, "updateRid");
  if (!update_rid) return update_rid.error();
  auto bytes_rid = read_id(args, "bytesRid");
  if (!bytes_rid) return bytes_rid.error();
  auto offer = find<Offer>(Kind::kOffer, *update_rid);
  if (!offer)
    return make_error(ErrorKind::kArgument,
                      "the update handle " + std::to_string(*update_rid) + " is not open");
  auto package = find<DownloadedPackage>(Kind::kBytes, *bytes_rid);
  if (!package)
    return make_error(ErrorKind::kArgument,
                      "the download handle " + std::to_string(*bytes_rid) + " is not open");
  auto installed = core_->install(*offer, package->bytes);
  if (!installed) return installed.error();
  return json(nullptr);
}

}  // namespace vqr::updater
