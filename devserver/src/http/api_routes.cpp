/*
 * Answers the workbench's HTTP calls by checking each request's path, query or body and handing
 * the work to the stores in ApiContext. Guarded routes pass the outage check, then the session
 * check, then their handler. Most handlers return a Result that becomes the envelope in one place;
 * field patches and commits write their own reply, so that a test fault can cut it off once the
 * work is done. Keyed commits also go through the kept replies, under a lock that spans lookup and
 * commit. Replies that httplib makes itself, and exceptions, get their envelope from the common
 * handlers.
 */
#include "http/api_routes.hpp"

#include <charconv>
#include <cstdio>
#include <functional>
#include <sstream>

#include "common/text.hpp"
#include "http/cors.hpp"
#include "http/cursor.hpp"
#include "http/drop_reply.hpp"
#include "http/envelope.hpp"
#include "http/request.hpp"
#include "ledger/ledger_row.hpp"

namespace vqr::devserver {

using nlohmann::json;

namespace {

constexpr int kLedgerPageSize = 20;
constexpr int kElevatorPageSize = 50;

using Route = std::function<Result<json>(const httplib::Request&)>;
// A route that writes its own reply and needs to know whose session it serves.
using AgentRoute =
    std::function<void(const httplib::Request&, httplib::Response&, const std::string& agent)>;

// Every API route: the injected outage first, then the session, then the
// route itself.
httplib::Server::Handler guarded_for_agent(ApiContext& ctx, AgentRoute route,
                                           bool needs_session = true) {
  // httplib runs this closure after the installer has returned, so it owns the route but only
  // refers to ctx, which must outlive the server.
  return [&ctx, route = std::move(route), needs_session](const httplib::Request& req,
                                                         httplib::Response& res) {
    // Comes before the session check, so that during an outage login and expired tokens get 503 as
    // well.
    if (ctx.faults.unavailable()) {
      send_error(res, ApiError::unavailable("服务暂不可用（测试注入的故障）"));
      return;
    }
    std::string agent;
    if (needs_session) {
      auto who = ctx.accounts.authenticate(bearer_token(req));
      if (!who) {
        send_error(res, who.error());
        return;
      }
      agent = std::move(*who);
    }
    route(req, res, agent);
  };
}

httplib::Server::Handler guarded(ApiContext& ctx, Route route, bool needs_session = true) {
  return guarded_for_agent(
      ctx,
      [route = std::move(route)](const httplib::Request& req, httplib::Response& res,
                                 const std::string&) { send_result(res, route(req)); },
      needs_session);
}

// The reply of a request that a test fault may take away after the work is
// done.
void reply_unless_dropped(const httplib::Request& req, FaultCount& drops, auto&& send) {
  // The reply is made as usual, so the request log shows what it would have
  // been, and then never reaches the client.
  send();
  // Asked once for each reply that gets here, success or error, so a commit the ledger turned down
  // can have its reply dropped too.
  if (!drops.take()) return;
  // The drop happens while the arguments are evaluated: drop_reply() is called here, and its
  // result picks the wording.
  std::fprintf(stderr, "[devserver] %s %s: %s\n", req.method.c_str(), req.path.c_str(),
               drop_reply(req) ? "reply dropped (test fault)"
                               : "the connection to drop was not found; the reply goes out");
}

json page_meta(const std::optional<std::string>& next) {
  return json{{"nextCursor", next ? json(*next) : json(nullptr)}};
}

Result<json> login(ApiContext& ctx, const httplib::Request& req) {
  auto body = object_body(req, {"username", "password"});
  if (!body) return fail(body.error());
  auto user = body->find("username");
  auto pass = body->find("password");
  if (user == body->end() || !user->is_string() || pass == body->end() || !pass->is_string()) {
    return fail(ApiError::bad_request("username 和 password 必须是文本"));
  }
  // Wrong credentials come back as Refused, which is sent as 200 with `ok` false; 401 is for
  // requests without a valid session.
  auto token = ctx.accounts.login(user->get<std::string>(), pass->get<std::string>());
  if (!token) return fail(token.error());
  return json{{"token", *token}};
}

Result<json> list_ledger(ApiContext& ctx, const httplib::Request& req) {
  auto size = page_size(req, kLedgerPageSize);
  if (!size) return fail(size.error());
  auto cursor = query_text(req, "cursor");
  if (!cursor) return fail(cursor.error());
  std::optional<std::string> after;
  // No cursor means the first page. One that fails to decode is an error, because starting over
  // would hand the client rows it already has.
  if (!cursor->empty()) {
    after = decode_ledger_cursor(*cursor);
    if (!after) return fail(ApiError::bad_request("cursor 无效"));
  }
  auto page = ctx.ledger.list(after, *size);
  if (!page) return fail(page.error());
  std::optional<std::string> next;
  if (page->next_after) next = encode_ledger_cursor(*page->next_after);
  return json{{"rows", std::move(page->rows)}, {"meta", page_meta(next)}};
}

Result<json> upsert_ledger(ApiContext& ctx, const httplib::Request& req) {
  auto body = object_body(req, {"rows"});
  if (!body) return fail(body.error());
  // Tested with contains(), since [] on a mutable object would insert null and hide the omission.
  if (!body->contains("rows")) return fail(ApiError::bad_request("请求体缺少 rows"));
  return ctx.ledger.upsert((*body)["rows"]);
}

Result<std::string> path_row_id(const httplib::Request& req) {
  std::string id = req.matches[1];
  // An id that could never have been handed out names no row.
  if (!is_valid_row_id(id)) return fail(ApiError::not_found("台账行不存在"));
  return id;
}

Result<json> patch_ledger_field(ApiContext& ctx, const httplib::Request& req) {
  auto id = path_row_id(req);
  if (!id) return fail(id.error());
  auto body = object_body(req, {"field", "value"});
  if (!body) return fail(body.error());
  auto field = body->find("field");
  if (field == body->end() || !field->is_string()) {
    return fail(ApiError::bad_request("field 必须是文本"));
  }
  if (!body->contains("value")) return fail(ApiError::bad_request("请求体缺少 value"));
  return ctx.ledger.update_field(*id, field->get<std::string>(), (*body)["value"]);
}

void patch_field_route(ApiContext& ctx, const httplib::Request& req, httplib::Response& res,
                       const std::string&) {
  // The write is over before the reply is considered, so a successful change stays stored even
  // when its reply is dropped.
  auto result = patch_ledger_field(ctx, req);
  reply_unless_dropped(req, ctx.faults.dropped_field_replies(), [&] { send_result(res, result); });
}

Result<json> ledger_devices(ApiContext& ctx, const httplib::Request& req) {
  auto id = path_row_id(req);
  if (!id) return fail(id.error());
  auto text = query_text(req, "months", 2000);
  if (!text) return fail(text.error());
  std::vector<std::string> months;
  std::stringstream in(*text);
  std::string month;
  // "2026-10,2026-11" gives two months and an empty text gives none, so the ledger gets an empty
  // list. A doubled comma yields an empty piece, which is refused, but a single trailing comma
  // yields no further piece and passes.
  while (std::getline(in, month, ',')) {
    if (!is_year_month(month)) {
      return fail(ApiError::bad_request("months 必须是以逗号分隔的年月（如 2026-10,2026-11）"));
    }
    months.push_back(month);
  }
  return ctx.ledger.devices(*id, months);
}

Result<json> list_elevators(ApiContext& ctx, const httplib::Request& req) {
  auto size = page_size(req, kElevatorPageSize);
  if (!size) return fail(size.error());
  auto q = query_text(req, "q");
  auto city = query_text(req, "cityCode");
  auto cursor = query_text(req, "cursor");
  // Reports the first failure in the order q, cityCode, cursor; after this loop all three can be
  // dereferenced.
  for (const auto* r : {&q, &city, &cursor}) {
    if (!*r) return fail(r->error());
  }
  std::optional<std::int64_t> after;
  if (!cursor->empty()) {
    after = decode_elevator_cursor(*cursor);
    if (!after) return fail(ApiError::bad_request("cursor 无效"));
  }
  auto page = ctx.registry.list_elevators(*q, *city, after, *size);
  if (!page) return fail(page.error());
  std::optional<std::string> next;
  if (page->next_after) next = encode_elevator_cursor(*page->next_after);
  return json{{"items", std::move(page->items)}, {"meta", page_meta(next)}};
}

Result<json> get_elevator(ApiContext& ctx, const httplib::Request& req) {
  std::string text = req.matches[1];
  std::int64_t id = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole segment must be a number that fits: "42" passes, "42x" stops before the end, and a
  // value beyond 64 bits sets ec. Such ids name no elevator, hence 404 and not 400.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return fail(ApiError::not_found("电梯不存在"));
  }
  return ctx.registry.get_elevator(id);
}

Result<json> list_companies(ApiContext& ctx, const httplib::Request& req) {
  auto city = query_text(req, "cityCode");
  auto search = query_text(req, "search");
  auto sort = query_text(req, "sortBy");
  for (const auto* r : {&city, &search, &sort}) {
    if (!*r) return fail(r->error());
  }
  if (!sort->empty() && *sort != "devices") {
    return fail(ApiError::bad_request("sortBy 只支持 devices"));
  }
  return ctx.registry.companies(*city, *search);
}

Result<json> company_personnel(ApiContext& ctx, const httplib::Request& req) {
  std::string scope = req.matches[1];
  // The limit counts bytes: at three bytes each in UTF-8, 21 common Chinese characters fit and 22
  // do not.
  if (scope.size() > 64 || !is_utf8(scope)) return fail(ApiError::not_found("检测机构不存在"));
  return ctx.registry.personnel(scope);
}

// A commit without a key: applied when its base versions still hold.
void commit_unkeyed(ApiContext& ctx, const httplib::Request& req, httplib::Response& res,
                    const json& ops) {
  auto result = ctx.ledger.commit(ops);
  reply_unless_dropped(req, ctx.faults.dropped_commit_replies(), [&] { send_result(res, result); });
}

// A commit with a key: a repeat of an applied one gets its first reply and
// changes nothing; the same key with another body is refused, since answering
// it from memory would report a change as saved that never was.
void commit_keyed(ApiContext& ctx, const httplib::Request& req, httplib::Response& res,
                  const std::string& agent, const std::string& key, const json& body) {
  // Taken from the parsed body written out again, not from the raw bytes. Spacing and the order of
  // object keys therefore do not matter, so a client that formats its retry differently still
  // matches; the order of the ops does count.
  const std::string digest = request_digest(body.dump());
  std::optional<KeptReply> reply;
  Result<json> result = json();
  {
    // Held from the lookup until the commit has returned. Otherwise two requests with the same key
    // could both find nothing kept and both be applied. The block ends before the reply is sent,
    // so a slow client does not hold up other keyed commits.
    auto one_at_a_time = ctx.keys.serialise();
    auto kept = ctx.keys.find(agent, key);
    if (!kept) {
      result = fail(kept.error());
    } else if (*kept && (*kept)->digest != digest) {
      result = fail(ApiError::unprocessable("幂等键 " + key + " 已用于内容不同的另一次提交"));
    } else if (*kept) {
      reply = (*kept)->reply;
    } else {
      // The callback builds the 200 body that a later repeat will receive. It is passed into
      // commit() rather than run afterwards, so the ledger store learns whether the reply could be
      // kept. The lock it relies on is the one taken above.
      result = ctx.ledger.commit(body["ops"], [&](const json& data) {
        return ctx.keys.remember_locked(agent, key, digest, KeptReply{200, data_body(data)});
      });
    }
  }
  reply_unless_dropped(req, ctx.faults.dropped_commit_replies(), [&] {
    if (reply) {
      send_kept(res, reply->status, reply->body);
    } else {
      send_result(res, result);
    }
  });
}

void sync_commit(ApiContext& ctx, const httplib::Request& req, httplib::Response& res,
                 const std::string& agent) {
  // Injected faults come before the body is read, so they touch neither ledger nor keys, and a
  // retry with the same key starts fresh. Failures go ahead of refusals: with one of each set, the
  // first commit gets 503, the second the refusal, and the third is processed.
  if (ctx.faults.failing_commits().take()) {
    send_error(res, ApiError::unavailable("提交失败（测试注入的故障）"));
    return;
  }
  if (auto refusal = ctx.faults.take_refusal()) {
    send_kept(res, refusal->status, error_body(refusal->error));
    return;
  }
  // Presence is kept apart from the value because a missing header also reads as "". A header that
  // is there but empty is refused, not treated as a commit without a key.
  const bool has_key = req.has_header("Idempotency-Key");
  const std::string key = req.get_header_value("Idempotency-Key");
  if (has_key && !is_valid_idempotency_key(key)) {
    send_error(res, ApiError::bad_request("Idempotency-Key 必须是 1 到 255 个可见 ASCII 字符"));
    return;
  }
  auto body = object_body(req, {"ops"});
  if (!body) return send_error(res, body.error());
  if (!body->contains("ops")) return send_error(res, ApiError::bad_request("请求体缺少 ops"));
  // Runs ahead of both paths, so malformed ops neither reach the ledger nor take up a key.
  if (auto c = check_commit_ops((*body)["ops"]); !c) return send_error(res, c.error());
  if (has_key) {
    commit_keyed(ctx, req, res, agent, key, *body);
  } else {
    commit_unkeyed(ctx, req, res, (*body)["ops"]);
  }
}

}  // namespace

void install_api_routes(httplib::Server& server, ApiContext& ctx) {
  auto bind = [&ctx](Result<json> (*fn)(ApiContext&, const httplib::Request&)) {
    return [&ctx, fn](const httplib::Request& req) { return fn(ctx, req); };
  };
  // The one guarded route without a session, as this is where the token comes from.
  server.Post("/api/auth/login", guarded(ctx, bind(login), false));
  server.Get("/api/ledger/rows", guarded(ctx, bind(list_ledger)));
  server.Post("/api/ledger/rows", guarded(ctx, bind(upsert_ledger)));
  auto bind_agent = [&ctx](void (*fn)(ApiContext&, const httplib::Request&, httplib::Response&,
                                      const std::string&)) {
    return [&ctx, fn](const httplib::Request& req, httplib::Response& res,
                      const std::string& agent) { fn(ctx, req, res, agent); };
  };
  server.Patch(R"(/api/ledger/rows/([^/]+)/field)",
               guarded_for_agent(ctx, bind_agent(patch_field_route)));
  server.Get(R"(/api/ledger/rows/([^/]+)/devices)", guarded(ctx, bind(ledger_devices)));
  server.Get("/api/assets/elevators", guarded(ctx, bind(list_elevators)));
  server.Get(R"(/api/assets/elevators/([^/]+))", guarded(ctx, bind(get_elevator)));
  server.Get("/api/detection/companies", guarded(ctx, bind(list_companies)));
  server.Get(R"(/api/detection/companies/([^/]+)/personnel)",
             guarded(ctx, bind(company_personnel)));
  server.Get("/api/sync/baseline",
             guarded(ctx, [&ctx](const httplib::Request&) { return ctx.ledger.baseline(); }));
  server.Post("/api/sync/commit", guarded_for_agent(ctx, bind_agent(sync_commit)));
  // Left unguarded: browsers send preflights without the Authorization header, and a refused
  // preflight would hide the injected 503 from the page.
  server.Options(R"(/.*)", answer_preflight);
}

void install_common_handlers(httplib::Server& server) {
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_post_routing_handler(apply_cors);
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        apply_cors(req, res);
        // httplib also calls this for error statuses set by the routes; their envelope is already
        // in the body and must not be replaced by a general text.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        switch (res.status) {
          case 404:
            send_error(res, ApiError::not_found("接口不存在"));
            break;
          case 413:
            send_error(res, ApiError::bad_request("请求体过大（上限 1 MiB）"));
            // send_error sets the status that belongs to the error's kind, here 400, so the real
            // one is put back afterwards. The default branch does the same for other client
            // errors, such as 416.
            res.status = 413;
            break;
          case 414:
            send_error(res, ApiError::bad_request("请求地址过长"));
            res.status = 414;
            break;
          default:
            if (res.status >= 500) {
              send_error(res, ApiError::internal("服务器内部错误"));
            } else {
              int status = res.status;
              send_error(res, ApiError::bad_request("请求无效"));
              res.status = status;
            }
        }
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        // What was thrown is not passed on; the client sees only the general text.
        send_error(res, ApiError::internal("服务器内部错误"));
        apply_cors(req, res);
      });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    // Goes to standard error because programs that start the server read the listening line from
    // standard output. The path carries no query string, so search texts stay out of the log.
    std::fprintf(stderr, "[devserver] %s %s %d\n", req.method.c_str(), req.path.c_str(),
                 res.status);
  });
}

}  // namespace vqr::devserver
