// Reading a user's entries back.

#include <sqlite3.h>

#include "engine_impl.hpp"
#include "payload_codec.hpp"
#include "row_reading.hpp"

namespace vqr::sync {
namespace {

// `list_ops` reads column 0 as the seq, so `seq` must stay first. The ascending order returns
// entries in the order they were queued.
constexpr std::string_view kSelectUser =
    "SELECT seq, user_id, op, id, payload_json, base_v, local_ts, retry, status, fields_json, sent "
    "FROM pending_ops "
    "WHERE user_id = ? ORDER BY seq ASC";

// Calls `each(row)` for every row of the user, under a read pass, until it
// returns an error.
template <class Each>
Result<Unit> for_each_row(SyncEngine::Impl& impl, const std::string& user_id, Each each) {
  // `each` runs while the connection and the read pass are held. It must not call back into the
  // engine: with a pool of one connection, the inner call would wait for the one its own caller
  // holds.
  return impl.with_connection(detail::AccessGate::Mode::Read,
                              [&](detail::Connection& conn) -> Result<Unit> {
                                auto stmt = conn.prepare(kSelectUser);
                                if (!stmt) return Unexpected(std::move(stmt).error());
                                if (auto done = stmt->bind(1, user_id); !done)
                                  return Unexpected(std::move(done).error());
                                for (;;) {
                                  auto row = stmt->step();
                                  if (!row) return Unexpected(std::move(row).error());
                                  if (!*row) return Unit{};
                                  // The row belongs to the statement and is valid only until the
                                  // next step, so `each` has to copy out what it keeps.
                                  if (auto done = each(stmt->get()); !done)
                                    return Unexpected(std::move(done).error());
                                }
                              });
}

}  // namespace

// All or nothing: the first entry that cannot be read ends the walk, and the entries collected so
// far are dropped with the error. A user without entries gets an empty vector.
Result<std::vector<PendingOp>> SyncEngine::get_ops(const std::string& user_id) {
  std::vector<PendingOp> ops;
  if (auto done = for_each_row(*impl_, user_id,
                               [&](sqlite3_stmt* row) -> Result<Unit> {
                                 auto op = detail::read_entry(row, impl_->box);
                                 if (!op) return Unexpected(std::move(op).error());
                                 ops.push_back(std::move(*op));
                                 return Unit{};
                               });
      !done)
    return Unexpected(std::move(done).error());
  return ops;
}

// Unlike `get_ops`, this carries on past bad entries. If 4 of the entries 3, 4 and 5 cannot be
// read, `entries` holds 3 and 5 and `unreadable` holds 4 with its reason. Only a failure of the
// connection or the statement fails the call.
Result<OpListing> SyncEngine::list_ops(const std::string& user_id) {
  OpListing listing;
  if (auto done =
          for_each_row(*impl_, user_id,
                       [&](sqlite3_stmt* row) -> Result<Unit> {
                         // The seq is the rowid, an integer whatever else the row holds.
                         const std::int64_t seq = sqlite3_column_int64(row, 0);
                         auto op = detail::read_row(row);
                         if (!op) {
                           listing.unreadable.push_back({seq, std::move(op).error().reason});
                           return Unit{};
                         }
                         // Checked before the entry is added, so each row lands in exactly one of
                         // the two lists.
                         if (auto restored = detail::restore_payload(*op, impl_->box); !restored) {
                           listing.unreadable.push_back({seq, restored.error().detail()});
                           return Unit{};
                         }
                         listing.entries.push_back(std::move(*op));
                         return Unit{};
                       });
      !done)
    return Unexpected(std::move(done).error());
  return listing;
}

}  // namespace vqr::sync
