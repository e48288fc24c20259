#include "vqr/desktop/run.hpp"

#include <glib.h>
#include <pthread.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "origin.hpp"
#include "probes.hpp"
#include "shell.hpp"
#include "single_instance.hpp"
#include "vqr/desktop/install_config.hpp"
#include "vqr/desktop/logging.hpp"
#include "vqr/desktop/private_files.hpp"
#include "vqr/desktop/router.hpp"
#include "vqr/desktop/sync_state.hpp"
#include "vqr/desktop/task_pool.hpp"
#include "vqr/desktop/user_dirs.hpp"
#include "vqr/http/bridge.hpp"
#include "vqr/shell/build_settings.hpp"
#include "vqr/shell/policy.hpp"
#ifdef VQR_HAVE_UPDATER
#include "vqr/updater/updater.hpp"
#endif

namespace vqr::desktop {

namespace {

using shell::Instrumentation;
using ServiceResult = Expected<std::shared_ptr<ipc::PluginService>, std::string>;
using ServiceFactory = std::function<ServiceResult()>;

constexpr int kStartupFailure = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fail_running(const std::string& reason) {
  std::cerr << "error while running Quillon application: " << reason << std::endl;
  std::exit(kStartupFailure);
}

// What run() registers before the shell starts: plug-in services are created
// in registration order when the shell runs, so one that cannot start stops
// the application there.
struct Builder {
  std::vector<ServiceFactory> plugins;
  std::shared_ptr<SyncState> state;
  std::function<Status<std::string>()> setup;
  shell::HostRouter router;
};

// Only test builds read switches; a release build has no code that looks at
// its command line.
Instrumentation read_instrumentation([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  Instrumentation inst;
#if defined(VQR_AUTOMATION) || defined(VQR_BENCH_HOOKS)
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
#ifdef VQR_AUTOMATION
    if (a == "--automation") inst.automation = true;
#endif
#ifdef VQR_BENCH_HOOKS
    auto number = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--bench-startup") inst.bench_startup = true;
    if (a == "--bench-hold") inst.bench_hold_ms = number();
    if (a == "--bench-ipc") inst.bench_ipc = number();
#endif
  }
#endif
  return inst;
}

std::filesystem::path webview_data_dir(const UserDirs& dirs) { return dirs.data_dir() / "webview"; }

std::filesystem::path webview_cache_dir() {
  return std::filesystem::path(g_get_user_cache_dir()) / bundle_id() / "webview";
}

// The machine's configuration file. A test build driven for automation may
// be given another, owned by the account that runs the test; release builds
// read only the fixed path.
InstallConfigRead read_machine_config([[maybe_unused]] const Instrumentation& inst) {
#ifdef VQR_AUTOMATION
  if (const char* path = std::getenv("VQR_TEST_INSTALL_CONFIG");
      inst.automation && path != nullptr && *path != '\0')
    return read_install_config(path, ::geteuid());
#endif
  return read_install_config(kInstallConfigPath);
}

// What the page learns of its installation, as window.__VQR_INSTALL__: the
// server the machine names, if any, and who updates the application.
std::string page_install_settings(const InstallConfig& config) {
  nlohmann::json settings = nlohmann::json::object();
  if (config.api_origin) settings["apiOrigin"] = *config.api_origin;
  bool managed = false;
#ifdef VQR_HAVE_UPDATER
  updater::UpdaterSettings installed;
  installed.bundle_id = std::string(shell::build::kBundleId);
  managed = updater::package_manager_updates(installed);
#endif
  settings["updates"] = managed ? "package-manager" : "self";
  return settings.dump();
}

void log_machine_config(const InstallConfigRead& read) {
  auto log = logger_for("vqr_desktop_lib");
  if (read.ignored) {
    log->warn("{}; the built-in server stays in use", read.ignored->display());
    return;
  }
  if (read.config.api_origin)
    log->info("server {} from {}", *read.config.api_origin, read.path.string());
  if (read.config.proxy) log->info("proxy {} from {}", *read.config.proxy, read.path.string());
}

shell::ShellContext build_context(const Instrumentation& inst, const UserDirs& dirs,
                                  const shell::MakerOrigins& origins,
                                  const std::string& page_settings) {
  shell::ShellContext context;
  context.website_data_dir = webview_data_dir(dirs).string();
  context.website_cache_dir = webview_cache_dir().string();
  context.window.label = "main";
  context.window.title = std::string(shell::build::kWindowTitle);
  context.policy = shell::connection_policy(origins);
  context.install_settings = page_settings;
  context.application_name = std::string(shell::build::kProductName);
  context.version = std::string(shell::build::kVersion);
  context.instrumentation = inst;
  return context;
}

// Builds the context on a thread of its own with an 8 MiB stack, as the
// generated context of a large UI may need, and waits for it.
std::optional<shell::ShellContext> build_context_on_thread(const Instrumentation& inst,
                                                           const UserDirs& dirs,
                                                           const shell::MakerOrigins& origins,
                                                           const std::string& page_settings) {
  struct Job {
    const Instrumentation* inst;
    const UserDirs* dirs;
    const shell::MakerOrigins* origins;
    const std::string* page_settings;
    std::optional<shell::ShellContext> context;
    bool failed = false;
  } job{&inst, &dirs, &origins, &page_settings, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "generated quill");
        try {
          j->context = build_context(*j->inst, *j->dirs, *j->origins, *j->page_settings);
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << std::endl;
    std::exit(kStartupFailure);
  }
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::cerr << "the generated Quillon `Context` panicked during creation" << std::endl;
    std::exit(kStartupFailure);
  }
  return job.context;
}

#ifdef VQR_HAVE_UPDATER
// A test build driven for automation may point the updater at a local feed
// signed with a test key and served under a test authority. Release builds
// compile none of this, so their feed, key and trust stay the built-in ones.
void use_test_feed([[maybe_unused]] const Instrumentation& inst,
                   [[maybe_unused]] updater::UpdaterSettings& settings) {
#ifdef VQR_AUTOMATION
  if (!inst.automation) return;
  auto from_env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  auto endpoint = from_env("VQR_TEST_UPDATE_ENDPOINT");
  auto pubkey = from_env("VQR_TEST_UPDATE_PUBKEY");
  auto ca_file = from_env("VQR_TEST_UPDATE_CA_FILE");
  if (endpoint) settings.endpoints = {*endpoint};
  if (pubkey) settings.pubkey = *pubkey;
  if (ca_file) settings.ca_file = *ca_file;
  if (endpoint || pubkey || ca_file)
    logger_for("vqr_desktop::updater")
        ->warn("using the test release feed {}",
               settings.endpoints.empty() ? std::string() : settings.endpoints.front());
#endif
}
#endif

}  // namespace

int run(int argc, char** argv) {
  shell::probes::mark("run-entered");
  const Instrumentation inst = read_instrumentation(argc, argv);
  const std::shared_ptr<UserDirs> dirs = UserDirs::from_environment();
  // Before anything opens the outbox, the log or the window.
  shell::InstanceClaim instance = shell::claim_instance(dirs->data_dir());
  if (!instance.message.empty()) std::cerr << instance.message << std::endl;
  if (!instance.guard) return instance.exit_status;
  // The web view keeps the session token in its local storage and responses
  // in its cache: both folders are this account's alone, made before WebKit
  // puts anything in them.
  for (const auto& dir : {webview_data_dir(*dirs), webview_cache_dir()}) {
    if (dir.is_relative()) continue;  // no per-user folder known
    if (auto made = make_private_dir(dir); !made) {
      std::cerr << made.error().display() << std::endl;
      return 1;
    }
  }
  auto resources = std::make_shared<ipc::ResourceTable>();
  auto events = std::make_shared<shell::ShellEvents>();

  // The machine's configuration decides the server before anything reaches
  // it, and the proxy of the bridge and the updater alike: only a root-owned
  // file may name one, never the session's environment.
  const InstallConfigRead machine = read_machine_config(inst);
  shell::MakerOrigins origins = shell::build_maker_origins();
  if (machine.config.api_origin)
    origins = shell::with_api_origin(std::move(origins), *machine.config.api_origin);
  const std::string proxy = machine.config.proxy.value_or(std::string());

  // 1. The application builder.
  Builder builder;

  // 2. The HTTP bridge, through which the UI reaches the server.
  builder.plugins.push_back([dirs, resources, &origins, &proxy]() -> ServiceResult {
    http::BridgeSettings settings{shell::http_allow_list(origins), shell::kDocumentOrigin,
                                  "vqr-http-bridge/" + std::string(shell::build::kVersion),
                                  dirs->data_dir()};
    settings.proxy = proxy;
    auto http = http::make_http_service(std::move(settings), resources);
    if (!http) return Unexpected(http.error());
    return std::shared_ptr<ipc::PluginService>(std::move(*http));
  });

  // 3. The host's state.
  builder.state = std::make_shared<SyncState>();

  // 4. Logging: installed when the shell starts its services.
  // Each run's first line names the version, so that a log sent in by an
  // agent says which build wrote what follows.
  builder.plugins.push_back([dirs, &machine]() -> ServiceResult {
    auto installed = install_logging(dirs->log_dir());
    if (!installed) return Unexpected(installed.error().display());
    logger_for("vqr_desktop_lib")
        ->info("{} {} starting", shell::build::kPackageName, shell::build::kVersion);
    log_machine_config(machine);
    return std::shared_ptr<ipc::PluginService>();
  });

  // 5. The updater, when this build has one.
#ifdef VQR_HAVE_UPDATER
  builder.plugins.push_back([&inst, dirs, resources, events, &proxy]() -> ServiceResult {
    updater::UpdaterSettings settings;
    settings.proxy = proxy;
    if (!dirs->data_dir().empty()) settings.state_dir = dirs->data_dir() / "updater";
    for (auto endpoint : {shell::build::kUpdateEndpoint1, shell::build::kUpdateEndpoint2}) {
      if (!endpoint.empty()) settings.endpoints.emplace_back(endpoint);
    }
    settings.pubkey = std::string(shell::build::kUpdatePubkey);
    settings.current_version = std::string(shell::build::kVersion);
    settings.bundle_id = std::string(shell::build::kBundleId);
    // The development server and test feeds are local; nothing else is.
    settings.allow_local_addresses = shell::build::kDevOrigins;
    settings.log = [log = logger_for("vqr_desktop::updater")](updater::LogLevel level,
                                                              const std::string& text) {
      switch (level) {
        case updater::LogLevel::kDebug:
          log->debug("{}", text);
          break;
        case updater::LogLevel::kInfo:
          log->info("{}", text);
          break;
        case updater::LogLevel::kWarn:
          log->warn("{}", text);
          break;
        case updater::LogLevel::kError:
          log->error("{}", text);
          break;
      }
    };
    use_test_feed(inst, settings);
    auto made = updater::make_updater_service(std::move(settings), resources, events);
    if (!made) return Unexpected(made.error().message);
    return std::move(made).value();
  });
#endif

  // 6. The setup hook: nothing to do.
  builder.setup = [] { return Status<std::string>(Unit{}); };

  // 7. The command router, on a pool of workers.
  auto pool = std::make_shared<TaskPool>();
  auto router = std::make_shared<CommandRouter>(builder.state, dirs, pool);
  builder.router = [router](std::string_view name, std::string args, ipc::ReplyHandle& reply) {
    return router->route(name, std::move(args), reply);
  };

  // 8. The context.
  std::optional<shell::ShellContext> context =
      build_context_on_thread(inst, *dirs, origins, page_install_settings(machine.config));
  shell::probes::mark("context-built");

  // 9. Run: start the services, open the window, run the setup hook, loop.
  std::vector<std::shared_ptr<ipc::PluginService>> services;
  for (auto& factory : builder.plugins) {
    auto service = factory();
    if (!service) fail_running(service.error());
    if (*service) services.push_back(std::move(*service));
  }
  services.push_back(shell::make_resources_service(resources));
  services.push_back(shell::make_path_service(dirs->data_dir().string()));
  std::error_code exe_error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", exe_error);
  services.push_back(shell::make_app_service(
      shell::running_version(executable, shell::build::kVersion),
      std::string(shell::build::kProductName), std::string(shell::build::kBundleId)));
  shell::probes::mark("services-started");
  shell::Capability capability = shell::main_window_capability(services);
  auto dispatcher = std::make_shared<shell::Dispatcher>(std::move(capability), builder.router,
                                                        std::move(services));

  shell::Shell window(std::move(*context), shell::AssetTable(shell::embedded_assets()), dispatcher,
                      events);
  if (auto opened = window.open(); !opened) fail_running(opened.error());
  instance.guard->serve([&window] { return window.present(); });
  if (auto setup = builder.setup(); !setup) fail_running(setup.error());
  logger_for("vqr_desktop_lib")->info("started");
  const int status = window.run();
  // Later starts wait for the lock from here on instead of asking a window
  // that is going.
  instance.guard.reset();
  return status;
}

}  // namespace vqr::desktop
