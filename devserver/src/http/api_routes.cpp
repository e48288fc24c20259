/*
 * Serves the /api paths by mapping requests to calls on the accounts, the ledger and the registry.
 * install_api_routes wraps every handler except the preflight in guarded(), which may answer with
 * an outage or a session error before the handler runs. Handlers return JSON or an ApiError and
 * leave the response to guarded(), which passes the result to send_result. install_common_handlers
 * covers replies that arise outside the routes, so it belongs on the same server.
 */
#include "http/api_routes.hpp"

#include <charconv>
#include <cstdio>
#include <functional>
#include <sstream>

#include "common/text.hpp"
#include "http/cors.hpp"
#include "http/cursor.hpp"
#include "http/envelope.hpp"
#include "http/request.hpp"
#include "ledger/ledger_row.hpp"

namespace vqr::devserver {

using nlohmann::json;

namespace {

constexpr int kLedgerPageSize = 20;
constexpr int kElevatorPageSize = 50;

using Route = std::function<Result<json>(const httplib::Request&)>;

// Every API route: the injected outage first, then the session, then the
// route itself.
httplib::Server::Handler guarded(ApiContext& ctx, Route route, bool needs_session = true) {
  // The lambda owns the route but only refers to ctx, so ctx must outlive the server.
  return [&ctx, route = std::move(route), needs_session](const httplib::Request& req,
                                                         httplib::Response& res) {
    // This comes before the session check and applies to login too, so during an outage a bad
    // token gets 503 rather than 401.
    if (ctx.faults.unavailable()) {
      send_error(res, ApiError::unavailable("服务暂不可用（测试注入的故障）"));
      return;
    }
    if (needs_session) {
      auto agent = ctx.accounts.authenticate(bearer_token(req));
      if (!agent) {
        send_error(res, agent.error());
        return;
      }
    }
    send_result(res, route(req));
  };
}

// nextCursor is always present and is null when the store gave no position to continue from.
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
  // An empty cursor leaves `after` unset and asks for the first page. One that does not decode is
  // an error, not a silent restart, which would make a paging client read the same rows again.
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
  // Tests for the key, not for null: an explicit null is passed on as the value to write, while a
  // missing key is refused.
  if (!body->contains("value")) return fail(ApiError::bad_request("请求体缺少 value"));
  return ctx.ledger.update_field(*id, field->get<std::string>(), (*body)["value"]);
}

Result<json> ledger_devices(ApiContext& ctx, const httplib::Request& req) {
  auto id = path_row_id(req);
  if (!id) return fail(id.error());
  auto text = query_text(req, "months", 2000);
  if (!text) return fail(text.error());
  std::vector<std::string> months;
  std::stringstream in(*text);
  std::string month;
  // An empty text gives no months, and a trailing comma adds none: "2026-10," yields one entry. An
  // empty piece between two commas fails the check and refuses the whole request.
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
  // All three are checked before any is dereferenced below; when several are bad, the first in
  // this order is reported.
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
  // Text such as "12a", or a number too large for 64 bits, cannot name an elevator, so the reply
  // is not found rather than a bad request.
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
  // size() counts bytes, so a Chinese name at three bytes a character can have at most 21
  // characters (63 bytes).
  if (scope.size() > 64 || !is_utf8(scope)) return fail(ApiError::not_found("检测机构不存在"));
  return ctx.registry.personnel(scope);
}

Result<json> sync_commit(ApiContext& ctx, const httplib::Request& req) {
  // The injected failure is taken before the body is read, so it hits even a commit whose body
  // would have been refused, and the ledger is not touched.
  if (ctx.faults.take_commit_failure()) {
    return fail(ApiError::unavailable("提交失败（测试注入的故障）"));
  }
  auto body = object_body(req, {"ops"});
  if (!body) return fail(body.error());
  if (!body->contains("ops")) return fail(ApiError::bad_request("请求体缺少 ops"));
  // The check runs on the whole of ops before the ledger is called, so ops refused here change
  // nothing.
  if (auto c = check_commit_ops((*body)["ops"]); !c) return fail(c.error());
  return ctx.ledger.commit((*body)["ops"]);
}

}  // namespace

void install_api_routes(httplib::Server& server, ApiContext& ctx) {
  auto bind = [&ctx](Result<json> (*fn)(ApiContext&, const httplib::Request&)) {
    return [&ctx, fn](const httplib::Request& req) { return fn(ctx, req); };
  };
  // Login is the one guarded route without a session check, since it is where a token comes from.
  server.Post("/api/auth/login", guarded(ctx, bind(login), false));
  server.Get("/api/ledger/rows", guarded(ctx, bind(list_ledger)));
  server.Post("/api/ledger/rows", guarded(ctx, bind(upsert_ledger)));
  server.Patch(R"(/api/ledger/rows/([^/]+)/field)", guarded(ctx, bind(patch_ledger_field)));
  server.Get(R"(/api/ledger/rows/([^/]+)/devices)", guarded(ctx, bind(ledger_devices)));
  server.Get("/api/assets/elevators", guarded(ctx, bind(list_elevators)));
  server.Get(R"(/api/assets/elevators/([^/]+))", guarded(ctx, bind(get_elevator)));
  server.Get("/api/detection/companies", guarded(ctx, bind(list_companies)));
  server.Get(R"(/api/detection/companies/([^/]+)/personnel)",
             guarded(ctx, bind(company_personnel)));
  server.Get("/api/sync/baseline",
             guarded(ctx, [&ctx](const httplib::Request&) { return ctx.ledger.baseline(); }));
  server.Post("/api/sync/commit", guarded(ctx, bind(sync_commit)));
  // Left unguarded because browsers send preflights without the Authorization header, so a session
  // check would fail them. An injected outage does not affect them either.
  server.Options(R"(/.*)", answer_preflight);
}

void install_common_handlers(httplib::Server& server) {
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_post_routing_handler(apply_cors);
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        apply_cors(req, res);
        // A body means a route has already written its own envelope, which must stay; only bare
        // errors, such as httplib's own 404, are filled in.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        switch (res.status) {
          case 404:
            send_error(res, ApiError::not_found("接口不存在"));
            break;
          case 413:
            // The bad-request kind stands for 400, so the original status is put back after
            // send_error, here and in the cases below.
            send_error(res, ApiError::bad_request("请求体过大（上限 1 MiB）"));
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
        // The exception is not read, so its text reaches neither the client nor the log.
        send_error(res, ApiError::internal("服务器内部错误"));
        apply_cors(req, res);
      });
  // Only the method, path and status are logged; headers and bodies, which carry tokens and
  // passwords, are left out.
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "[devserver] %s %s %d\n", req.method.c_str(), req.path.c_str(),
                 res.status);
  });
}

}  // namespace vqr::devserver
