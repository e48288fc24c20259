/*
 * Lets one process at a time hold a data folder, and lets a later start hand over to the holder.
 * claim_instance takes a file lock and, once it has it, opens a Unix socket beside it; a start
 * that finds the lock taken sends a line over that socket and retries until it is answered, gets
 * the lock or runs out of patience. The holder queues connections from the claim on but answers
 * them after serve() has put the socket on the GLib main loop. Destroying the guard removes the
 * socket and keeps the lock descriptor open.
 */
#include "single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <spdlog/logger.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "vqr/desktop/logging.hpp"
#include "vqr/desktop/private_files.hpp"

namespace vqr::shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAsk = "present\n";
constexpr std::string_view kPresented = "presented\n";
constexpr std::string_view kClosing = "closing\n";
// How long a later start waits for a first one that is starting (its main
// loop not yet running) or ending (its lock not yet released).
constexpr auto kPatience = std::chrono::seconds(10);
// Limit for one reply. The claim loop checks its 10 s deadline after each attempt, so an attempt
// begun at 9.9 s can still wait its 5 s, to about 14.9 s.
constexpr int kAnswerMillis = 5000;

std::string os_reason() { return std::strerror(errno); }

// False when the path does not fit with its terminating zero. On Linux sun_path has 108 bytes, so
// 107 characters is the longest path accepted; refusing avoids a truncated name that would point
// at another file.
bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// send may take part of the text, so the rest is sent again. MSG_NOSIGNAL turns a peer that has
// hung up into a false return instead of a SIGPIPE that would end the process. On a non-blocking
// socket a full buffer also returns false.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line of at most a few bytes, waiting up to `millis`.
std::string read_line(int fd, int millis) {
  std::string line;
  // One deadline covers the whole line, so a peer sending a byte now and then cannot stretch the
  // wait. On timeout, hang-up or error the partial line is returned, which fails the caller's
  // comparison.
  const auto deadline = Clock::now() + std::chrono::milliseconds(millis);
  while (line.size() < 32 && (line.empty() || line.back() != '\n')) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
  }
  return line;
}

// Reads the number the holder wrote into the lock file: "4121\n" gives "4121", an empty or
// unreadable file "unknown". It serves messages alone; the lock itself decides who holds the
// folder.
std::string holder_pid(int lock_fd) {
  char text[24] = {};
  const ssize_t n = ::pread(lock_fd, text, sizeof text - 1, 0);
  if (n <= 0) return "unknown";
  std::string pid(text, static_cast<std::size_t>(n));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid.empty() ? "unknown" : pid;
}

// NoAnswer also covers a "closing" reply, so the claim loop keeps trying until the departing
// process lets go of the lock.
enum class Answer { Presented, NoAnswer };

// Asks the instance listening at `socket_path` to bring its window forward.
Answer ask_first(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  if (!socket_address(socket_path, address)) return Answer::NoAnswer;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Answer::NoAnswer;
  Answer answer = Answer::NoAnswer;
  // Only a process of this account may take the start over.
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 &&
      peer.uid == ::geteuid() && write_all(fd, kAsk) &&
      read_line(fd, kAnswerMillis) == kPresented) {
    answer = Answer::Presented;
  }
  ::close(fd);
  return answer;
}

}  // namespace

// A later start's connection, read as its bytes come, never by waiting on
// the GTK thread: a peer that connects and sends nothing costs a descriptor
// for at most kClientMillis, not the window's time.
struct InstanceClient {
  struct InstanceGuard::Impl* owner = nullptr;
  int fd = -1;
  std::string line;
  guint watch = 0;
  guint timer = 0;
};

// GLib callbacks keep raw pointers to this object and to its clients, so both live on the heap and
// stay at one address when their unique_ptr is moved.
struct InstanceGuard::Impl {
  static constexpr std::size_t kMaxClients = 8;
  static constexpr guint kClientMillis = 1000;

  int lock_fd = -1;
  int listen_fd = -1;
  guint source = 0;
  std::filesystem::path socket_path;
  std::function<bool()> present;
  std::vector<std::unique_ptr<InstanceClient>> clients;

  ~Impl() {
    stop_listening();
    while (!clients.empty()) drop(clients.back().get());
    // The lock is kept until the process ends: worker threads may still
    // write the outbox after the window has gone.
  }

  void stop_listening() {
    // The watch goes before the descriptor is closed, so that the main loop never polls a closed
    // or reused number. Zero and -1 mark what is gone, which makes a second call harmless.
    if (source != 0) g_source_remove(source);
    source = 0;
    if (listen_fd >= 0) {
      ::close(listen_fd);
      ::unlink(socket_path.c_str());
    }
    listen_fd = -1;
  }

  // Called holding the lock: a socket left by an instance that crashed is
  // replaced. Without a socket the guard still holds; later starts then
  // end with the message that nobody answered.
  void listen_at(const std::filesystem::path& path) {
    sockaddr_un address{};
    if (!socket_address(path, address)) return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    ::unlink(path.c_str());
    // bind creates the socket file with the mode the mask leaves, here no access for group or
    // others. The mask belongs to the whole process, so it is put back at once.
    const mode_t old_mask = ::umask(077);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(old_mask);
    if (!bound || ::listen(fd, 8) != 0) {
      ::close(fd);
      return;
    }
    listen_fd = fd;
    socket_path = path;
  }

  static gboolean on_ready(gint, GIOCondition, gpointer data) {
    static_cast<Impl*>(data)->accept_all();
    return G_SOURCE_CONTINUE;
  }

  // Takes every waiting connection until accept4 fails, normally because none is left. With eight
  // clients open, a ninth is closed at once and its sender sees no answer.
  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      if (clients.size() >= kMaxClients) {
        ::close(fd);
        continue;
      }
      auto client = std::make_unique<InstanceClient>();
      client->owner = this;
      client->fd = fd;
      client->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                    &Impl::on_client, client.get());
      client->timer = g_timeout_add(kClientMillis, &Impl::on_client_late, client.get());
      clients.push_back(std::move(client));
    }
  }

  static gboolean on_client(gint, GIOCondition, gpointer data) {
    auto* client = static_cast<InstanceClient*>(data);
    client->owner->read_from(client);
    // read_from may have dropped the client, so it must not be touched here. Its watch is then
    // already destroyed, and returning CONTINUE does not bring it back.
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_client_late(gpointer data) {
    auto* client = static_cast<InstanceClient*>(data);
    // Cleared first because returning G_SOURCE_REMOVE ends this timer; drop would otherwise remove
    // the source that is running.
    client->timer = 0;
    client->owner->drop(client);
    return G_SOURCE_REMOVE;
  }

  // Gathers the request over as many wake-ups as it takes. A full line, 32 bytes without a
  // newline, end of stream or a real error ends the connection; only an exact request gets a
  // reply. Since a line of 32 bytes is dropped, the size passed to recv stays above zero.
  void read_from(InstanceClient* client) {
    char buffer[32];
    const ssize_t n = ::recv(client->fd, buffer, sizeof buffer - client->line.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n > 0) client->line.append(buffer, static_cast<std::size_t>(n));
    const bool whole = !client->line.empty() && client->line.back() == '\n';
    if (n > 0 && !whole && client->line.size() < sizeof buffer) return;
    if (client->line == kAsk) {
      const bool shown = present && present();
      write_all(client->fd, shown ? kPresented : kClosing);
      desktop::logger_for("vqr_desktop_lib")
          ->info("a second start asked for the window; {}",
                 shown ? "it was brought forward" : "there is none any more");
    }
    drop(client);
  }

  // Destroys the client, so callers must not use the pointer afterwards. Both sources are removed
  // first, since they hold that same pointer.
  void drop(InstanceClient* client) {
    if (client->watch != 0) g_source_remove(client->watch);
    if (client->timer != 0) g_source_remove(client->timer);
    ::close(client->fd);
    std::erase_if(clients, [client](const auto& each) { return each.get() == client; });
  }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceGuard::~InstanceGuard() = default;

// Starts answering on the main loop. Connections made since the claim have waited in the listen
// queue and are accepted now; a repeated call replaces the callback without adding a second watch.
void InstanceGuard::serve(std::function<bool()> present) {
  impl_->present = std::move(present);
  if (impl_->listen_fd >= 0 && impl_->source == 0) {
    impl_->source = g_unix_fd_add(impl_->listen_fd, G_IO_IN, &Impl::on_ready, impl_.get());
  }
}

// A result with a guard means the start goes on, even where no lock could be had; one without a
// guard means it ends with exit_status.
InstanceClaim claim_instance(const std::filesystem::path& data_dir) {
  InstanceClaim claim;
  auto impl = std::make_unique<InstanceGuard::Impl>();
  if (data_dir.empty()) {
    claim.message = "no per-user data folder: a second start is not kept away";
    claim.guard = std::make_unique<InstanceGuard>(std::move(impl));
    return claim;
  }
  // A folder, lock or socket another account made would let it answer for
  // this start or read what the workbench keeps there.
  auto refused = [&](const desktop::PrivatePathError& error) {
    // Moves the claim out, so each use must return at once. The guard is still null here, which is
    // what stops the caller.
    claim.exit_status = 1;
    claim.message = error.display() + "; this start ends without opening the outbox";
    return std::move(claim);
  };
  if (auto made = desktop::make_private_dir(data_dir); !made) return refused(made.error());
  const auto lock_path = data_dir / "instance.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    claim.message = "cannot open " + lock_path.string() + " (" + os_reason() +
                    "): a second start is not kept away";
    claim.guard = std::make_unique<InstanceGuard>(std::move(impl));
    return claim;
  }
  if (auto own = desktop::check_own_file(fd, lock_path, S_IFREG); !own) {
    ::close(fd);
    return refused(own.error());
  }
  // Impl's destructor leaves this descriptor open, so the paths below that give up close it
  // themselves.
  impl->lock_fd = fd;
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The number is only for the messages of later starts; a lock file
      // that can only be read still locks.
      const std::string pid = std::to_string(::getpid()) + "\n";
      // Emptied before writing: "98\n" over an older "4121\n" would otherwise leave "98\n1\n".
      [[maybe_unused]] const bool recorded =
          ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) > 0;
      impl->listen_at(data_dir / "instance.sock");
      claim.guard = std::make_unique<InstanceGuard>(std::move(impl));
      return claim;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      claim.message = "cannot lock " + lock_path.string() + " (" + os_reason() +
                      "): a second start is not kept away";
      claim.guard = std::make_unique<InstanceGuard>(std::move(impl));
      return claim;
    }
    const auto socket_path = data_dir / "instance.sock";
    // A missing socket is normal while the holder is between locking and binding, or has shut its
    // guard; the request then fails and the loop tries again.
    if (struct stat st{}; ::lstat(socket_path.c_str(), &st) == 0) {
      if (auto own = desktop::check_own_path(socket_path, S_IFSOCK); !own) {
        ::close(fd);
        return refused(own.error());
      }
    }
    if (ask_first(socket_path) == Answer::Presented) {
      claim.exit_status = 0;
      claim.message = "the workbench already runs for " + data_dir.string() + " (process " +
                      holder_pid(fd) + "); its window was brought forward";
      ::close(fd);
      return claim;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  claim.exit_status = 1;
  claim.message = "another process (" + holder_pid(fd) + ") holds " + data_dir.string() +
                  " and did not answer; this start ends without opening the outbox";
  ::close(fd);
  return claim;
}

}  // namespace vqr::shell
