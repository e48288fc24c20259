// vqr-invoke: runs the host's commands without a window. Reads one request
// per line on standard input, answers each on standard output as soon as its
// reply exists (so replies may overtake each other) and exits once input has
// ended and every reply is written. It answers names the router does not take
// as the shell would. With the switch --log it also installs the host's
// logging.

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "request_line.hpp"
#include "vqr/base/mutex.hpp"
#include "vqr/desktop/logging.hpp"
#include "vqr/desktop/private_files.hpp"
#include "vqr/desktop/router.hpp"
#include "vqr/desktop/sync_state.hpp"
#include "vqr/desktop/task_pool.hpp"
#include "vqr/desktop/user_dirs.hpp"

namespace {

class LineWriter {
 public:
  void write(const std::string& line) {
    vqr::base::MutexLock lk(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  // Guards standard output, which has no field to annotate.
  vqr::base::Mutex mu_;
};

void serve(const std::string& line, vqr::desktop::CommandRouter& router,
           const std::shared_ptr<LineWriter>& out) {
  using vqr::ipc::Reply;
  vqr::invoke::Request request;
  std::string error;
  if (!vqr::invoke::parse_request(line, request, error)) {
    out->write(vqr::invoke::reply_line(request.id, Reply::failure(error)));
    return;
  }
  vqr::ipc::ReplyHandle handle(
      [out, id = request.id](Reply reply) { out->write(vqr::invoke::reply_line(id, reply)); });
  if (!router.route(request.command, std::move(request.args_json), handle)) {
    handle.reject("Command " + request.command + " not found");
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto dirs = vqr::desktop::UserDirs::from_environment();
  // With --log, the host's logging as the window installs it, its console
  // lines on standard error so that standard output carries only replies.
  if (argc > 1 && std::string_view(argv[1]) == "--log") {
    if (auto installed = vqr::desktop::install_logging(dirs->log_dir(), stderr); !installed) {
      std::cerr << "vqr-invoke runs without a log: " << installed.error().display() << std::endl;
    }
  }
  // The window's start-up makes the data directory the settings file lives
  // in; the harness stands in for it.
  if (!dirs->data_dir().empty()) {
    if (auto made = vqr::desktop::make_private_dir(dirs->data_dir()); !made) {
      std::cerr << made.error().display() << std::endl;
      return 1;
    }
  }
  auto state = std::make_shared<vqr::desktop::SyncState>();
  auto pool = std::make_shared<vqr::desktop::TaskPool>();
  auto out = std::make_shared<LineWriter>();
  {
    vqr::desktop::CommandRouter router(state, dirs, pool);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      serve(line, router, out);
    }
  }
  pool.reset();  // waits for every accepted call to be answered
  return 0;
}
