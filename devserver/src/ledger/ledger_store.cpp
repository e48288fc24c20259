/*
 * Keeps ledger rows in an SQLite table, a JSON body beside columns for the version and the sealed
 * password, and turns them back into API rows. The writes in upsert, update_field, bump and commit
 * share one path: take the database lock, begin a transaction, load the stored row, let write_row
 * merge the sent members over it, then commit. An error return before the commit undoes the rows
 * and the version counter together. The private helpers take no lock themselves and rely on the
 * caller holding it.
 */
#include "ledger/ledger_store.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/rng.hpp"
#include "common/text.hpp"
#include "ledger/ledger_row.hpp"
#include "store/schema.hpp"

namespace vqr::devserver {

namespace {

// The error text in upsert spells this limit out, so the two must change together.
constexpr std::size_t kMaxUpsertRows = 200;

std::string version_text(std::int64_t v) { return std::to_string(v); }

Result<json> parse_body(const std::string& text) {
  // With exceptions turned off, the parser gives a discarded value for bad text, which the next
  // check turns into an Internal error.
  auto body = json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return fail(ApiError::internal("存储的台账行已损坏"));
  }
  return body;
}

}  // namespace

// Puts back the two members that write_row keeps out of the stored body. The version goes out as
// text, which keeps a 64-bit number exact in clients that read numbers as doubles. The password is
// the mask when one is stored and null when not.
json LedgerStore::present(const json& body, std::int64_t version, bool has_password) const {
  json row = body;
  row["version"] = version_text(version);
  row[std::string(kPasswordField)] =
      has_password ? json(std::string(kMaskedPassword)) : json(nullptr);
  return row;
}

// Has three outcomes: an error when the query fails or the body is damaged, an empty optional when
// no row has this id, and the row otherwise. Only the presence of a password is read, not its
// sealed bytes.
Result<std::optional<LedgerStore::Stored>> LedgerStore::load(const std::string& id) {
  auto st = db_.prepare(
      "SELECT body, version, sealed_password IS NOT NULL FROM ledger_rows WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Stored>();
  auto body = parse_body(st->text(0));
  if (!body) return fail(body.error());
  return std::optional<Stored>(Stored{std::move(*body), st->int64(1), st->int64(2) != 0});
}

// Takes the larger of the kept counter and the highest version in the table, plus one. With a
// counter of 41 and a row at 45 the result is 46. The counter still counts after the newest row is
// deleted, so its version is not given out again. Call it inside the write's transaction, so that
// counter and row are stored together.
Result<std::int64_t> LedgerStore::next_version() {
  auto last = read_meta(db_, "last_version");
  if (!last) return fail(last.error());
  std::int64_t v = 0;
  if (*last) v = std::strtoll((*last)->c_str(), nullptr, 10);
  auto st = db_.prepare("SELECT COALESCE(MAX(version), 0) FROM ledger_rows");
  if (!st) return fail(st.error());
  if (auto r = st->step(); !r) return fail(r.error());
  v = std::max(v, st->int64(0)) + 1;
  if (auto w = write_meta(db_, "last_version", version_text(v)); !w) return fail(w.error());
  return v;
}

// Numbers rows within a month as "YYYYMM-NNN". An `entrustedAt` of "2024-05-17" gives "202405"; if
// the highest number there is 12, the result is "202405-013". Without a usable date the current
// month is taken.
Result<std::string> LedgerStore::next_biz_no(const json& row) {
  std::string month;
  const auto& entrusted = row["entrustedAt"];
  if (entrusted.is_string() && is_year_month(entrusted.get<std::string>().substr(0, 7))) {
    month = entrusted.get<std::string>().substr(0, 4) + entrusted.get<std::string>().substr(5, 2);
  } else {
    month = iso_millis(now_millis()).substr(0, 4) + iso_millis(now_millis()).substr(5, 2);
  }
  // The number starts at the eighth character, after "202405-". It is compared as an integer
  // because the padding stops at three digits: as text, "1000" would sort below "999".
  auto st = db_.prepare(
      "SELECT COALESCE(MAX(CAST(substr(json_extract(body, '$.bizNo'), 8) AS INTEGER)), 0) "
      "FROM ledger_rows WHERE json_extract(body, '$.bizNo') LIKE ?1");
  if (!st) return fail(st.error());
  st->bind(1, month + "-%");
  if (auto r = st->step(); !r) return fail(r.error());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s-%03lld", month.c_str(),
                static_cast<long long>(st->int64(0) + 1));
  return std::string(buf);
}

// Merges `incoming` over the stored row, or over an empty one when `existing` is empty, and saves
// the result under a new version. Members that were not sent keep their value, which is what lets
// set_field and bump pass almost nothing. The values must have been type-checked before, and the
// caller must hold the lock and an open transaction.
Result<json> LedgerStore::write_row(const json& incoming, const std::optional<Stored>& existing) {
  const std::string id = incoming.at("id").get<std::string>();
  json body = existing ? existing->body : empty_row(id);
  if (!existing) {
    auto company = incoming.find("company");
    if (company == incoming.end() || company->get_ref<const std::string&>().empty()) {
      return fail(ApiError::refused("新增台账行必须填写使用单位（company）"));
    }
  }
  for (const auto& [key, value] : incoming.items()) {
    // The server owns the version, the time stamp and the business number.
    if (key == "version" || key == "updatedAt" || key == "bizNo" || key == kPasswordField) continue;
    body[key] = value;
  }
  // The list is derived from the text on each write, so a list sent by the client is overwritten
  // and the two cannot drift apart.
  body["maintenancePhones"] = split_phones(body["maintenancePhone"].get<std::string>());
  // Comes after the merge, because the number depends on the `entrustedAt` just sent. An existing
  // row keeps its number.
  if (!existing) {
    auto biz = next_biz_no(body);
    if (!biz) return fail(biz.error());
    body["bizNo"] = *biz;
  }

  // Stays empty when the password is to be kept; the statement below then receives NULL.
  std::optional<std::vector<unsigned char>> sealed;
  auto pw = incoming.find(std::string(kPasswordField));
  if (pw != incoming.end() && !keeps_stored_password(*pw)) {
    sealed = box_.seal(pw->get<std::string>());
  }

  auto version = next_version();
  if (!version) return fail(version.error());
  body["updatedAt"] = iso_millis(now_millis());
  // Both live in columns of their own. Left in the body, the password would be stored unsealed.
  body.erase(std::string(kPasswordField));
  body.erase("version");

  // COALESCE keeps the sealed password already in the row when the new one is NULL, so an edit
  // that sends back the mask does not erase it.
  auto st = db_.prepare(
      "INSERT INTO ledger_rows(id, version, body, sealed_password) VALUES(?1, ?2, ?3, ?4) "
      "ON CONFLICT(id) DO UPDATE SET version = excluded.version, body = excluded.body, "
      "sealed_password = COALESCE(excluded.sealed_password, ledger_rows.sealed_password)");
  if (!st) return fail(st.error());
  st->bind(1, id).bind(2, *version).bind(3, body.dump());
  if (sealed) {
    st->bind_blob(4, *sealed);
  } else {
    st->bind_null(4);
  }
  if (auto r = st->run(); !r) return fail(r.error());
  return present(body, *version, sealed.has_value() || (existing && existing->has_password));
}

// Pages by key: each page starts after the last id of the one before, so rows added or deleted
// between calls do not shift it. A NULL ?1 switches the condition off and starts from the first
// row.
Result<LedgerPage> LedgerStore::list(const std::optional<std::string>& after_id, int page_size) {
  auto lock = db_.lock();
  auto st = db_.prepare(
      "SELECT body, version, sealed_password IS NOT NULL FROM ledger_rows "
      "WHERE ?1 IS NULL OR id > ?1 ORDER BY id LIMIT ?2");
  if (!st) return fail(st.error());
  if (after_id) {
    st->bind(1, *after_id);
  } else {
    st->bind_null(1);
  }
  // Asks for one row too many to learn whether more follow. With a page size of 2 and ids A, B and
  // C, reading C finds the page full, so `next_after` becomes B and C is left for the next page.
  st->bind(2, static_cast<std::int64_t>(page_size) + 1);
  LedgerPage page{json::array(), std::nullopt};
  while (true) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    if (static_cast<int>(page.rows.size()) == page_size) {
      page.next_after = page.rows.back()["id"].get<std::string>();
      break;
    }
    auto body = parse_body(st->text(0));
    if (!body) return fail(body.error());
    page.rows.push_back(present(*body, st->int64(1), st->int64(2) != 0));
  }
  return page;
}

Result<json> LedgerStore::upsert(const json& rows) {
  if (!rows.is_array() || rows.empty() || rows.size() > kMaxUpsertRows) {
    return fail(ApiError::bad_request("rows 必须是 1 到 200 个台账行的数组"));
  }
  // All rows are checked before the lock is taken, so a bad one costs no database work.
  for (const auto& row : rows) {
    if (auto c = check_row(row); !c) return fail(c.error());
  }
  // Declared before the transaction and so released after it has ended, on error returns too.
  auto lock = db_.lock();
  Transaction tx(db_);
  if (auto b = tx.begin(); !b) return fail(b.error());
  json written = json::array();
  for (const auto& row : rows) {
    // Loaded inside the loop, so an id that occurs twice finds the row its first occurrence wrote.
    auto existing = load(row["id"].get<std::string>());
    if (!existing) return fail(existing.error());
    auto saved = write_row(row, *existing);
    if (!saved) return fail(saved.error());
    written.push_back(std::move(*saved));
  }
  if (auto c = tx.commit(); !c) return fail(c.error());
  return json{{"rows", std::move(written)}};
}

// The caller must hold the lock and an open transaction, and have passed the value through
// editable_value. Unlike an upsert it creates nothing: an unknown id is NotFound.
Result<json> LedgerStore::set_field(const std::string& id, const std::string& field,
                                    const json& value) {
  auto existing = load(id);
  if (!existing) return fail(existing.error());
  if (!*existing) return fail(ApiError::not_found("台账行不存在"));
  json incoming{{"id", id}, {field, value}};
  return write_row(incoming, *existing);
}

Result<json> LedgerStore::update_field(const std::string& id, const std::string& field,
                                       const json& value) {
  auto checked = editable_value(field, value);
  if (!checked) return fail(checked.error());
  auto lock = db_.lock();
  Transaction tx(db_);
  if (auto b = tx.begin(); !b) return fail(b.error());
  // Saves the checked value, not the one sent, as the check may have turned an empty text into
  // null.
  auto saved = set_field(id, field, *checked);
  if (!saved) return fail(saved.error());
  if (auto c = tx.commit(); !c) return fail(c.error());
  return saved;
}

Result<json> LedgerStore::bump(const std::string& id, const std::optional<std::string>& field,
                               const json& value) {
  json checked = nullptr;
  if (field) {
    auto v = editable_value(*field, value);
    if (!v) return fail(v.error());
    checked = std::move(*v);
  }
  auto lock = db_.lock();
  Transaction tx(db_);
  if (auto b = tx.begin(); !b) return fail(b.error());
  auto existing = load(id);
  if (!existing) return fail(existing.error());
  if (!*existing) return fail(ApiError::not_found("台账行不存在"));
  // With the id alone, the merge changes no field, yet the row still gets a new version and time
  // stamp. That is enough to make a client's `baseV` outdated.
  json incoming{{"id", id}};
  if (field) incoming[*field] = checked;
  auto saved = write_row(incoming, *existing);
  if (!saved) return fail(saved.error());
  if (auto c = tx.commit(); !c) return fail(c.error());
  return saved;
}

Result<json> LedgerStore::baseline() {
  auto lock = db_.lock();
  auto st = db_.prepare("SELECT id, version FROM ledger_rows ORDER BY id");
  if (!st) return fail(st.error());
  json rows = json::array();
  while (true) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    rows.push_back(json{{"id", st->text(0)}, {"version", version_text(st->int64(1))}});
  }
  return json{{"rows", std::move(rows)}};
}

// Applies the ops in order, each seeing what the earlier ones wrote. Two upserts of one row that
// both carry `baseV` "12" are therefore refused: the first moves the row past 12. A refusal undoes
// the ops before it as well.
Result<json> LedgerStore::commit(const json& ops, const AlsoInCommit& also) {
  auto lock = db_.lock();
  Transaction tx(db_);
  if (auto b = tx.begin(); !b) return fail(b.error());
  json applied = json::array();
  for (const auto& op : ops) {
    const std::string id = op["id"].get<std::string>();
    auto existing = load(id);
    if (!existing) return fail(existing.error());
    std::string base =
        op.contains("baseV") && op["baseV"].is_string() ? op["baseV"].get<std::string>() : "";
    // The check needs both a stored row and a `baseV`. An upsert whose row is gone passes it and
    // creates the row anew, which write_row allows only with a company.
    if (*existing && !base.empty() && base != version_text((*existing)->version)) {
      return fail(ApiError::refused("版本冲突：台账行 " + id + " 的服务端版本为 " +
                                    version_text((*existing)->version) + "，与基线版本 " + base +
                                    " 不一致"));
    }
    json result{{"seq", op["seq"]}, {"id", id}};
    if (op["op"] == "delete") {
      auto st = db_.prepare("DELETE FROM ledger_rows WHERE id = ?1");
      if (!st) return fail(st.error());
      st->bind(1, id);
      if (auto r = st->run(); !r) return fail(r.error());
      // Deleting a row that is already gone is no error here, only `deleted` false.
      result["deleted"] = db_.changes() > 0;
    } else {
      auto saved = write_row(op["payload"], *existing);
      if (!saved) return fail(saved.error());
      result["version"] = (*saved)["version"];
    }
    applied.push_back(std::move(result));
  }
  json data{{"applied", std::move(applied)}};
  // Runs before the commit, so that whatever it stores in this database is kept or undone together
  // with the rows.
  if (also) {
    if (auto a = also(data); !a) return fail(a.error());
  }
  if (auto c = tx.commit(); !c) return fail(c.error());
  return data;
}

Result<json> LedgerStore::remove(const std::string& id) {
  auto lock = db_.lock();
  auto st = db_.prepare("DELETE FROM ledger_rows WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id);
  if (auto r = st->run(); !r) return fail(r.error());
  if (db_.changes() == 0) return fail(ApiError::not_found("台账行不存在"));
  return json{{"id", id}};
}

// Generates the devices on each call instead of storing them. The random stream depends on the
// seed and the row's id, so asking again gives the same devices while the row is unchanged.
Result<json> LedgerStore::devices(const std::string& id, const std::vector<std::string>& months) {
  std::optional<Stored> stored;
  {
    auto lock = db_.lock();
    auto existing = load(id);
    if (!existing) return fail(existing.error());
    if (!*existing) return fail(ApiError::not_found("台账行不存在"));
    stored = std::move(*existing);
  }
  const json& row = stored->body;
  std::vector<std::string> row_months;
  for (const auto& m : row["inspectionMonths"]) row_months.push_back(m.get<std::string>());
  // A row without inspection months falls back to the month of `entrustedAt`: "2024-05-17" gives
  // "2024-05".
  if (row_months.empty()) row_months.push_back(row["entrustedAt"].get<std::string>().substr(0, 7));

  std::uint64_t h = 1469598103934665603ULL;
  for (char c : id) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  Rng rng = Rng::stream(seed_, h);
  std::int64_t count = std::min<std::int64_t>(row["elevators"].get<std::int64_t>(), 60);
  static const std::vector<std::string> kTypes = {"曳引驱动乘客电梯", "曳引驱动载货电梯",
                                                  "自动扶梯", "杂物电梯"};
  json devices = json::array();
  for (std::int64_t i = 0; i < count; ++i) {
    // Deals the months out in turn: five devices over March and April get March, April, March,
    // April, March.
    const std::string& month = row_months[static_cast<std::size_t>(i) % row_months.size()];
    std::string reg =
        "3110" + std::string("320") + rng.digits(3) + "20" + rng.digits(2) + rng.digits(6);
    json device{
        {"deviceNo", "DT" + rng.digits(8)},
        {"regNo", reg},
        {"devName", rng.pick(kTypes)},
        {"useUnit", row["company"]},
        {"installAddress", row["deviceAddress"].is_string() ? row["deviceAddress"] : json("")},
        {"inspectionMonth", month},
        {"verifyDateNext", month + "-" + (rng.percent(50) ? "15" : "28")}};
    // Filters only after the device has been drawn. Skipping the draws would shift the random
    // stream and give the remaining devices other numbers for each choice of months.
    if (months.empty() || std::find(months.begin(), months.end(), month) != months.end()) {
      devices.push_back(std::move(device));
    }
  }
  return json{{"devices", std::move(devices)}};
}

// Unlike write_row, this keeps the row's own `updatedAt` and `bizNo`, takes the version from the
// caller and fails on an id that exists.
Done LedgerStore::insert_seed_row(const json& row, std::int64_t version) {
  json body = row;
  std::optional<std::vector<unsigned char>> sealed;
  auto pw = body.find(std::string(kPasswordField));
  if (pw != body.end() && pw->is_string() && !pw->get<std::string>().empty()) {
    sealed = box_.seal(pw->get<std::string>());
  }
  body.erase(std::string(kPasswordField));
  body.erase("version");
  auto st = db_.prepare(
      "INSERT INTO ledger_rows(id, version, body, sealed_password) VALUES(?1, ?2, ?3, ?4)");
  if (!st) return fail(st.error());
  st->bind(1, row["id"].get<std::string>()).bind(2, version).bind(3, body.dump());
  if (sealed) {
    st->bind_blob(4, *sealed);
  } else {
    st->bind_null(4);
  }
  return st->run();
}

}  // namespace vqr::devserver
