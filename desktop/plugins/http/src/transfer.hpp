#pragma once

// One bridge request: its transfer runs on a thread of its own and hands the
// response head and then the body pieces to whoever waits for them. Waiting
// never blocks a caller: a waiting reply handle is parked and answered by the
// transfer thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scope.hpp"
#include "vqr/base/mutex.hpp"
#include "vqr/ipc/reply.hpp"

namespace vqr::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Transfer;

// The bridge's transfers: at most `max_running` run at once, each on a thread
// of its own, and the others wait in the order they were sent. Keeps them so
// that the bridge can stop them when it shuts down instead of leaving them to
// outlive the application.
class TransferRegistry : public std::enable_shared_from_this<TransferRegistry> {
 public:
  explicit TransferRegistry(std::size_t max_running = 8) : max_running_(max_running) {}
  // Runs the transfer now or once a running one has ended. A thread that
  // cannot be started fails the transfer with a text.
  void start(std::shared_ptr<Transfer> transfer);
  // Cancels every transfer and waits up to `limit` for their threads to end.
  void stop_all(std::chrono::milliseconds limit);
  // Drops the bodies nobody has read for longer than `limit`.
  void expire_unread(std::chrono::milliseconds limit);

 private:
  void launch(std::shared_ptr<Transfer> transfer);
  // The next waiting transfer, which takes over the ending one's place; null
  // (and the place given up) when none waits.
  std::shared_ptr<Transfer> next_or_release();

  const std::size_t max_running_;
  base::Mutex mu_;
  base::CondVar idle_;
  std::size_t running_ VQR_GUARDED_BY(mu_) = 0;
  std::deque<std::shared_ptr<Transfer>> waiting_ VQR_GUARDED_BY(mu_);
  std::vector<std::weak_ptr<Transfer>> live_ VQR_GUARDED_BY(mu_);
};

struct RequestSpec {
  std::string method = "GET";
  Admitted target;
  HeaderList headers;
  std::optional<std::string> body;
  long max_redirections = 20;
  long connect_timeout_ms = 0;  // 0: the bridge's default
  // A small body is handed out with the head, saving the page its reads.
  bool inline_body = false;
};

// What every transfer of one bridge shares. Transfers hold it, so it lives
// until the last of them has ended, even after the service is gone.
struct TransferEnv {
  const lazy::Curl* curl = nullptr;
  std::shared_ptr<const UrlScope> scope;
  std::string origin;
  std::string user_agent;
  std::string cookie_jar;
  std::shared_ptr<void> share_owner;
  CURLSH* share = nullptr;
  std::shared_ptr<TransferRegistry> registry;
  std::chrono::milliseconds unread_body_limit{60000};
  std::string proxy;  // empty: none
};

struct ResponseHead {
  long status = 0;
  std::string status_text;
  std::string url;
  HeaderList headers;
  // The whole body, when it comes with the head: then there is nothing to read.
  std::optional<std::string> body;
};

// {status, statusText, url, headers: [[name, value], …]}, plus body (base64)
// when the whole body came with the head.
nlohmann::json head_json(const ResponseHead& head);

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<const TransferEnv> env, RequestSpec spec);
  ~Transfer();

  // Starts the request; `head` is answered with what `finish` makes of the
  // response head, or with the failure text. `finish` runs on the transfer
  // thread, once, just before that answer.
  using HeadFinisher = std::function<nlohmann::json(ResponseHead)>;
  void send(ipc::ReplyHandle head, HeadFinisher finish);

  // Answers with the next piece plus the flag byte, as base64.
  // `at_end` runs once when the final piece (flag 1) is given out.
  void read(ipc::ReplyHandle reply, std::function<void()> at_end);

  void cancel();

  bool cancelled() const;
  // Drops the body when nobody has read it for `limit`: its buffer is freed
  // and a transfer still waiting for room stops, closing its connection.
  void expire_if_unread(std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit);

 private:
  friend class TransferRegistry;
  void run();
  void run_data();
  void fail(std::string text);
  void offer_head(ResponseHead head, std::optional<std::size_t> body_length);
  void publish_head(ResponseHead head);
  void finish_body();
  void serve_reader_locked(std::optional<ipc::ReplyHandle>& out, std::string& payload, bool& ended)
      VQR_REQUIRES(mu_);
  bool unread_too_long_locked(std::chrono::steady_clock::time_point now,
                              std::chrono::milliseconds limit) const VQR_REQUIRES(mu_);
  void expire_locked() VQR_REQUIRES(mu_);

  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_write(char* data, size_t size, size_t n, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  const std::shared_ptr<const TransferEnv> env_;
  RequestSpec spec_;

  mutable base::Mutex mu_;
  base::CondVar drained_;
  bool started_ VQR_GUARDED_BY(mu_) = false;
  bool cancelled_ VQR_GUARDED_BY(mu_) = false;
  bool head_done_ VQR_GUARDED_BY(mu_) = false;
  bool body_ended_ VQR_GUARDED_BY(mu_) = false;
  std::optional<std::string> error_ VQR_GUARDED_BY(mu_);
  std::deque<std::string> chunks_ VQR_GUARDED_BY(mu_);
  std::size_t buffered_ VQR_GUARDED_BY(mu_) = 0;
  std::optional<ipc::ReplyHandle> head_waiter_ VQR_GUARDED_BY(mu_);
  // A head kept back until its small body has arrived.
  std::optional<ResponseHead> held_head_ VQR_GUARDED_BY(mu_);
  HeadFinisher finish_head_ VQR_GUARDED_BY(mu_);
  std::optional<ipc::ReplyHandle> read_waiter_ VQR_GUARDED_BY(mu_);
  std::function<void()> at_end_ VQR_GUARDED_BY(mu_);
  // Since when the body has waited for its reader.
  std::chrono::steady_clock::time_point last_read_ VQR_GUARDED_BY(mu_);
  bool expired_ VQR_GUARDED_BY(mu_) = false;

  // Touched only by the transfer thread.
  ResponseHead current_;
  bool redirecting_ = false;
  // The hop's reply set a cookie: only then is the jar written again.
  bool cookies_set_ = false;
  std::string location_;
};

}  // namespace vqr::http
