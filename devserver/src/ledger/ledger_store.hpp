#pragma once

// The business ledger on the server side: paging by id, whole-row and
// single-field writes, the version baseline and the replay of queued edits.
// Every write gives the row a new version, larger than any handed out before,
// and a new `updatedAt`. The cloud-platform password is stored sealed and only
// ever leaves masked. All methods are safe to call from any thread.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/api_error.hpp"
#include "store/database.hpp"
#include "store/secret_box.hpp"

namespace vqr::devserver {

using nlohmann::json;

struct LedgerPage {
  json rows;                              // array of rows as the API shows them
  std::optional<std::string> next_after;  // last id of this page when more follow
};

class LedgerStore {
 public:
  LedgerStore(Database& db, const SecretBox& box, std::uint64_t seed)
      : db_(db), box_(box), seed_(seed) {}

  Result<LedgerPage> list(const std::optional<std::string>& after_id, int page_size);

  // `rows` has been checked with check_row. All rows are written or none.
  // Data: {"rows": [the written rows]}.
  Result<json> upsert(const json& rows);

  // Data: the written row.
  Result<json> update_field(const std::string& id, const std::string& field, const json& value);

  // Data: {"rows": [{"id", "version"}...]} for every row.
  Result<json> baseline();

  // `ops` has been checked with check_commit_ops. Applies all or none;
  // Refused when an op's `baseV` no longer matches the row's version.
  // `also` runs with the reply's data inside the same transaction, with the
  // database lock held; its failure undoes the commit.
  using AlsoInCommit = std::function<Done(const json& data)>;
  Result<json> commit(const json& ops, const AlsoInCommit& also = nullptr);

  // Data: {"devices": [...]}, the elevators of one commission in the given
  // months (all months when the list is empty).
  Result<json> devices(const std::string& id, const std::vector<std::string>& months);

  // Writes the row as another agent would: new version, and the field when one
  // is given. Data: the written row.
  Result<json> bump(const std::string& id, const std::optional<std::string>& field,
                    const json& value);

  // Deletes the row as another agent would. Data: {"id"}; NotFound when it
  // does not exist.
  Result<json> remove(const std::string& id);

  // Stores a generated row as it is, with its version; used by the seeder
  // inside its own transaction.
  Done insert_seed_row(const json& row, std::int64_t version);

 private:
  struct Stored {
    json body;
    std::int64_t version;
    bool has_password;
  };

  Result<std::optional<Stored>> load(const std::string& id);
  Result<std::int64_t> next_version();
  Result<json> write_row(const json& incoming, const std::optional<Stored>& existing);
  Result<json> set_field(const std::string& id, const std::string& field, const json& value);
  Result<std::string> next_biz_no(const json& row);
  json present(const json& body, std::int64_t version, bool has_password) const;

  Database& db_;
  const SecretBox& box_;
  std::uint64_t seed_;
};

}  // namespace vqr::devserver
