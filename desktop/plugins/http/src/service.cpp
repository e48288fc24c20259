#include <fcntl.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <tuple>

#include "base64.hpp"
#include "scope.hpp"
#include "transfer.hpp"
#include "vqr/desktop/logging.hpp"
#include "vqr/http/bridge.hpp"
#include "vqr/http/request_rules.hpp"
#include "vqr/ipc/arg_struct.hpp"
#include "vqr/ipc/args.hpp"
#include "vqr/ipc/json_text.hpp"
#include "vqr/ipc/plugin_commands.hpp"
#include "vqr/lazy/curl.hpp"

namespace vqr::http {

namespace {

using nlohmann::json;

// Applies when the page sends null; checked_request caps larger wishes at 100.
constexpr long kDefaultRedirects = 20;
constexpr std::chrono::milliseconds kStopWait{3000};

// The cookie store shared by every request, guarded as libcurl asks.
class Share {
 public:
  // libcurl hands `this` back to the lock callbacks, so the object must stay at one address, which
  // is why copying is deleted. The DNS cache is shared along with the cookies.
  explicit Share(const lazy::Curl& curl) : curl_(curl), share_(curl.share_init()) {
    curl_.share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_.share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  // Every easy handle using the share must be gone by now, because libcurl refuses to free a share
  // in use. TransferEnv::share_owner ensures that by living as long as the last transfer.
  ~Share() { curl_.share_cleanup(share_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Share*>(p)->mu_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Share*>(p)->mu_[index(data)].unlock();
  }
  // Kinds from 8 upwards fall back to mutex 0, so 9 gives 0. Lock and unlock both come through
  // here and so always pick the same mutex.
  static std::size_t index(curl_lock_data d) {
    return static_cast<std::size_t>(d) < 8 ? static_cast<std::size_t>(d) : 0;
  }
  const lazy::Curl& curl_;
  CURLSH* share_;
  // libcurl takes and releases these in separate callbacks, a pairing the
  // lock analysis cannot follow.
  std::array<std::mutex, 8> mu_;
};

// Unlike BodyResource, dropping this does not cancel the transfer. fetch_send relies on that: it
// closes the request handle while the body is still arriving.
struct RequestResource {
  std::shared_ptr<Transfer> transfer;
};

// Dropping the body handle stops its transfer.
class BodyResource {
 public:
  explicit BodyResource(std::shared_ptr<Transfer> t) : transfer(std::move(t)) {}
  // A copy would cancel the shared transfer as soon as it was destroyed.
  BodyResource(const BodyResource&) = delete;
  BodyResource& operator=(const BodyResource&) = delete;
  ~BodyResource() { transfer->cancel(); }
  const std::shared_ptr<Transfer> transfer;
};

// The arguments of "fetch". The UI sends every key, null for what it leaves
// to the bridge.
struct FetchArgs {
  std::optional<std::string> method;
  std::string url;
  std::optional<ipc::StringPairs> headers;
  std::optional<std::string> data;  // base64
  std::optional<std::uint64_t> max_redirections;
  std::optional<std::uint64_t> connect_timeout_ms;
  std::optional<json> proxy;
  std::optional<bool> inline_body;
  std::optional<bool> send;
  static constexpr auto fields() {
    using ipc::arg;
    return std::tuple{arg("method", &FetchArgs::method),
                      arg("url", &FetchArgs::url),
                      arg("headers", &FetchArgs::headers),
                      arg("data", &FetchArgs::data),
                      arg("maxRedirections", &FetchArgs::max_redirections),
                      arg("connectTimeout", &FetchArgs::connect_timeout_ms),
                      arg("proxy", &FetchArgs::proxy),
                      arg("inlineBody", &FetchArgs::inline_body),
                      arg("send", &FetchArgs::send)};
  }
};

// The arguments of every other command: a request or body handle.
struct HandleArgs {
  std::uint32_t rid = 0;
  static constexpr auto fields() { return std::tuple{ipc::arg("rid", &HandleArgs::rid)}; }
};

ipc::ArgError refused(std::string_view key, std::string detail) {
  return ipc::ArgError{"fetch", std::string(key), std::move(detail)};
}

// The first bad header refuses the whole list; otherwise the list comes back unchanged, with its
// order and duplicates. The checks matter because Transfer::run later joins each name and value
// into one raw header line.
Expected<HeaderList, ipc::ArgError> checked_headers(ipc::StringPairs headers) {
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) {
      return Unexpected(refused(
          "headers", "invalid value: " + ipc::describe(json(name)) + ", expected a header name"));
    }
    // The name has passed is_token at this point, so the messages from here on can quote it
    // directly.
    if (!is_header_value(value)) {
      return Unexpected(refused("headers", "invalid value: the value of header `" + name +
                                               "` holds a line break or NUL"));
    }
    if (is_forbidden_header(name, value)) {
      return Unexpected(refused(
          "headers", "header `" + name + "` is set by the bridge and may not be set by the page"));
    }
  }
  return headers;
}

// Checks what the types alone do not say; a refusal names the argument.
Expected<RequestSpec, ipc::ArgError> checked_request(FetchArgs args) {
  RequestSpec spec;
  if (args.method) {
    if (!is_token(*args.method) || is_forbidden_method(*args.method)) {
      return Unexpected(refused("method", "invalid value: " + ipc::describe(json(*args.method)) +
                                              ", expected an HTTP method other than CONNECT, "
                                              "TRACE and TRACK"));
    }
    spec.method = normalized_method(*args.method);
  }
  if (args.headers) {
    auto headers = checked_headers(std::move(*args.headers));
    if (!headers) return Unexpected(std::move(headers).error());
    spec.headers = std::move(*headers);
  }
  if (args.data) {
    auto bytes = base64_decode(*args.data);
    if (!bytes) return Unexpected(refused("data", "invalid value: expected base64"));
    spec.body = std::move(*bytes);
  }
  spec.max_redirections = static_cast<long>(
      std::min<std::uint64_t>(args.max_redirections.value_or(kDefaultRedirects), 100));
  spec.connect_timeout_ms =
      static_cast<long>(std::min<std::uint64_t>(args.connect_timeout_ms.value_or(0), 600000));
  if (args.proxy) {
    return Unexpected(refused("proxy", "proxy settings are not supported by this bridge"));
  }
  spec.inline_body = args.inline_body.value_or(false);
  return spec;
}

// The request of a fetch call, checked and admitted; the failure text
// otherwise.
Expected<RequestSpec, std::string> admitted_request(FetchArgs args, const UrlScope& scope) {
  // Copied first, because the next line moves the arguments away.
  const std::string url = args.url;
  auto spec = checked_request(std::move(args));
  if (!spec) return Unexpected(spec.error().display());
  auto admitted = scope.admit(url);
  if (!admitted) return Unexpected(admitted.error().display());
  spec->target = std::move(*admitted);
  return std::move(*spec);
}

// The refusal as the log shows it: a scope refusal quotes the whole URL,
// which the log line already names without its query.
std::string refusal_reason(const std::string& text) {
  // The error is already plain text here, so it is recognised by its opening words. If the wording
  // of the scope refusal changes, this prefix must change too, or the full URL ends up in the log.
  static constexpr std::string_view kScope = "url not allowed on the configured scope: ";
  if (text.starts_with(kScope)) return "outside the allow-list";
  return text;
}

class HttpService final : public ipc::PluginService {
 public:
  HttpService(BridgeSettings settings, std::shared_ptr<ipc::ResourceTable> resources)
      : settings_(std::move(settings)), resources_(std::move(resources)) {}

  // Requests still running when the application ends are stopped, so that
  // none of their threads outlives it.
  ~HttpService() override { registry_->stop_all(kStopWait); }

  std::string_view name() const override { return "http"; }

  std::vector<std::string> commands() const override {
    return ipc::plugin_command_names(kCommands);
  }

  bool handle(std::string_view command, std::string args_json, const ipc::CallOrigin&,
              ipc::ReplyHandle& reply) override {
    return ipc::route_plugin_call(*this, kCommands, command, args_json, reply);
  }

 private:
  using Environment = Expected<std::shared_ptr<const TransferEnv>, std::string>;
  // Refusals are logged, those of the arguments too, so the entry reads its
  // arguments itself.
  static void fetch(HttpService& self, const ipc::ArgReader& in, ipc::ReplyHandle& reply) {
    // Looked up per record: the bridge starts before logging is installed.
    const auto log = desktop::logger_for("vqr_desktop::http");
    const auto& env = self.environment();
    if (!env) {
      log->warn("fetch refused: {}", env.error());
      reply.reject(env.error());
      return;
    }
    auto args = ipc::read_args<FetchArgs>(in);
    if (!args) {
      log->warn("fetch refused: {}", args.error().display());
      reply.reject(args.error().display());
      return;
    }
    const std::string shown = loggable_url(*(*env)->curl, args->url);
    const bool send_now = args->send.value_or(false);
    auto spec = admitted_request(std::move(*args), *(*env)->scope);
    if (!spec) {
      log->warn("fetch of {} refused: {}", shown, refusal_reason(spec.error()));
      reply.reject(spec.error());
      return;
    }
    auto transfer = std::make_shared<Transfer>(*env, std::move(*spec));
    // Sent at once, the request has no handle: a page that may cancel it
    // asks for the handle first and sends it with fetch_send.
    if (send_now) return self.send_for_head(std::move(transfer), reply, std::nullopt);
    reply.resolve(
        self.resources_->add(std::make_shared<RequestResource>(RequestResource{transfer})));
  }

  void fetch_send(HandleArgs args, ipc::ReplyHandle& reply) {
    const std::uint32_t rid = args.rid;
    auto request = resources_->get<RequestResource>(rid);
    if (!request) return reply.reject(request_not_found(rid));
    send_for_head(request->transfer, reply, rid);
  }

  // Starts the transfer and answers `reply` with its head, and the body with
  // it when it came whole, else a body handle.
  void send_for_head(std::shared_ptr<Transfer> transfer, ipc::ReplyHandle& reply,
                     std::optional<std::uint32_t> request_rid) {
    // The request handle stays valid while the head is awaited, so that it
    // can still be cancelled; it is released with the answer.
    std::weak_ptr<ipc::ResourceTable> table = resources_;
    auto waiter = std::make_shared<ipc::ReplyHandle>(std::move(reply));
    ipc::ReplyHandle head_reply([table, request_rid, waiter](ipc::Reply r) {
      if (auto t = table.lock(); t && request_rid) t->close(*request_rid);
      waiter->send(std::move(r));
    });
    // The transfer keeps this callback until the head arrives, so it must
    // not own the transfer.
    std::weak_ptr<Transfer> weak = transfer;
    transfer->send(std::move(head_reply), [table, weak](ResponseHead head) {
      json out = head_json(head);
      auto t = table.lock();
      auto owner = weak.lock();
      // A body that came with the head has nothing left to read.
      const bool open_body = !head.body && t && owner;
      out["rid"] = open_body ? t->add(std::make_shared<BodyResource>(owner)) : 0;
      return out;
    });
  }

  void fetch_cancel(HandleArgs args, ipc::ReplyHandle& reply) {
    auto request = resources_->take<RequestResource>(args.rid);
    if (!request) return reply.reject(request_not_found(args.rid));
    request->transfer->cancel();
    reply.resolve(nullptr);
  }

  void fetch_read_body(HandleArgs args, ipc::ReplyHandle& reply) {
    const std::uint32_t rid = args.rid;
    auto body = resources_->get<BodyResource>(rid);
    if (!body) return reply.reject(body_not_found(rid));
    std::weak_ptr<ipc::ResourceTable> table = resources_;
    body->transfer->read(std::move(reply), [table, rid] {
      if (auto t = table.lock()) t->close(rid);
    });
  }

  // Dropping the handle stops the transfer.
  void fetch_cancel_body(HandleArgs args, ipc::ReplyHandle& reply) {
    if (!resources_->take<BodyResource>(args.rid)) return reply.reject(body_not_found(args.rid));
    reply.resolve(nullptr);
  }

  static std::string request_not_found(std::uint32_t rid) {
    return "request handle " + std::to_string(rid) + " not found";
  }
  static std::string body_not_found(std::uint32_t rid) {
    return "body handle " + std::to_string(rid) + " not found";
  }

  static const std::array<ipc::ReplyCommand<HttpService>, 5> kCommands;

  // libcurl and what every request shares come with the first fetch, not at
  // start-up: nothing before the agent logs in makes a request. The outcome,
  // a failure included, stays for the life of the service.
  const Environment& environment() {
    // Concurrent first fetches wait here until one of them has finished start(). env_ is not
    // written again afterwards, so the reference can be returned without a lock.
    std::call_once(started_, [this] { env_.emplace(start()); });
    return *env_;
  }

  Environment start() const {
    auto curl = lazy::libcurl();
    if (!curl) return Unexpected(curl.error().display());
    auto scope = std::make_shared<UrlScope>(**curl, settings_.allow_list);
    if (!scope->rejected().empty())
      return Unexpected("not an http(s) origin in the allow-list: " + scope->rejected().front());
    auto share = std::make_shared<Share>(**curl);
    auto env = std::make_shared<TransferEnv>();
    env->curl = *curl;
    env->registry = registry_;
    env->unread_body_limit = settings_.unread_body_limit;
    env->proxy = settings_.proxy;
    env->scope = std::move(scope);
    env->origin = settings_.origin;
    env->user_agent = settings_.user_agent;
    env->cookie_jar = (settings_.data_dir / ".cookies").string();
    env->share = share->get();
    env->share_owner = std::move(share);
    load_cookies(*env);
    return std::shared_ptr<const TransferEnv>(std::move(env));
  }

  // Reads the jar through a short-lived handle attached to the share. "RELOAD" loads the file at
  // once without a transfer, and the cookies stay in the share after the handle is freed. If no
  // handle can be made, the store simply starts without the saved cookies.
  static void load_cookies(const TransferEnv& env) {
    const lazy::Curl& curl = *env.curl;
    CURL* easy = curl.easy_init();
    if (!easy) return;
    curl.easy_setopt(easy, CURLOPT_SHARE, env.share);
    curl.easy_setopt(easy, CURLOPT_COOKIEFILE, env.cookie_jar.c_str());
    curl.easy_setopt(easy, CURLOPT_COOKIELIST, "RELOAD");
    curl.easy_cleanup(easy);
  }

  const BridgeSettings settings_;
  std::shared_ptr<TransferRegistry> registry_ =
      std::make_shared<TransferRegistry>(std::max<std::size_t>(settings_.max_running, 1));
  std::shared_ptr<ipc::ResourceTable> resources_;
  std::once_flag started_;
  std::optional<Environment> env_;
};

const std::array<ipc::ReplyCommand<HttpService>, 5> HttpService::kCommands{{
    {"fetch", &HttpService::fetch},
    {"fetch_send", &ipc::bound_plugin<&HttpService::fetch_send>},
    {"fetch_read_body", &ipc::bound_plugin<&HttpService::fetch_read_body>},
    {"fetch_cancel", &ipc::bound_plugin<&HttpService::fetch_cancel>},
    {"fetch_cancel_body", &ipc::bound_plugin<&HttpService::fetch_cancel_body>},
}};

}  // namespace

Expected<std::unique_ptr<ipc::PluginService>, std::string> make_http_service(
    BridgeSettings settings, std::shared_ptr<ipc::ResourceTable> resources) {
  // Creating a folder that already exists is not an error, so only a real failure sets `ec`.
  std::error_code ec;
  std::filesystem::create_directories(settings.data_dir, ec);
  if (ec) {
    return Unexpected("cannot create the data folder " + settings.data_dir.string() + ": " +
                      ec.message());
  }
  const auto jar = settings.data_dir / ".cookies";
  // Mode 0600 limits a newly created file to its owner; an existing file keeps its mode and,
  // without O_TRUNC, its cookies. Opening for writing also reports an unwritable jar now instead
  // of during a request.
  const int fd = ::open(jar.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Unexpected("cannot create the cookie file " + jar.string() + ": " +
                      std::strerror(errno));
  }
  ::close(fd);

  return std::unique_ptr<ipc::PluginService>(
      std::make_unique<HttpService>(std::move(settings), std::move(resources)));
}

}  // namespace vqr::http
