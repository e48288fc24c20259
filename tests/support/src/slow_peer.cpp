/*
 * Gives client time-out tests a peer that listens but answers slowly or not at all. SlowPeer runs
 * one accepting thread, which starts another for each connection to send `head` and then drip
 * `trickle`. They all watch `stop`, which the destructor sets before it joins the accepting
 * thread; that one joins the others before it ends.
 */
#include "vqr/test/slow_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vqr::test {

LoopbackListener::LoopbackListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed port in `addr` lets the kernel pick a free one, which getsockname then writes back.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Read before close(), which may overwrite errno.
    const std::string why = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot listen on a loopback port: " + why);
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

struct SlowPeer::Impl {
  LoopbackListener listener{16};
  std::string head, trickle;
  std::atomic<bool> stop{false};
  std::thread thread;

  void serve() {
    std::vector<std::thread> clients;
    while (!stop) {
      pollfd p{listener.fd(), POLLIN, 0};
      // The 50 ms limit lets the loop notice `stop` even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listener.fd(), nullptr, nullptr);
      if (fd < 0) continue;
      clients.emplace_back([this, fd] { answer(fd); });
    }
    for (auto& t : clients) t.join();
  }

  void answer(int fd) {
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (std::size_t i = 0; !stop; ++i) {
      // A second in small steps, so that destruction does not wait for it.
      for (int t = 0; t < 20 && !stop; ++t)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // With a `trickle` of "ab", the bytes go out after about one and two seconds; from then on
      // nothing is sent, but the loop keeps the connection open.
      if (i < trickle.size() && ::send(fd, &trickle[i], 1, MSG_NOSIGNAL) != 1) break;
    }
    ::close(fd);
  }
};

SlowPeer::SlowPeer(std::string head, std::string trickle) : impl_(std::make_unique<Impl>()) {
  // Both strings are set before the thread starts and not changed afterwards, so the threads read
  // them without a lock.
  impl_->head = std::move(head);
  impl_->trickle = std::move(trickle);
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

SlowPeer::~SlowPeer() {
  impl_->stop = true;
  impl_->thread.join();
}

int SlowPeer::port() const { return impl_->listener.port(); }

std::string SlowPeer::origin(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port());
}

}  // namespace vqr::test
