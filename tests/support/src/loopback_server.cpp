/*
 * Runs an httplib server on a background thread for as long as its object lives. Both constructors
 * choose the server type and hand over to start(), which returns only once the accept loop runs.
 * The destructor depends on that when it stops the server and joins the thread.
 */
#include "vqr/test/loopback_server.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace vqr::test {

LoopbackServer::LoopbackServer(const Routes& routes)
    : server_(std::make_unique<httplib::Server>()) {
  start(routes);
}

LoopbackServer::LoopbackServer(const Routes& routes, const std::string& cert_file,
                               const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      tls_(true) {
  if (!server_->is_valid()) {
    throw std::runtime_error("the test server cannot use " + cert_file + " and " + key_file);
  }
  start(routes);
}

void LoopbackServer::start(const Routes& routes) {
  routes(*server_);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test server cannot bind a loopback port");
  // Set once listen_after_bind() returns, so the wait below can tell a server that gave up from
  // one still starting.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([server = server_.get(), ended] {
    server->listen_after_bind();
    *ended = true;
  });
  // Requests sent before the accept loop runs would wait in the backlog, but
  // stop() before it runs would be lost and the join would hang.
  while (!server_->is_running()) {
    if (*ended) {
      // Destroying a joinable std::thread terminates the program, so it is joined before the
      // throw.
      thread_.join();
      throw std::runtime_error("the test server stopped before it served");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackServer::~LoopbackServer() {
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace vqr::test
