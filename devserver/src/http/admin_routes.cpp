/*
 * Turns posts on the test port into changes of state that the API side meets later: fault
 * counters, the outage flag, the listener itself, sessions and ledger rows. Each handler maps the
 * context and a request to a Result, and one adapter at the end turns either outcome into a reply.
 * Bodies are checked before state is touched, so a malformed request changes nothing.
 */
#include "http/admin_routes.hpp"

#include "http/envelope.hpp"
#include "http/request.hpp"
#include "ledger/ledger_row.hpp"

namespace vqr::devserver {

using nlohmann::json;

namespace {

// The two outages look different to a client: "refuse" stops the listener, so no connection is
// made, while "unavailable" keeps it up and lets the API's route guard answer 503.
Result<json> set_api_mode(AdminContext& ctx, const httplib::Request& req) {
  auto body = object_body(req, {"mode"});
  if (!body) return fail(body.error());
  // A missing or non-text mode becomes "", which matches no branch and ends in the 400; get() on
  // another type would throw.
  auto mode = body->value("mode", json()).is_string() ? (*body)["mode"].get<std::string>() : "";
  if (mode == "refuse") {
    ctx.faults.set_unavailable(false);
    ctx.api.stop();
  } else if (mode == "unavailable" || mode == "normal") {
    ctx.faults.set_unavailable(mode == "unavailable");
    // Needed for "unavailable" too: after "refuse" nothing listens, and even a 503 needs a
    // listener.
    if (auto r = ctx.api.restart(); !r) return fail(r.error());
  } else {
    return fail(ApiError::bad_request("mode 必须是 normal、unavailable 或 refuse"));
  }
  return json{{"mode", mode}, {"port", ctx.api.port()}};
}

// Zero passes; -1, 2.0 and "2" are refused, the last two because their JSON type is not integer.
Result<std::int64_t> count_of(const json& body) {
  auto count = body.find("count");
  if (count == body.end() || !count->is_number_integer() || *count < 0) {
    return fail(ApiError::bad_request("count 必须是非负整数"));
  }
  return count->get<std::int64_t>();
}

Result<json> set_count(FaultCount& fault, const httplib::Request& req) {
  auto body = object_body(req, {"count"});
  if (!body) return fail(body.error());
  auto count = count_of(*body);
  if (!count) return fail(count.error());
  fault.set(*count);
  return json{{"count", *count}};
}

Result<json> fail_commits(AdminContext& ctx, const httplib::Request& req) {
  return set_count(ctx.faults.failing_commits(), req);
}

Result<json> drop_commit_replies(AdminContext& ctx, const httplib::Request& req) {
  return set_count(ctx.faults.dropped_commit_replies(), req);
}

Result<json> drop_field_replies(AdminContext& ctx, const httplib::Request& req) {
  return set_count(ctx.faults.dropped_field_replies(), req);
}

Result<json> refuse_commits(AdminContext& ctx, const httplib::Request& req) {
  auto body = object_body(req, {"count", "status", "error"});
  if (!body) return fail(body.error());
  auto count = count_of(*body);
  if (!count) return fail(count.error());
  auto status = body->find("status");
  // 200 is admitted beside the error range because a business refusal travels as 200 with `ok`
  // false; 302 or 600 is turned away.
  if (status == body->end() || !status->is_number_integer() ||
      !(*status == 200 || (*status >= 400 && *status <= 599))) {
    return fail(ApiError::bad_request("status 必须是 200 或 400 到 599 之间的整数"));
  }
  auto error = body->find("error");
  if (error == body->end() || !error->is_string() || error->get<std::string>().empty()) {
    return fail(ApiError::bad_request("error 必须是非空文本"));
  }
  ctx.faults.refuse_next_commits(*count, Refusal{status->get<int>(), error->get<std::string>()});
  return json{{"count", *count}, {"status", *status}, {"error", *error}};
}

Result<std::string> row_id_of(const json& body) {
  auto id = body.find("id");
  // Only the form is checked; whether the row exists is for the ledger to say.
  if (id == body.end() || !id->is_string() || !is_valid_row_id(id->get<std::string>())) {
    return fail(ApiError::bad_request("id 缺失或格式不对"));
  }
  return id->get<std::string>();
}

Result<json> delete_row(AdminContext& ctx, const httplib::Request& req) {
  auto body = object_body(req, {"id"});
  if (!body) return fail(body.error());
  auto id = row_id_of(*body);
  if (!id) return fail(id.error());
  return ctx.ledger.remove(*id);
}

Result<json> bump(AdminContext& ctx, const httplib::Request& req) {
  auto body = object_body(req, {"id", "field", "value"});
  if (!body) return fail(body.error());
  auto id = row_id_of(*body);
  if (!id) return fail(id.error());
  // An absent field stays nullopt, while one of the wrong type is an error. A missing value
  // reaches the ledger as JSON null, like an explicit one.
  std::optional<std::string> field;
  if (auto f = body->find("field"); f != body->end()) {
    if (!f->is_string()) return fail(ApiError::bad_request("field 必须是文本"));
    field = f->get<std::string>();
  }
  return ctx.ledger.bump(*id, field, body->value("value", json()));
}

Result<json> expire_tokens(AdminContext& ctx, const httplib::Request&) {
  auto n = ctx.accounts.expire_all();
  if (!n) return fail(n.error());
  return json{{"expired", *n}};
}

}  // namespace

void install_admin_routes(httplib::Server& server, AdminContext& ctx) {
  using Fn = Result<json> (*)(AdminContext&, const httplib::Request&);
  auto route = [&ctx](Fn fn) {
    return [&ctx, fn](const httplib::Request& req, httplib::Response& res) {
      // Compares the peer's address as text, so even "::1" gets the reply of an unknown path,
      // before the handler can change anything.
      if (req.remote_addr != "127.0.0.1") {
        send_error(res, ApiError::not_found("接口不存在"));
        return;
      }
      send_result(res, fn(ctx, req));
    };
  };
  server.Post("/admin/api", route(set_api_mode));
  server.Post("/admin/fail-commits", route(fail_commits));
  server.Post("/admin/drop-commit-replies", route(drop_commit_replies));
  server.Post("/admin/drop-field-replies", route(drop_field_replies));
  server.Post("/admin/refuse-commits", route(refuse_commits));
  server.Post("/admin/bump", route(bump));
  server.Post("/admin/delete", route(delete_row));
  server.Post("/admin/expire-tokens", route(expire_tokens));
}

}  // namespace vqr::devserver
