#include "transaction.hpp"

namespace vqr::sync::detail {
namespace {

Result<Unit> run(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return Unexpected(std::move(stmt).error());
  auto done = stmt->step();
  if (!done) return Unexpected(std::move(done).error());
  return Unit{};
}

}  // namespace

Result<Transaction> Transaction::begin(Connection& conn) {
  if (auto begun = run(conn, "BEGIN IMMEDIATE"); !begun) return Unexpected(begun.error());
  return Transaction(conn);
}

Transaction::~Transaction() {
  // A failed COMMIT may have ended the transaction already (SQLite rolls back
  // on some errors); ROLLBACK then has nothing to do.
  if (conn_ != nullptr && conn_->in_transaction()) (void)run(*conn_, "ROLLBACK");
}

Result<Unit> Transaction::commit() {
  if (conn_ == nullptr) return Unexpected(SyncError::storage("transaction already ended"));
  auto done = run(*conn_, "COMMIT");
  if (!done) return done;
  conn_ = nullptr;
  return Unit{};
}

}  // namespace vqr::sync::detail
