/*
 * Carries out a page's HTTP requests on threads of their own and hands back each answer as a head
 * followed by pieces of body. The registry gives a network request a slot or a place in the queue;
 * its thread then runs libcurl, whose callbacks parse the head and fill a chunk queue that the
 * page's reads empty. Both sides meet in the transfer's mutex-guarded state: replies are moved out
 * under the lock and answered after its release. A transfer can be sent once, and a sent one ends
 * through finish_body, fail or cancel. Data URLs use the same head and body steps without a
 * thread.
 */
#include "transfer.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "base64.hpp"
#include "data_url.hpp"
#include "vqr/desktop/logging.hpp"

namespace vqr::http {

namespace {

// Enough to keep a fast server busy without letting a slow page pile up a
// whole download in memory.
constexpr std::size_t kMaxBuffered = 1 << 20;
// Tested before a chunk is added, so a piece can exceed this by part of its last chunk.
constexpr std::size_t kMaxPiece = 256 << 10;
// A body up to this size comes with the head when the page asks for it: a
// request is then two host commands instead of four. Only a body whose length
// the head declares is waited for, so a stream is never held back.
constexpr std::size_t kMaxInlineBody = 64 << 10;

// Without limits of its own a request to a host that swallows the connect (a
// black-holed route) would wait libcurl's 300 s, and one to a server that
// stops sending would wait forever; the UI falls back to the outbox only once
// the request has failed. A request's own connect time-out replaces the
// default, and the stall window is never shorter than it.
constexpr long kDefaultConnectTimeoutMs = 10'000;
constexpr long kStallWindowSeconds = 10;
constexpr long kStallBytesPerSecond = 16;

std::shared_ptr<spdlog::logger> bridge_log() { return desktop::logger_for("vqr_desktop::http"); }

struct EasyDeleter {
  const lazy::Curl* curl;
  void operator()(CURL* c) const { curl->easy_cleanup(c); }
};
struct ListDeleter {
  const lazy::Curl* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// `name` must be given in lower case, since only the header's side is folded; the same goes for
// the names passed to drop_headers.
bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return lower(h.first) == name; });
}

void drop_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    const std::string n = lower(h.first);
    return std::find(names.begin(), names.end(), n) != names.end();
  });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return std::string(s);
}

// The body length the head declares, when it declares one.
std::optional<std::size_t> declared_length(const HeaderList& headers) {
  // Repeated headers must agree: "5" and "5" give 5, while "5" and "6" count as no declared
  // length. The limit of 12 digits keeps stoull from overflowing and throwing inside a libcurl
  // callback.
  std::optional<std::size_t> length;
  for (const auto& [name, value] : headers) {
    if (lower(name) != "content-length") continue;
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
        value.size() > 12)
      return std::nullopt;
    const std::size_t n = std::stoull(value);
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  return length;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

nlohmann::json head_json(const ResponseHead& head) {
  nlohmann::json headers = nlohmann::json::array();
  // An array of pairs keeps the order and repeated names, which an object keyed by name would
  // lose.
  for (const auto& [n, v] : head.headers) headers.push_back({n, v});
  nlohmann::json out = {{"status", head.status},
                        {"statusText", head.status_text},
                        {"url", head.url},
                        {"headers", std::move(headers)}};
  if (head.body) out["body"] = base64_encode(*head.body);
  return out;
}

// The slot is counted under the same lock that tests for a free one, so two callers cannot both
// take the last. live_ holds weak references and keeps no transfer alive; waiting_ owns its
// entries until their turn comes.
void TransferRegistry::start(std::shared_ptr<Transfer> transfer) {
  {
    base::MutexLock lock(mu_);
    std::erase_if(live_, [](const auto& weak) { return weak.expired(); });
    live_.push_back(transfer);
    if (running_ >= max_running_) {
      waiting_.push_back(std::move(transfer));
      return;
    }
    ++running_;
  }
  launch(std::move(transfer));
}

void TransferRegistry::launch(std::shared_ptr<Transfer> transfer) {
  while (transfer) {
    try {
      // The thread owns both the registry and the transfer, so neither can go away under it. When
      // run returns, the slot passes to the next waiting transfer, which gets a thread of its own.
      std::thread([self = shared_from_this(), transfer] {
        transfer->run();
        if (auto next = self->next_or_release()) self->launch(std::move(next));
      }).detach();
      return;
    } catch (const std::system_error& e) {
      // Out of threads: this request fails, the application goes on.
      bridge_log()->error("cannot start a request thread: {}", e.what());
      transfer->fail(std::string("cannot start the request: ") + e.what());
    }
    // The failed request still holds its slot, so the slot is passed on or given back here;
    // otherwise the queue could stall.
    transfer = next_or_release();
  }
}

// The caller must hold a slot. With 8 running and one waiting, the waiting transfer takes over the
// slot and running_ stays 8; with none waiting it drops to 7. stop_all is woken when it reaches 0.
std::shared_ptr<Transfer> TransferRegistry::next_or_release() {
  base::MutexLock lock(mu_);
  while (!waiting_.empty()) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    // A request cancelled while it waited has had its answer.
    if (!next->cancelled()) return next;
  }
  if (--running_ == 0) idle_.notify_all();
  return nullptr;
}

// Strong references are copied out first, so the transfers are examined, and perhaps destroyed,
// without holding the registry's mutex.
void TransferRegistry::expire_unread(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Transfer>> live;
  {
    base::MutexLock lock(mu_);
    for (const auto& weak : live_) {
      if (auto t = weak.lock()) live.push_back(std::move(t));
    }
  }
  const auto now = std::chrono::steady_clock::now();
  for (const auto& t : live) t->expire_if_unread(now, limit);
}

void TransferRegistry::stop_all(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Transfer>> running;
  {
    base::MutexLock lock(mu_);
    for (const auto& weak : live_) {
      if (auto t = weak.lock()) running.push_back(std::move(t));
    }
    live_.clear();
  }
  // Cancelling comes before the wait: it makes running threads stop at their next callback, and a
  // thread that ends meanwhile skips the cancelled transfers in the queue. It is done unlocked
  // because cancel answers pending replies.
  for (const auto& t : running) t->cancel();
  running.clear();
  base::MutexLock lock(mu_);
  waiting_.clear();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The loop copes with spurious wake-ups. At the deadline it gives up, even if threads are still
  // running.
  while (running_ != 0) {
    if (idle_.wait_until(mu_, deadline) == std::cv_status::timeout) break;
  }
}

Transfer::Transfer(std::shared_ptr<const TransferEnv> env, RequestSpec spec)
    : env_(std::move(env)), spec_(std::move(spec)) {}

Transfer::~Transfer() = default;

// Only the first call on a transfer that is not cancelled gets through; others are rejected at
// once. `finish` turns the head into the JSON answer and is dropped unused if the request fails or
// is cancelled first.
void Transfer::send(ipc::ReplyHandle head, HeadFinisher finish) {
  {
    base::MutexLock lock(mu_);
    if (started_ || cancelled_) {
      // Chosen under the lock: a cancel on another thread may be setting
      // the flag right now.
      const char* text = cancelled_ ? "request cancelled" : "request already sent";
      lock.unlock();
      head.reject(text);
      return;
    }
    started_ = true;
    head_waiter_.emplace(std::move(head));
    finish_head_ = std::move(finish);
  }
  if (spec_.target.data) {
    run_data();
    return;
  }
  if (auto* registry = env_->registry.get()) {
    // Bodies left unread are looked for whenever the page starts another
    // request: a page that leaks them keeps doing so.
    registry->expire_unread(env_->unread_body_limit);
    registry->start(shared_from_this());
  } else {
    fail("cannot start the request: the bridge has stopped");
  }
}

// Runs on the caller's thread and takes no slot. The body is queued before the head is offered, so
// it is there both for finish_body, which may join it to a held head, and for a read that follows
// a published one.
void Transfer::run_data() {
  auto decoded = decode_data_url(*env_->curl, spec_.target.text);
  if (!decoded) {
    bridge_log()->warn("data url refused: {}", decoded.error());
    fail(decoded.error());
    return;
  }
  // Taken now because the body is moved into the queue below.
  const std::size_t length = decoded->body.size();
  {
    base::MutexLock lock(mu_);
    buffered_ = length;
    if (!decoded->body.empty()) chunks_.push_back(std::move(decoded->body));
  }
  offer_head({200, "OK", spec_.target.text, {{"content-type", decoded->mime}}, {}}, length);
  finish_body();
}

// Performs one request per redirect hop, each with a fresh handle. Method, body and headers are
// local copies because a redirect may change them, while the URL handle is the transfer's own and
// is updated in place, so on_header reports the address of the current hop.
void Transfer::run() {
  const lazy::Curl& curl = *env_->curl;
  CURLU* url = spec_.target.url.get();
  std::string method = spec_.method;
  std::optional<std::string> body = spec_.body;
  HeaderList headers = spec_.headers;
  long hops = 0;

  for (;;) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init(), EasyDeleter{&curl});
    if (!easy) {
      fail("cannot start an HTTP request");
      return;
    }
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    curl.easy_setopt(c, CURLOPT_CURLU, url);
    curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by the loop below, so that every target is tested against the scope
    // before anything is sent to it.
    curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which does not work in a program with
    // several threads.
    curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    const long connect_ms =
        spec_.connect_timeout_ms > 0 ? spec_.connect_timeout_ms : kDefaultConnectTimeoutMs;
    curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    // The option takes whole seconds, so the connect time is rounded up: 30500 ms gives 31 s,
    // while 2000 ms gives 2 and the window stays at 10.
    curl.easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     std::max(kStallWindowSeconds, (connect_ms + 999) / 1000));
    // Only the proxy the settings name: the environment's *_proxy variables
    // are never read.
    curl.easy_setopt(c, CURLOPT_PROXY, env_->proxy.c_str());
    curl.easy_setopt(c, CURLOPT_SHARE, env_->share);
    curl.easy_setopt(c, CURLOPT_COOKIEFILE, "");
    curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl.easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl.easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl.easy_setopt(c, CURLOPT_XFERINFODATA, this);
    // Progress calls are off by default; without them a cancel would go unnoticed while no data
    // arrives.
    curl.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    if (method == "HEAD") {
      curl.easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !body) {
      curl.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      // POSTFIELDS already makes the request a POST, so other methods only replace the name. A GET
      // with a body comes this way too. The explicit size lets the body hold NUL bytes, and since
      // libcurl does not copy the data, `body` must stay unchanged until the transfer is done.
      if (method != "POST") curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body ? body->size() : 0));
      curl.easy_setopt(c, CURLOPT_POSTFIELDS, body ? body->data() : "");
    }

    std::unique_ptr<curl_slist, ListDeleter> list(nullptr, ListDeleter{&curl});
    auto append = [&](const std::string& line) {
      list.reset(curl.slist_append(list.release(), line.c_str()));
    };
    // libcurl reads "Name:" with nothing after it as an order to remove the header; "Name;" is its
    // form for sending one with an empty value.
    for (const auto& [name, value] : headers)
      append(value.empty() ? name + ";" : name + ": " + value);
    if (!has_header(headers, "user-agent")) append("User-Agent: " + env_->user_agent);
    append("Origin: " + env_->origin);  // a page may not set its own
    // Stops libcurl from adding its own Expect header, with which it would hold back a larger body
    // until the server answers 100.
    append("Expect:");
    curl.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    // The callbacks fill these during easy_perform on this same thread, so they need no lock. A
    // location left over from the previous hop would make a redirect status without one look like
    // a redirect to follow.
    current_ = {};
    redirecting_ = false;
    cookies_set_ = false;
    location_.clear();
    const CURLcode rc = curl.easy_perform(c);
    // The handle writes the whole jar as it is cleaned up; a request that
    // changed no cookie leaves the file as it is.
    if (cookies_set_) curl.easy_setopt(c, CURLOPT_COOKIEJAR, env_->cookie_jar.c_str());
    easy.reset();

    {
      // Tested before `rc`, because a cancel makes the callbacks abort and would otherwise be
      // logged as a failed request.
      base::MutexLock lock(mu_);
      if (cancelled_) break;
    }
    if (rc != CURLE_OK) {
      const std::string reason = errbuf[0] ? errbuf : curl.easy_strerror(rc);
      const std::string shown = url_text(curl, url);
      bridge_log()->warn("{} {} failed: {}", method, loggable_url(curl, shown), reason);
      fail("error sending request for url (" + shown + "): " + reason);
      return;
    }
    if (!redirecting_) {
      finish_body();
      return;
    }

    // With a limit of 2 the first two redirects are followed and the third fails. A limit of 0
    // does not get here, since on_header then passes the redirect response to the page.
    if (++hops > spec_.max_redirections) {
      bridge_log()->warn("{} {} failed: more than {} redirects", method,
                         loggable_url(curl, url_text(curl, url)), spec_.max_redirections);
      fail("too many redirects (more than " + std::to_string(spec_.max_redirections) + ")");
      return;
    }
    // Must be read before url_set overwrites the URL.
    const Origin before = origin_of(curl, url);
    // Setting a URL on a handle that already has one resolves a relative location against it: "/b"
    // keeps the scheme and host of the current hop.
    if (curl.url_set(url, CURLUPART_URL, location_.c_str(), 0) != CURLUE_OK) {
      bridge_log()->warn("redirect refused: invalid location {}", loggable_url(curl, location_));
      fail("invalid redirect location: " + location_);
      return;
    }
    if (!env_->scope->allows(url)) {
      bridge_log()->warn("redirect refused: {} is outside the allow-list",
                         loggable_url(curl, url_text(curl, url)));
      fail(ScopeError{ScopeError::Kind::NotAllowed, url_text(curl, url)}.display());
      return;
    }
    const long status = current_.status;
    // A POST answered with 302 goes on as a GET without its body or the headers describing it,
    // while a PUT answered with 302 stays a PUT. 307 and 308 change nothing.
    if ((status == 303 && method != "HEAD") ||
        ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
      drop_headers(headers, {"content-type", "content-length", "content-encoding"});
    }
    // Credentials meant for one origin must not reach another. A change of scheme or port counts
    // as well as one of host, and the dropped headers do not return if a later hop leads back.
    if (!(origin_of(curl, url) == before)) drop_headers(headers, {"authorization", "cookie"});
  }
  // Whoever set the flag has already dealt with the waiting replies, so this only records the
  // error.
  fail("request cancelled");
}

// libcurl calls this once for each header line, line end included, and aborts the transfer if the
// result differs from the line's length.
size_t Transfer::on_header(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<Transfer*>(p);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // One request can bring several heads, such as a 100 before the final one; starting anew keeps
    // their headers apart.
    self->current_ = {};
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // "HTTP/1.1 404 Not Found" gives status 404 and text "Not Found"; "HTTP/2 200" has no second
      // space, so its text stays empty.
      const std::string rest = trim(line.substr(sp + 1));
      self->current_.status = std::strtol(rest.c_str(), nullptr, 10);
      const auto sp2 = rest.find(' ');
      if (sp2 != std::string::npos) self->current_.status_text = rest.substr(sp2 + 1);
    }
    return line.size();
  }
  // The blank line ends the head. An interim 1xx head is passed over, a redirect to follow is only
  // marked for run, and anything else is offered to the page.
  if (trim(line).empty()) {
    const long status = self->current_.status;
    if (status >= 100 && status < 200) return line.size();
    if (is_redirect(status) && !self->location_.empty() && self->spec_.max_redirections > 0) {
      self->redirecting_ = true;
      return line.size();
    }
    ResponseHead head = self->current_;
    head.url = url_text(*self->env_->curl, self->spec_.target.url.get());
    // An answer to HEAD may declare a length though no body follows; 0 lets its head be held and
    // answered whole.
    const auto length = self->spec_.method == "HEAD" ? std::optional<std::size_t>(0)
                                                     : declared_length(head.headers);
    self->offer_head(std::move(head), length);
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = trim(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    const std::string key = lower(name);
    if (key == "location") self->location_ = value;
    // The cookie store takes these; a page never sees them, as in a browser.
    if (key == "set-cookie" || key == "set-cookie2") {
      self->cookies_set_ = true;
      return line.size();
    }
    self->current_.headers.emplace_back(std::move(name), std::move(value));
  }
  return line.size();
}

// Runs on the request's thread and holds it while too much is buffered, which in turn slows the
// server. Any result other than `total` makes libcurl abort, and that is how a cancel gets out of
// here.
size_t Transfer::on_write(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<Transfer*>(p);
  const size_t total = size * n;
  // The body of a redirect that will be followed is read off and thrown away.
  if (self->redirecting_) return total;
  std::optional<ipc::ReplyHandle> reader;
  std::optional<ResponseHead> overflow;
  std::string payload;
  bool ended = false;
  {
    base::MutexLock lock(self->mu_);
    const auto limit = self->env_->unread_body_limit;
    // No progress calls come while this waits, so cancel and expiry have to signal drained_. The
    // wait ends at the unread limit; if nobody has read by then, expire_locked sets cancelled_ and
    // the loop stops.
    while (!self->cancelled_ && self->buffered_ >= kMaxBuffered) {
      self->drained_.wait_until(self->mu_, self->last_read_ + limit);
      if (self->unread_too_long_locked(std::chrono::steady_clock::now(), limit))
        self->expire_locked();
    }
    if (self->cancelled_) return 0;
    self->chunks_.emplace_back(data, total);
    self->buffered_ += total;
    // More than the head declared: the body is streamed after all.
    if (self->held_head_ && self->buffered_ > kMaxInlineBody) {
      overflow = std::move(self->held_head_);
      self->held_head_.reset();
    }
    // A chunk has just been queued, so a waiting reader gets data here and `ended` stays false.
    self->serve_reader_locked(reader, payload, ended);
  }
  if (overflow) self->publish_head(std::move(*overflow));
  if (reader) reader->resolve(base64_encode(payload));
  return total;
}

// A non-zero result aborts the transfer. libcurl also calls this while the connection is idle, so
// a cancel takes effect without traffic.
int Transfer::on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* self = static_cast<Transfer*>(p);
  base::MutexLock lock(self->mu_);
  return self->cancelled_ ? 1 : 0;
}

// Called with mu_ held. Fills `payload` and moves the waiting reply to `out` for the caller to
// answer once unlocked; `out` stays empty when no read is pending or there is nothing to tell yet.
void Transfer::serve_reader_locked(std::optional<ipc::ReplyHandle>& out, std::string& payload,
                                   bool& ended) {
  if (!read_waiter_) return;
  if (!chunks_.empty()) {
    // Whole chunks are taken: three of 100 KiB all go into one piece of 300 KiB, because the size
    // is still 200 KiB before the third. The end is told in a later piece that holds just the flag
    // byte.
    while (!chunks_.empty() && payload.size() < kMaxPiece) {
      payload += chunks_.front();
      buffered_ -= chunks_.front().size();
      chunks_.pop_front();
    }
    payload.push_back('\0');
    drained_.notify_all();
  } else if (body_ended_) {
    payload.push_back('\1');
    ended = true;
  } else {
    return;
  }
  out = std::move(read_waiter_);
  // Moving from an optional leaves it engaged; without the reset the next read would be refused as
  // already pending.
  read_waiter_.reset();
  last_read_ = std::chrono::steady_clock::now();
}

bool Transfer::unread_too_long_locked(std::chrono::steady_clock::time_point now,
                                      std::chrono::milliseconds limit) const {
  // Not yet answered, being read, dropped or all given out: nothing waits.
  if (!head_done_ || read_waiter_ || cancelled_) return false;
  // A finished body with nothing left holds no resources. One still arriving counts even when no
  // chunk is buffered, because its connection is open.
  if ((body_ended_ || error_) && chunks_.empty()) return false;
  return now - last_read_ >= limit;
}

// Called with mu_ held, after unread_too_long_locked has said yes: the head is out and no read is
// pending, so there is no reply to answer. expired_ only selects the text a later read gets.
void Transfer::expire_locked() {
  expired_ = true;
  cancelled_ = true;
  chunks_.clear();
  buffered_ = 0;
  drained_.notify_all();
}

bool Transfer::cancelled() const {
  base::MutexLock lock(mu_);
  return cancelled_;
}

void Transfer::expire_if_unread(std::chrono::steady_clock::time_point now,
                                std::chrono::milliseconds limit) {
  base::MutexLock lock(mu_);
  if (unread_too_long_locked(now, limit)) expire_locked();
}

// Answers at once if data, the end or an error is there, otherwise keeps the reply until on_write,
// finish_body, fail or cancel answers it. One read may be pending at a time.
void Transfer::read(ipc::ReplyHandle reply, std::function<void()> at_end) {
  std::function<void()> done;
  std::optional<ipc::ReplyHandle> reader;
  std::string payload;
  bool ended = false;
  {
    base::MutexLock lock(mu_);
    if (read_waiter_) {
      lock.unlock();
      reply.reject("a read of this body is already pending");
      return;
    }
    // After an error the chunks already received are still given out, and the error follows once
    // they are gone. A cancel refuses the read at once.
    if (cancelled_ || (error_ && chunks_.empty())) {
      const std::string text = expired_
                                   ? "body dropped: it was not read for " +
                                         std::to_string(env_->unread_body_limit.count()) + " ms"
                               : cancelled_ ? "body cancelled"
                                            : *error_;
      lock.unlock();
      reply.reject(text);
      return;
    }
    at_end_ = std::move(at_end);
    read_waiter_.emplace(std::move(reply));
    serve_reader_locked(reader, payload, ended);
    if (ended) done = std::move(at_end_);
  }
  if (!reader) return;
  reader->resolve(base64_encode(payload));
  // Runs unlocked and after the answer: the service's callback closes the body handle, which can
  // lead to cancel on this transfer, and that takes mu_ again.
  if (done) done();
}

// Works before, during and after the transfer; a second call does nothing. The request's thread is
// not waited for, it stops at its next callback.
void Transfer::cancel() {
  std::optional<ipc::ReplyHandle> head, reader;
  {
    base::MutexLock lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    drained_.notify_all();
    if (!head_done_ && head_waiter_) head = std::move(head_waiter_);
    head_waiter_.reset();
    held_head_.reset();
    finish_head_ = nullptr;
    if (read_waiter_) reader = std::move(read_waiter_);
    read_waiter_.reset();
    // Makes a head that arrives from now on be dropped by offer_head and publish_head.
    head_done_ = true;
  }
  if (head) head->reject("request cancelled");
  if (reader) reader->reject("body cancelled");
}

void Transfer::fail(std::string text) {
  // A head kept back for its body is given out as it came: the failure then
  // reaches the page where it would have without the wait, in the body.
  std::optional<ResponseHead> held;
  {
    base::MutexLock lock(mu_);
    held = std::move(held_head_);
    held_head_.reset();
  }
  if (held) publish_head(std::move(*held));
  std::optional<ipc::ReplyHandle> head, reader;
  {
    base::MutexLock lock(mu_);
    error_ = text;
    // Before the head is out, the failure rejects the request itself. Afterwards it goes to a
    // pending read, or stays in error_ for the next one.
    if (!head_done_) {
      head_done_ = true;
      if (head_waiter_) head = std::move(head_waiter_);
      head_waiter_.reset();
      finish_head_ = nullptr;
    } else if (read_waiter_ && chunks_.empty()) {
      reader = std::move(read_waiter_);
      read_waiter_.reset();
    }
  }
  if (head) head->reject(text);
  if (reader) reader->reject(text);
}

// With inline_body set, a declared 40000 bytes is within the 65536 allowed and the head is held;
// 70000, or no declared length, publishes it at once. A held head leaves through finish_body,
// through on_write when the body outgrows the limit, or through fail.
void Transfer::offer_head(ResponseHead head, std::optional<std::size_t> body_length) {
  if (spec_.inline_body && body_length && *body_length <= kMaxInlineBody) {
    base::MutexLock lock(mu_);
    if (!head_done_) held_head_.emplace(std::move(head));
    return;
  }
  publish_head(std::move(head));
}

// Answers the head at most once, as head_done_ turns later calls away. Must be called without mu_
// held, and `finish` runs unlocked too because it enters the body handle in the resource table.
void Transfer::publish_head(ResponseHead head) {
  std::optional<ipc::ReplyHandle> waiter;
  HeadFinisher finish;
  {
    base::MutexLock lock(mu_);
    if (head_done_) return;
    head_done_ = true;
    // The unread limit counts from here until the first piece is given out.
    last_read_ = std::chrono::steady_clock::now();
    if (head_waiter_) waiter = std::move(head_waiter_);
    head_waiter_.reset();
    finish = std::move(finish_head_);
  }
  if (!waiter) return;
  waiter->resolve(finish ? finish(std::move(head)) : head_json(head));
}

// Called when the whole body has been queued. A head still held goes out with all chunks joined,
// which leaves nothing to read; otherwise a pending read is told of the end, or body_ended_ lets a
// later one find it.
void Transfer::finish_body() {
  std::optional<ipc::ReplyHandle> reader;
  std::string payload;
  bool ended = false;
  std::function<void()> at_end;
  std::optional<ResponseHead> held;
  std::optional<ipc::ReplyHandle> head_waiter;
  HeadFinisher finish;
  {
    base::MutexLock lock(mu_);
    body_ended_ = true;
    if (held_head_ && !head_done_) {
      held = std::move(held_head_);
      held_head_.reset();
      head_done_ = true;
      if (head_waiter_) head_waiter = std::move(head_waiter_);
      head_waiter_.reset();
      finish = std::move(finish_head_);
      std::string body;
      body.reserve(buffered_);
      for (const auto& chunk : chunks_) body += chunk;
      chunks_.clear();
      buffered_ = 0;
      held->body = std::move(body);
    } else {
      serve_reader_locked(reader, payload, ended);
      if (ended) at_end = std::move(at_end_);
    }
  }
  if (held) {
    if (head_waiter) head_waiter->resolve(finish ? finish(std::move(*held)) : head_json(*held));
    return;
  }
  if (!reader) return;
  reader->resolve(base64_encode(payload));
  if (at_end) at_end();
}

}  // namespace vqr::http
