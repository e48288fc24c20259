#pragma once

// One HTTP server on 127.0.0.1 with its accept thread. It can be stopped and
// started again on the same port, which is how tests make the API refuse
// connections for a while.

#include <httplib.h>

#include <functional>
#include <memory>
#include <thread>

#include "common/api_error.hpp"
#include "vqr/base/mutex.hpp"

namespace vqr::devserver {

class Listener {
 public:
  using Setup = std::function<void(httplib::Server&)>;

  explicit Listener(Setup setup) : setup_(std::move(setup)) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { stop(); }

  // Binds (port 0: any free port) and serves on a thread; gives the port.
  Result<int> start(int port);
  // Starts again on the port of the first start; nothing when running.
  Done restart();
  void stop();

  bool running();
  int port();

 private:
  Setup setup_;
  base::Mutex mu_;
  std::unique_ptr<httplib::Server> server_ VQR_GUARDED_BY(mu_);
  std::thread thread_ VQR_GUARDED_BY(mu_);
  int port_ VQR_GUARDED_BY(mu_) = 0;
};

}  // namespace vqr::devserver
