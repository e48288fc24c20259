// vqr-devserver: the company server's API on this machine, for running,
// demonstrating and testing the workbench end to end.

#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "accounts/accounts.hpp"
#include "app/listening_line.hpp"
#include "app/options.hpp"
#include "common/text.hpp"
#include "http/admin_routes.hpp"
#include "http/api_routes.hpp"
#include "http/listener.hpp"
#include "registry/registry_store.hpp"
#include "seed/seed.hpp"
#include "store/schema.hpp"
#include "store/secret_box.hpp"

using namespace vqr::devserver;

namespace {

constexpr auto kTokenLifetime = std::chrono::hours(12);

int die(const std::string& message) {
  std::fprintf(stderr, "vqr-devserver: %s\n", message.c_str());
  return 1;
}

// mkdir -p for the folders above the data file, private to the user.
bool make_parent_dirs(const std::string& file) {
  // Starts at 1 to pass over a leading slash. "/a/b/c.db" makes "/a" and then "/a/b"; the last
  // part, having no slash after it, is left for the database to create. A bare file name needs no
  // folder.
  for (auto pos = file.find('/', 1); pos != std::string::npos; pos = file.find('/', pos + 1)) {
    std::string dir = file.substr(0, pos);
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) continue;
    if (mkdir(dir.c_str(), 0700) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "vqr-devserver: %s\n%s", parsed.error().message().c_str(),
                 usage().c_str());
    // Bad options exit with 2, failures during start with 1, so a caller can tell them apart.
    return 2;
  }
  Options opts = *parsed;
  if (opts.help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  // Has to come before other uses of libsodium; a negative result means failure, while 1 only
  // means it was initialised already.
  if (sodium_init() < 0) return die("libsodium could not be initialised");
  if (opts.db_path.empty()) opts.db_path = default_db_path();
  if (!make_parent_dirs(opts.db_path)) return die("cannot create the folder of " + opts.db_path);

  // Signals are taken by sigwait below; the server threads must not see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit the mask of the thread that creates them, so this must stay ahead of the
  // listeners' start.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that went away, or a reply dropped on purpose, must fail the
  // write rather than end the process.
  signal(SIGPIPE, SIG_IGN);

  auto db = Database::open(opts.db_path);
  if (!db) return die(db.error().message());
  auto box = SecretBox::open_or_create(opts.db_path + ".key");
  if (!box) return die(box.error().message());
  if (auto r = create_schema(**db); !r) return die(r.error().message());

  std::optional<std::string> stored_seed;
  {
    auto lock = (*db)->lock();
    auto s = read_meta(**db, "seed");
    if (!s) return die(s.error().message());
    stored_seed = *s;
  }
  std::uint64_t seed = opts.seed;
  // The seed in the file wins over the option, because the ledger derives its devices from it. A
  // file of seed 7 opened with option 9 goes on with 7, and a notice says so below.
  if (stored_seed) seed = std::strtoull(stored_seed->c_str(), nullptr, 10);

  LedgerStore ledger(**db, *box, seed);
  RegistryStore registry(**db);
  Accounts accounts(**db, kTokenLifetime);
  Faults faults;
  CommitKeys commit_keys(**db, CommitKeys::kDefaultKeep, now_millis);

  // A database without a stored seed counts as new and is filled once; later starts skip this.
  if (!stored_seed) {
    auto t0 = std::chrono::steady_clock::now();
    if (auto r = seed_database(**db, ledger, registry, seed); !r) return die(r.error().message());
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    std::fprintf(stderr, "vqr-devserver: seeded %s with seed %llu in %lld ms\n",
                 opts.db_path.c_str(), static_cast<unsigned long long>(seed),
                 static_cast<long long>(ms));
  } else if (*stored_seed != std::to_string(opts.seed)) {
    std::fprintf(stderr,
                 "vqr-devserver: %s holds data of seed %s; keeping it (delete the file to "
                 "reseed)\n",
                 opts.db_path.c_str(), stored_seed->c_str());
  }
  // Runs on each start, not just after seeding, so the demo agent also exists in a kept data file.
  if (auto r = accounts.ensure_agent(opts.demo_user, opts.demo_password); !r) {
    return die(r.error().message());
  }

  ApiContext api_ctx{accounts, ledger, registry, faults, commit_keys};
  // The listener calls this for each server it creates, so a restart installs the routes again
  // over the same context. The context is held by reference and must outlive the listener, hence
  // the order of declaration.
  Listener api([&api_ctx](httplib::Server& s) {
    install_common_handlers(s);
    install_api_routes(s, api_ctx);
  });
  auto port = api.start(opts.port);
  // A port that cannot be bound ends the program here, before anything is printed on stdout.
  if (!port) return die(port.error().message());

  // The admin side receives the API listener itself, so it must be declared after `api` and is
  // destroyed before it.
  AdminContext admin_ctx{api, faults, accounts, ledger};
  Listener admin([&admin_ctx](httplib::Server& s) {
    install_common_handlers(s);
    install_admin_routes(s, admin_ctx);
  });
  std::optional<int> admin_port;
  if (opts.test_admin) {
    // Takes any free port, which the caller learns from the lines printed below.
    auto p = admin.start(0);
    if (!p) return die(p.error().message());
    admin_port = *p;
  }

  // The first line is for programs that start the server: one JSON object
  // with every address, so that a launcher reads one line and nothing else.
  std::printf("%s\n", listening_line(*port, admin_port).c_str());
  std::printf("listening on http://127.0.0.1:%d\n", *port);
  if (admin_port) std::printf("admin on http://127.0.0.1:%d\n", *admin_port);
  if (opts.demo_password_given) {
    std::printf("demo agent: %s (password as given with --demo-password)\n",
                opts.demo_user.c_str());
  } else {
    std::printf("demo agent: %s / %s\n", opts.demo_user.c_str(), opts.demo_password.c_str());
  }
  std::printf("data: %s\n", opts.db_path.c_str());
  // Stdout is fully buffered when it goes to a pipe; without the flush a launcher would wait for
  // its line while the server already runs.
  std::fflush(stdout);

  int sig = 0;
  // The main thread sleeps here while the listeners' threads serve.
  sigwait(&stop_signals, &sig);
  std::fprintf(stderr, "vqr-devserver: stopping on signal %d\n", sig);
  // The admin listener goes first, so that no admin request can start the API again after it has
  // been stopped.
  admin.stop();
  api.stop();
  return 0;
}
