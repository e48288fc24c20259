#include <curl/curl.h>
#include <fcntl.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base64.hpp"
#include "scope.hpp"
#include "transfer.hpp"
#include "vqr/desktop/logging.hpp"
#include "vqr/http/bridge.hpp"

namespace vqr::http {

namespace {

using nlohmann::json;

constexpr long kDefaultRedirects = 20;
constexpr std::chrono::milliseconds kStopWait{3000};

// The cookie store shared by every request, guarded as libcurl asks.
class Share {
 public:
  Share() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Share() { curl_share_cleanup(share_); }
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
  static std::size_t index(curl_lock_data d) {
    return static_cast<std::size_t>(d) < 8 ? static_cast<std::size_t>(d) : 0;
  }
  CURLSH* share_;
  std::array<std::mutex, 8> mu_;
};

struct RequestResource {
  std::shared_ptr<Transfer> transfer;
};

// Dropping the body handle stops its transfer.
class BodyResource {
 public:
  explicit BodyResource(std::shared_ptr<Transfer> t) : transfer(std::move(t)) {}
  BodyResource(const BodyResource&) = delete;
  BodyResource& operator=(const BodyResource&) = delete;
  ~BodyResource() { transfer->cancel(); }
  const std::shared_ptr<Transfer> transfer;
};

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c))) return false;
  }
  return true;
}

bool is_header_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Reads the request of a fetch call; returns the failure text on bad input.
Expected<RequestSpec, std::string> read_request(const json& args, const UrlScope& scope) {
  if (!args.is_object()) return Unexpected(std::string("invalid args for command fetch"));
  RequestSpec spec;
  if (args.contains("method")) {
    if (!args["method"].is_string() || !is_token(args["method"].get<std::string>()))
      return Unexpected(std::string("invalid args `method` for command fetch"));
    spec.method = args["method"].get<std::string>();
    for (const char* m : {"get", "head", "post", "put", "delete", "options", "patch"}) {
      std::string upper = m;
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      std::string lowered = spec.method;
      for (auto& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lowered == m) spec.method = upper;
    }
  }
  if (!args.contains("url") || !args["url"].is_string())
    return Unexpected(std::string("invalid args `url` for command fetch"));
  if (args.contains("headers") && !args["headers"].is_null()) {
    if (!args["headers"].is_array())
      return Unexpected(std::string("invalid args `headers` for command fetch"));
    for (const auto& h : args["headers"]) {
      if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string() ||
          !is_token(h[0].get<std::string>()) || !is_header_value(h[1].get<std::string>()))
        return Unexpected(std::string("invalid args `headers` for command fetch"));
      spec.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
  }
  if (args.contains("data") && !args["data"].is_null()) {
    if (!args["data"].is_string())
      return Unexpected(std::string("invalid args `data` for command fetch"));
    auto bytes = base64_decode(args["data"].get<std::string>());
    if (!bytes) return Unexpected(std::string("invalid args `data` for command fetch"));
    spec.body = std::move(*bytes);
  }
  spec.max_redirections = kDefaultRedirects;
  if (args.contains("maxRedirections") && !args["maxRedirections"].is_null()) {
    if (!args["maxRedirections"].is_number_unsigned())
      return Unexpected(std::string("invalid args `maxRedirections` for command fetch"));
    spec.max_redirections = static_cast<long>(
        std::min<std::uint64_t>(args["maxRedirections"].get<std::uint64_t>(), 100));
  }
  if (args.contains("connectTimeout") && !args["connectTimeout"].is_null()) {
    if (!args["connectTimeout"].is_number_unsigned())
      return Unexpected(std::string("invalid args `connectTimeout` for command fetch"));
    spec.connect_timeout_ms = static_cast<long>(
        std::min<std::uint64_t>(args["connectTimeout"].get<std::uint64_t>(), 600000));
  }
  if (args.contains("proxy") && !args["proxy"].is_null())
    return Unexpected(std::string("proxy settings are not supported by this bridge"));

  auto admitted = scope.admit(args["url"].get<std::string>());
  if (!admitted) return Unexpected(admitted.error().message());
  spec.target = std::move(*admitted);
  return spec;
}

std::string requested_url(const json& args) {
  if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) return "(no url)";
  return loggable_url(args["url"].get<std::string>());
}

// The refusal as the log shows it: a scope refusal quotes the whole URL,
// which the log line already names without its query.
std::string refusal_reason(const std::string& text) {
  static constexpr std::string_view kScope = "url not allowed on the configured scope: ";
  if (text.starts_with(kScope)) return "outside the allow-list";
  return text;
}

Expected<std::uint32_t, std::string> read_rid(const json& args, std::string_view command) {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned() ||
      args["rid"].get<std::uint64_t>() > UINT32_MAX)
    return Unexpected("invalid args `rid` for command " + std::string(command));
  return args["rid"].get<std::uint32_t>();
}

class HttpService final : public desktop::PluginService {
 public:
  HttpService(BridgeSettings settings, std::shared_ptr<desktop::ResourceTable> resources)
      : scope_(std::make_shared<UrlScope>(settings.allow_list)), resources_(std::move(resources)) {
    auto share = std::make_shared<Share>();
    auto env = std::make_shared<TransferEnv>();
    env->registry = registry_;
    env->scope = scope_;
    env->origin = settings.origin;
    env->user_agent = settings.user_agent;
    env->cookie_jar = (settings.data_dir / ".cookies").string();
    env->share = share->get();
    env->share_owner = std::move(share);
    env_ = std::move(env);
    load_cookies();
  }

  // Requests still running when the application ends are stopped, so that
  // none of their threads outlives it.
  ~HttpService() override { registry_->stop_all(kStopWait); }

  const UrlScope& scope() const { return *scope_; }

  std::string_view name() const override { return "http"; }

  bool handle(std::string_view command, std::string args_json, const desktop::CallOrigin&,
              desktop::ReplyHandle& reply) override {
    if (command != "fetch" && command != "fetch_send" && command != "fetch_read_body" &&
        command != "fetch_cancel" && command != "fetch_cancel_body")
      return false;
    desktop::ReplyHandle mine = std::move(reply);
    const json args = json::parse(args_json, nullptr, false);
    if (command == "fetch") {
      auto spec = read_request(args, *scope_);
      if (!spec) {
        // Looked up per record: the bridge starts before logging is installed.
        desktop::logger_for("vqr_desktop::http")
            ->warn("fetch of {} refused: {}", requested_url(args), refusal_reason(spec.error()));
        return mine.reject(spec.error()), true;
      }
      auto transfer = std::make_shared<Transfer>(env_, std::move(*spec));
      mine.resolve(resources_->add(std::make_shared<RequestResource>(RequestResource{transfer})));
      return true;
    }
    auto rid = read_rid(args, command);
    if (!rid) return mine.reject(rid.error()), true;

    if (command == "fetch_send" || command == "fetch_cancel") {
      auto request = resources_->get<RequestResource>(*rid);
      if (!request)
        return mine.reject("request handle " + std::to_string(*rid) + " not found"), true;
      if (command == "fetch_cancel") {
        resources_->close(*rid);
        request->transfer->cancel();
        mine.resolve(nullptr);
        return true;
      }
      // The request handle stays valid while the head is awaited, so that it
      // can still be cancelled; it is released with the answer.
      std::weak_ptr<desktop::ResourceTable> table = resources_;
      const std::uint32_t request_rid = *rid;
      auto waiter = std::make_shared<desktop::ReplyHandle>(std::move(mine));
      desktop::ReplyHandle head_reply([table, request_rid, waiter](desktop::Reply r) {
        if (auto t = table.lock()) t->close(request_rid);
        waiter->send(std::move(r));
      });
      std::shared_ptr<Transfer> transfer = request->transfer;
      // The transfer keeps this callback until the head arrives, so it must
      // not own the transfer.
      std::weak_ptr<Transfer> weak = transfer;
      transfer->send(std::move(head_reply), [table, weak](ResponseHead head) {
        json out = head_json(head);
        auto t = table.lock();
        auto owner = weak.lock();
        out["rid"] = t && owner ? t->add(std::make_shared<BodyResource>(owner)) : 0;
        return out;
      });
      return true;
    }

    auto body = resources_->get<BodyResource>(*rid);
    if (!body) return mine.reject("body handle " + std::to_string(*rid) + " not found"), true;
    if (command == "fetch_cancel_body") {
      resources_->close(*rid);
      mine.resolve(nullptr);
      return true;
    }
    std::weak_ptr<desktop::ResourceTable> table = resources_;
    const std::uint32_t id = *rid;
    body->transfer->read(std::move(mine), [table, id] {
      if (auto t = table.lock()) t->close(id);
    });
    return true;
  }

 private:
  void load_cookies() {
    CURL* easy = curl_easy_init();
    if (!easy) return;
    curl_easy_setopt(easy, CURLOPT_SHARE, env_->share);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, env_->cookie_jar.c_str());
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, "RELOAD");
    curl_easy_cleanup(easy);
  }

  std::shared_ptr<TransferRegistry> registry_ = std::make_shared<TransferRegistry>();
  std::shared_ptr<const UrlScope> scope_;
  std::shared_ptr<desktop::ResourceTable> resources_;
  std::shared_ptr<const TransferEnv> env_;
};

}  // namespace

Expected<std::unique_ptr<desktop::PluginService>, std::string> make_http_service(
    BridgeSettings settings, std::shared_ptr<desktop::ResourceTable> resources) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return Unexpected(std::string("cannot initialise libcurl"));

  std::error_code ec;
  std::filesystem::create_directories(settings.data_dir, ec);
  if (ec) {
    return Unexpected("cannot create the data folder " + settings.data_dir.string() + ": " +
                      ec.message());
  }
  const auto jar = settings.data_dir / ".cookies";
  const int fd = ::open(jar.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Unexpected("cannot create the cookie file " + jar.string() + ": " +
                      std::strerror(errno));
  }
  ::close(fd);

  auto service = std::make_unique<HttpService>(std::move(settings), std::move(resources));
  if (!service->scope().rejected().empty()) {
    return Unexpected("not an http(s) origin in the allow-list: " +
                      service->scope().rejected().front());
  }
  return std::unique_ptr<desktop::PluginService>(std::move(service));
}

}  // namespace vqr::http
