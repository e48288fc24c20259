#pragma once

// A write transaction on one connection: BEGIN IMMEDIATE takes the file's
// write lock at once, so nothing another connection writes can slip between
// the reads and writes inside it. Rolled back on destruction unless
// committed.

#include "connection.hpp"

namespace vqr::sync::detail {

class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);

  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Makes the writes durable. After a failed commit the destructor rolls the
  // transaction back; a call after a successful one is a Storage error.
  Result<Unit> commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}

  Connection* conn_;  // null once committed or moved from
};

}  // namespace vqr::sync::detail
