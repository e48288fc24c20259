#pragma once

#include <cstdint>
#include <string>

#include "vqr/base/expected.hpp"

namespace vqr::sync {

// The store's failures, closed set. Each kind has exactly one display text,
// which is what the UI receives.
class SyncError {
 public:
  enum class Kind { QueueFull, Serialization, Storage, StaleEdit };

  // The user's outbox holds `limit` entries already.
  static SyncError queue_full(std::int64_t limit);
  // A payload could not be written as JSON text; `detail` is the writer's message.
  static SyncError serialization(std::string detail);
  // Opening the file, running a statement, decoding a row or waiting for a
  // connection failed; `detail` is the database layer's (or decoder's) message
  // and `code` SQLite's primary result code when SQLite reported the failure.
  static SyncError storage(std::string detail, int code = 0);
  // An edit was built on another waiting entry of its row than the one the
  // outbox holds now (or on none while one waits, or the reverse): the page
  // has not seen the outbox as it is.
  static SyncError stale_edit();

  Kind kind() const { return kind_; }
  bool is_queue_full() const { return kind_ == Kind::QueueFull; }
  bool is_serialization() const { return kind_ == Kind::Serialization; }
  bool is_storage() const { return kind_ == Kind::Storage; }
  bool is_stale_edit() const { return kind_ == Kind::StaleEdit; }

  // The limit carried by QueueFull; 0 for the other kinds.
  std::int64_t limit() const { return limit_; }
  // The carried message of Serialization and Storage; empty for QueueFull.
  const std::string& detail() const { return detail_; }
  // SQLite's primary result code behind a Storage failure (SQLITE_BUSY,
  // SQLITE_CORRUPT, ...); 0 when the failure is not SQLite's.
  int code() const { return code_; }

  // "队列已满（上限 200 条），请恢复在线状态后再写", "序列化失败: …", "本地存储错误: …",
  // "本机暂存库中此行的修改已变化，请重新读取后再保存".
  std::string display() const;

 private:
  SyncError(Kind kind, std::int64_t limit, std::string detail, int code = 0)
      : kind_(kind), limit_(limit), detail_(std::move(detail)), code_(code) {}

  Kind kind_;
  std::int64_t limit_;
  std::string detail_;
  int code_;
};

template <class T>
using Result = vqr::Expected<T, SyncError>;

}  // namespace vqr::sync
