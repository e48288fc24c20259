#include "http/listener.hpp"

namespace vqr::devserver {

namespace {
constexpr const char* kHost = "127.0.0.1";
}

Result<int> Listener::start(int port) {
  base::MutexLock lock(mu_);
  if (server_) return port_;
  auto server = std::make_unique<httplib::Server>();
  // SO_REUSEADDR, and not the library's SO_REUSEPORT: a fixed port must bind
  // again while connections of an earlier server linger in TIME_WAIT, yet a
  // second server on the same port must still be refused rather than share it.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  setup_(*server);
  int bound = port;
  if (port == 0) {
    bound = server->bind_to_any_port(kHost);
    if (bound < 0) return fail(ApiError::unavailable("无法在 127.0.0.1 上绑定空闲端口"));
  } else if (!server->bind_to_port(kHost, port)) {
    return fail(ApiError::unavailable("端口 " + std::to_string(port) +
                                      " 已被占用或无法绑定（可用 --port 0 选择空闲端口）"));
  }
  httplib::Server* raw = server.get();
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  server_ = std::move(server);
  port_ = bound;
  return bound;
}

Done Listener::restart() {
  int port;
  {
    base::MutexLock lock(mu_);
    if (server_) return Unit{};
    port = port_;
  }
  auto r = start(port);
  if (!r) return fail(r.error());
  return Unit{};
}

void Listener::stop() {
  base::MutexLock lock(mu_);
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

bool Listener::running() {
  base::MutexLock lock(mu_);
  return server_ != nullptr;
}

int Listener::port() {
  base::MutexLock lock(mu_);
  return port_;
}

}  // namespace vqr::devserver
