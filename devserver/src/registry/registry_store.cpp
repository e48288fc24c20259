/*
 * Reads and fills the tables of elevators, agencies and personnel. A row keeps its whole JSON
 * document as text in `body`, next to the few columns that SQL filters or sorts by, so a read
 * selects by column and then parses the body. The read methods hold the database lock until they
 * return and give up at the first failed step or unreadable body, without partial results. The
 * insert methods take no lock and open no transaction; both are up to the caller.
 */
#include "registry/registry_store.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace vqr::devserver {

namespace {

// The joined text of these fields is stored when an elevator is inserted, so a change to this list
// reaches only rows inserted afterwards.
constexpr std::array<const char*, 8> kSearchFields = {
    "deviceNo",       "regNo",   "newRegNo", "useCertNo",
    "installAddress", "devName", "useUnit",  "maintenanceCompany"};

// Folds "all" into the empty string, the one value for which the SQL conditions skip the city
// test.
std::string city_filter(const std::string& city_code) {
  return city_code == "all" ? std::string() : city_code;
}

// The last argument turns exceptions off: bad text gives a discarded value, which becomes an
// internal error here instead of a throw.
Result<json> parse_stored(const std::string& text) {
  auto v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return fail(ApiError::internal("存储的登记数据已损坏"));
  return v;
}

}  // namespace

// Each text is closed with the control character 0x1f so that a match cannot run from one field
// into the next: "ab" and "cd" are stored as "ab\x1fcd\x1f", in which "bc" is not found. Missing
// and non-string fields are left out.
std::string elevator_search_text(const json& item) {
  std::string out;
  for (const char* field : kSearchFields) {
    auto it = item.find(field);
    if (it == item.end() || !it->is_string()) continue;
    out += ascii_lower(it->get<std::string>());
    out += '\x1f';
  }
  return out;
}

// Pages by key, not by offset: a page starts after the last id already seen. It asks for one row
// more than fits, so with a page size of 20 a 21st row proves that more follow, and that row is
// not returned.
Result<ElevatorPage> RegistryStore::list_elevators(const std::string& q,
                                                   const std::string& city_code,
                                                   std::optional<std::int64_t> after,
                                                   int page_size) {
  auto lock = db_.lock();
  auto st = db_.prepare(
      "SELECT elevator_id, body FROM elevators "
      "WHERE elevator_id > ?1 AND (?2 = '' OR city_code = ?2) "
      "AND (?3 = '' OR instr(search_text, ?3) > 0) "
      "ORDER BY elevator_id LIMIT ?4");
  if (!st) return fail(st.error());
  // Without a cursor the start is -1, below any id from 0 up. The query is lowered with the same
  // function as the stored text, since instr compares case exactly.
  st->bind(1, after.value_or(-1))
      .bind(2, city_filter(city_code))
      .bind(3, ascii_lower(q))
      .bind(4, static_cast<std::int64_t>(page_size) + 1);
  ElevatorPage page{json::array(), std::nullopt};
  std::int64_t last = -1;
  while (true) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    // Only the extra row gets here with a full page, and `last` still holds the id of the final
    // row returned, which is where the next page has to start.
    if (static_cast<int>(page.items.size()) == page_size) {
      page.next_after = last;
      break;
    }
    last = st->int64(0);
    auto item = parse_stored(st->text(1));
    if (!item) return fail(item.error());
    page.items.push_back(std::move(*item));
  }
  return page;
}

Result<json> RegistryStore::get_elevator(std::int64_t id) {
  auto lock = db_.lock();
  auto st = db_.prepare("SELECT body FROM elevators WHERE elevator_id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(ApiError::not_found("电梯不存在"));
  auto item = parse_stored(st->text(0));
  if (!item) return fail(item.error());
  return json{{"record", std::move(*item)}};
}

// The city is filtered in SQL, but the search runs here on the parsed bodies, since agencies have
// no search column.
Result<json> RegistryStore::companies(const std::string& city_code, const std::string& search) {
  auto lock = db_.lock();
  auto st =
      db_.prepare("SELECT body FROM agencies WHERE (?1 = '' OR city_code = ?1) ORDER BY position");
  if (!st) return fail(st.error());
  st->bind(1, city_filter(city_code));
  std::string needle = ascii_lower(search);
  json out = json::array();
  while (true) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto company = parse_stored(st->text(0));
    if (!company) return fail(company.error());
    // An empty search keeps each company; otherwise the first field that contains the text settles
    // it and the rest are skipped.
    bool keep = needle.empty();
    for (const char* field : {"fullName", "uscc", "comId", "cityName"}) {
      if (keep) break;
      auto it = company->find(field);
      keep = it != company->end() && it->is_string() &&
             ascii_lower(it->get<std::string>()).find(needle) != std::string::npos;
    }
    if (keep) out.push_back(std::move(*company));
  }
  // The rows arrive ordered by position, and only a stable sort keeps that order among equal
  // counts. The comparison reads `deviceCount` unchecked, so a stored company must have it as a
  // number.
  std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
    return a["deviceCount"].get<std::int64_t>() > b["deviceCount"].get<std::int64_t>();
  });
  return json{{"companies", std::move(out)}};
}

// The first query tells an unknown agency, which is NotFound, from a known one without staff,
// which gives an empty list.
Result<json> RegistryStore::personnel(const std::string& scope_id) {
  auto lock = db_.lock();
  auto exists = db_.prepare("SELECT 1 FROM agencies WHERE scope_id = ?1");
  if (!exists) return fail(exists.error());
  exists->bind(1, scope_id);
  auto found = exists->step();
  if (!found) return fail(found.error());
  if (!*found) return fail(ApiError::not_found("检测机构不存在"));
  auto st = db_.prepare("SELECT body FROM personnel WHERE scope_id = ?1 ORDER BY position");
  if (!st) return fail(st.error());
  st->bind(1, scope_id);
  json out = json::array();
  while (true) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto person = parse_stored(st->text(0));
    if (!person) return fail(person.error());
    out.push_back(std::move(*person));
  }
  return json{{"personnel", std::move(out)}};
}

Done RegistryStore::insert_elevators(
    const std::vector<std::pair<json, std::string>>& items_and_cities) {
  auto st = db_.prepare(
      "INSERT INTO elevators(elevator_id, city_code, search_text, body) VALUES(?1, ?2, ?3, ?4)");
  if (!st) return fail(st.error());
  for (const auto& [item, city_code] : items_and_cities) {
    // One prepared statement serves all rows and must be reset before it is bound again. A failure
    // returns at once and leaves the earlier rows to the caller's transaction.
    st->reset();
    st->bind(1, item["elevatorId"].get<std::int64_t>())
        .bind(2, city_code)
        .bind(3, elevator_search_text(item))
        .bind(4, item.dump());
    if (auto r = st->run(); !r) return r;
  }
  return Unit{};
}

// `position` sets the order in which companies() reads the register, and so decides between equal
// device counts.
Done RegistryStore::insert_agency(const json& company, const std::string& city_code,
                                  std::int64_t position) {
  auto st = db_.prepare(
      "INSERT INTO agencies(scope_id, position, city_code, body) VALUES(?1, ?2, ?3, ?4)");
  if (!st) return fail(st.error());
  st->bind(1, company["scopeId"].get<std::string>())
      .bind(2, position)
      .bind(3, city_code)
      .bind(4, company.dump());
  return st->run();
}

// Here `position` orders people for personnel(); it is the caller's job to number them.
Done RegistryStore::insert_person(const std::string& scope_id, const json& person,
                                  std::int64_t position) {
  auto st = db_.prepare(
      "INSERT INTO personnel(person_id, scope_id, position, body) VALUES(?1, ?2, ?3, ?4)");
  if (!st) return fail(st.error());
  st->bind(1, person["personId"].get<std::string>())
      .bind(2, scope_id)
      .bind(3, position)
      .bind(4, person.dump());
  return st->run();
}

}  // namespace vqr::devserver
