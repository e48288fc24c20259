#pragma once

// One running instance per data folder. The first start holds an flock on
// "instance.lock" in the per-user data folder (where the outbox and the
// settings live) for as long as it runs, and listens on "instance.sock" beside
// it. A later start asks the first, through that socket, to bring its window
// forward and ends; it never opens the outbox. The lock, not the socket, is
// what keeps a second process away: it holds with or without a session bus.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vqr::shell {

class InstanceGuard {
 public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Answers later starts from the GTK main loop: `present` brings the window
  // forward and says whether there still is one.
  void serve(std::function<bool()> present);

  struct Impl;
  explicit InstanceGuard(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct InstanceClaim {
  std::unique_ptr<InstanceGuard> guard;  // set when this process may run
  int exit_status = 0;  // otherwise: 0 when the first took over, 1 when it did not answer
  std::string message;  // for standard error; may be set beside a guard as a warning
};

// Claims `data_dir` for this process, waiting a little for an instance that
// is just starting or ending. A folder where no lock file can be made (read
// only, unknown) is run without the guard, with a warning.
InstanceClaim claim_instance(const std::filesystem::path& data_dir);

}  // namespace vqr::shell
