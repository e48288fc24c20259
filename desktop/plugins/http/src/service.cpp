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
#include <optional>
#include <system_error>

#include "base64.hpp"
#include "scope.hpp"
#include "transfer.hpp"
#include "vqr/desktop/logging.hpp"
#include "vqr/http/bridge.hpp"
#include "vqr/ipc/args.hpp"
#include "vqr/lazy/curl.hpp"

namespace vqr::http {

namespace {

using nlohmann::json;

constexpr long kDefaultRedirects = 20;
constexpr std::chrono::milliseconds kStopWait{3000};

// The cookie store shared by every request, guarded as libcurl asks.
class Share {
 public:
  explicit Share(const lazy::Curl& curl) : curl_(curl), share_(curl.share_init()) {
    curl_.share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_.share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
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
  static std::size_t index(curl_lock_data d) {
    return static_cast<std::size_t>(d) < 8 ? static_cast<std::size_t>(d) : 0;
  }
  const lazy::Curl& curl_;
  CURLSH* share_;
  // libcurl takes and releases these in separate callbacks, a pairing the
  // lock analysis cannot follow.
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
Expected<RequestSpec, std::string> read_request(const ipc::ArgReader& args, const UrlScope& scope) {
  auto invalid = [&](std::string_view key) {
    return Unexpected(ipc::ArgError{args.command(), std::string(key), {}}.brief());
  };
  if (!args.is_object()) return invalid({});
  RequestSpec spec;
  if (args.has("method")) {
    auto method = args.string("method");
    if (!method || !is_token(*method)) return invalid("method");
    spec.method = std::move(*method);
    for (const char* m : {"get", "head", "post", "put", "delete", "options", "patch"}) {
      std::string upper = m;
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      std::string lowered = spec.method;
      for (auto& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lowered == m) spec.method = upper;
    }
  }
  auto url = args.string("url");
  if (!url) return invalid("url");
  if (args.given("headers")) {
    auto headers = args.string_pairs("headers");
    if (!headers) return invalid("headers");
    for (auto& [name, value] : *headers) {
      if (!is_token(name) || !is_header_value(value)) return invalid("headers");
    }
    spec.headers = std::move(*headers);
  }
  if (args.given("data")) {
    auto data = args.string("data");
    if (!data) return invalid("data");
    auto bytes = base64_decode(*data);
    if (!bytes) return invalid("data");
    spec.body = std::move(*bytes);
  }
  spec.max_redirections = kDefaultRedirects;
  if (args.given("maxRedirections")) {
    auto redirections = args.u64("maxRedirections");
    if (!redirections) return invalid("maxRedirections");
    spec.max_redirections = static_cast<long>(std::min<std::uint64_t>(*redirections, 100));
  }
  if (args.given("connectTimeout")) {
    auto timeout = args.u64("connectTimeout");
    if (!timeout) return invalid("connectTimeout");
    spec.connect_timeout_ms = static_cast<long>(std::min<std::uint64_t>(*timeout, 600000));
  }
  if (args.given("proxy"))
    return Unexpected(std::string("proxy settings are not supported by this bridge"));

  auto admitted = scope.admit(*url);
  if (!admitted) return Unexpected(admitted.error().message());
  spec.target = std::move(*admitted);
  return spec;
}

std::string requested_url(const lazy::Curl& curl, const ipc::ArgReader& args) {
  auto url = args.string("url");
  return url ? loggable_url(curl, *url) : "(no url)";
}

// The refusal as the log shows it: a scope refusal quotes the whole URL,
// which the log line already names without its query.
std::string refusal_reason(const std::string& text) {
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

  bool handle(std::string_view command, std::string args_json, const ipc::CallOrigin&,
              ipc::ReplyHandle& reply) override {
    if (command != "fetch" && command != "fetch_send" && command != "fetch_read_body" &&
        command != "fetch_cancel" && command != "fetch_cancel_body")
      return false;
    ipc::ReplyHandle mine = std::move(reply);
    const auto args = ipc::ArgReader::lenient(command, args_json);
    if (command == "fetch") {
      // Looked up per record: the bridge starts before logging is installed.
      const auto log = desktop::logger_for("vqr_desktop::http");
      const auto& env = environment();
      if (!env) {
        log->warn("fetch refused: {}", env.error());
        return mine.reject(env.error()), true;
      }
      auto spec = read_request(args, *(*env)->scope);
      if (!spec) {
        log->warn("fetch of {} refused: {}", requested_url(*(*env)->curl, args),
                  refusal_reason(spec.error()));
        return mine.reject(spec.error()), true;
      }
      auto transfer = std::make_shared<Transfer>(*env, std::move(*spec));
      mine.resolve(resources_->add(std::make_shared<RequestResource>(RequestResource{transfer})));
      return true;
    }
    auto rid = args.u32("rid");
    if (!rid) return mine.reject(rid.error().brief()), true;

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
      std::weak_ptr<ipc::ResourceTable> table = resources_;
      const std::uint32_t request_rid = *rid;
      auto waiter = std::make_shared<ipc::ReplyHandle>(std::move(mine));
      ipc::ReplyHandle head_reply([table, request_rid, waiter](ipc::Reply r) {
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
    std::weak_ptr<ipc::ResourceTable> table = resources_;
    const std::uint32_t id = *rid;
    body->transfer->read(std::move(mine), [table, id] {
      if (auto t = table.lock()) t->close(id);
    });
    return true;
  }

 private:
  using Environment = Expected<std::shared_ptr<const TransferEnv>, std::string>;

  // libcurl and what every request shares come with the first fetch, not at
  // start-up: nothing before the agent logs in makes a request. The outcome,
  // a failure included, stays for the life of the service.
  const Environment& environment() {
    std::call_once(started_, [this] { env_.emplace(start()); });
    return *env_;
  }

  Environment start() const {
    auto curl = lazy::libcurl();
    if (!curl) return Unexpected(curl.error().message());
    auto scope = std::make_shared<UrlScope>(**curl, settings_.allow_list);
    if (!scope->rejected().empty())
      return Unexpected("not an http(s) origin in the allow-list: " + scope->rejected().front());
    auto share = std::make_shared<Share>(**curl);
    auto env = std::make_shared<TransferEnv>();
    env->curl = *curl;
    env->registry = registry_;
    env->scope = std::move(scope);
    env->origin = settings_.origin;
    env->user_agent = settings_.user_agent;
    env->cookie_jar = (settings_.data_dir / ".cookies").string();
    env->share = share->get();
    env->share_owner = std::move(share);
    load_cookies(*env);
    return std::shared_ptr<const TransferEnv>(std::move(env));
  }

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
  std::shared_ptr<TransferRegistry> registry_ = std::make_shared<TransferRegistry>();
  std::shared_ptr<ipc::ResourceTable> resources_;
  std::once_flag started_;
  std::optional<Environment> env_;
};

}  // namespace

Expected<std::unique_ptr<ipc::PluginService>, std::string> make_http_service(
    BridgeSettings settings, std::shared_ptr<ipc::ResourceTable> resources) {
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

  return std::unique_ptr<ipc::PluginService>(
      std::make_unique<HttpService>(std::move(settings), std::move(resources)));
}

}  // namespace vqr::http
