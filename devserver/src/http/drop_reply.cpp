/*
 * Cuts the connection of a request that is being handled. connection_fd walks the process's open
 * descriptors and compares the ends of each connected IPv4 socket with the addresses in the
 * request; drop_reply then shuts down the match. The descriptor is not closed here, as the library
 * still owns it.
 */
#include "http/drop_reply.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

namespace vqr::devserver {

namespace {

bool same_endpoint(const sockaddr_in& a, const std::string& addr, int port) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) == nullptr) return false;
  return ntohs(a.sin_port) == port && addr == text;
}

// The library keeps the accepted socket to itself, so it is found among the
// process's descriptors by its two ends, which name one connection.
int connection_fd(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that opendir itself opened for
    // this walk.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t len = sizeof local;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    // getsockname has overwritten len, so it is set again.
    len = sizeof peer;
    // A listening socket has no peer and drops out here.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (same_endpoint(local, req.local_addr, req.local_port) &&
        same_endpoint(peer, req.remote_addr, req.remote_port)) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

bool drop_reply(const httplib::Request& req) {
  int fd = connection_fd(req);
  return fd >= 0 && shutdown(fd, SHUT_RDWR) == 0;
}

}  // namespace vqr::devserver
