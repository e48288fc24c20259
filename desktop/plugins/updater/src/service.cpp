#include "service.hpp"

#include <thread>

#include "vqr/ipc/args.hpp"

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

Result<std::uint32_t> read_id(const ipc::ArgReader& args, const char* key) {
  auto rid = args.u32(key);
  if (!rid) return arg_error(key, "a resource id");
  return *rid;
}

// The page's event channel: its numeric id, bare or as {"id": n}.
Result<std::uint64_t> read_channel(const ipc::ArgReader& args) {
  if (auto channel = args.object("onEvent")) {
    if (auto id = channel->u64("id")) return *id;
  }
  if (auto id = args.u64("onEvent")) return *id;
  return arg_error("onEvent", "an event channel");
}

// A proxy URL, bare or as {"all": url}.
Result<std::string> read_proxy(const ipc::ArgReader& args) {
  if (auto url = args.string("proxy")) return std::move(*url);
  if (auto proxy = args.object("proxy")) {
    if (auto all = proxy->string("all")) return std::move(*all);
  }
  return arg_error("proxy", "a proxy URL");
}

Result<RequestOptions> read_request_options(const ipc::ArgReader& args) {
  RequestOptions options;
  if (args.given("headers")) {
    if (args.object("headers")) {
      auto members = args.string_members("headers");
      if (!members) return arg_error("headers", "string values");
      options.headers = std::move(*members);
    } else if (args.value("headers")->is_array()) {
      auto pairs = args.string_pairs("headers");
      if (!pairs) return arg_error("headers", "[name, value] pairs");
      options.headers = std::move(*pairs);
    } else {
      return arg_error("headers", "an object or a list of pairs");
    }
  }
  if (args.given("timeout")) {
    auto timeout = args.number("timeout");
    if (!timeout || *timeout < 0 || *timeout > 86400000.0)
      return arg_error("timeout", "milliseconds");
    options.timeout = std::chrono::milliseconds(static_cast<long long>(*timeout));
  }
  if (args.given("proxy")) {
    auto proxy = read_proxy(args);
    if (!proxy) return proxy.error();
    options.proxy = std::move(*proxy);
  }
  return options;
}

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

UpdaterService::UpdaterService(std::shared_ptr<const UpdaterCore> core,
                               std::shared_ptr<ipc::ResourceTable> resources,
                               std::shared_ptr<ipc::EventSink> events)
    : core_(std::move(core)), resources_(std::move(resources)), events_(std::move(events)) {}

bool UpdaterService::handle(std::string_view command, std::string args_json, const ipc::CallOrigin&,
                            ipc::ReplyHandle& reply) {
  if (command != "check" && command != "download" && command != "install" &&
      command != "download_and_install")
    return false;
  std::thread([self = shared_from_this(), command = std::string(command),
               args_json = std::move(args_json), reply = std::move(reply)]() mutable {
    try {
      // No text and null both read as no arguments.
      const auto args = ipc::ArgReader::lenient(command, args_json.empty() ? "{}" : args_json);
      if (!(args.is_object() || args.is_null())) {
        reply.reject("invalid args for command `" + command + "`: expected a JSON object");
        return;
      }
      auto result = self->serve(args);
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
  return serve(ipc::ArgReader(command, args));
}

Result<json> UpdaterService::serve(const ipc::ArgReader& args) {
  const std::string& command = args.command();
  if (command == "check") return check(args);
  if (command == "download") return download(args, false);
  if (command == "download_and_install") return download(args, true);
  if (command == "install") return install(args);
  return make_error(ErrorKind::kArgument, "Command plugin:updater|" + command + " not found");
}

std::uint32_t UpdaterService::add(Kind kind, std::shared_ptr<void> resource) {
  base::MutexLock lock(mu_);
  std::erase_if(issued_, [](const auto& item) { return item.second.second.expired(); });
  std::uint32_t rid = resources_->add(resource);
  issued_.emplace(rid, std::make_pair(kind, std::weak_ptr<void>(resource)));
  return rid;
}

template <class T>
std::shared_ptr<T> UpdaterService::find(Kind kind, std::uint32_t rid) const {
  base::MutexLock lock(mu_);
  auto it = issued_.find(rid);
  if (it == issued_.end() || it->second.first != kind) return nullptr;
  // Closed handles are gone from the table even if a running command still
  // holds the object.
  if (!resources_->get<void>(rid)) return nullptr;
  return std::static_pointer_cast<T>(it->second.second.lock());
}

Result<json> UpdaterService::check(const ipc::ArgReader& args) {
  auto request = read_request_options(args);
  if (!request) return request.error();
  CheckOptions options;
  static_cast<RequestOptions&>(options) = std::move(*request);
  if (args.given("target")) {
    auto target = args.string("target");
    if (!target || target->empty()) return arg_error("target", "a platform name");
    options.target = std::move(*target);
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

Result<json> UpdaterService::download(const ipc::ArgReader& args, bool then_install) {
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

Result<json> UpdaterService::install(const ipc::ArgReader& args) {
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
