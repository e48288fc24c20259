#pragma once

// Loopback peers that never answer as a server should, for the time-outs of
// clients. Each throws std::runtime_error from its constructor when it cannot
// listen.

#include <memory>
#include <string>

namespace vqr::test {

// A TCP socket listening on 127.0.0.1 and an ephemeral port that accepts
// nothing by itself; closed on destruction. With a backlog of 0 and a few
// connections made to it, further connects are never completed, as on a
// black-holed route.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Answers every connection with `head` at once, then one byte of `trickle` a
// second; with both empty it accepts and stays silent. Connections stay open
// until the peer is destroyed.
class SlowPeer {
 public:
  SlowPeer(std::string head, std::string trickle);
  ~SlowPeer();
  SlowPeer(const SlowPeer&) = delete;
  SlowPeer& operator=(const SlowPeer&) = delete;

  int port() const;
  // "SCHEME://127.0.0.1:PORT".
  std::string origin(const std::string& scheme = "http") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vqr::test
