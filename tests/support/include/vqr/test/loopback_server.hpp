#pragma once

// An HTTP or HTTPS server on 127.0.0.1 and an ephemeral port, serving on a
// thread of its own from construction to destruction.

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vqr::test {

class LoopbackServer {
 public:
  // Installs the handlers on the server before it listens: httplib's route
  // tables must not change while it serves. A handler that needs to change
  // its answer later reads state of its owner under a lock.
  using Routes = std::function<void(httplib::Server&)>;

  // Both throw std::runtime_error when the server cannot listen, instead of
  // handing out one that does not serve. Plain HTTP:
  explicit LoopbackServer(const Routes& routes);
  // HTTPS with the certificate (chain) and key in PEM files.
  LoopbackServer(const Routes& routes, const std::string& cert_file, const std::string& key_file);
  // Stops serving and waits for the thread; handlers still running finish
  // first, so whatever they wait for must be released before.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string origin() const;

 private:
  void start(const Routes& routes);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace vqr::test
