/*
 * Builds an error value for each kind of failure and turns it into display text. Every factory
 * passes zero or an empty string for what its kind does not use, and display() picks the wording
 * by kind.
 */
#include "vqr/sync/error.hpp"

namespace vqr::sync {

SyncError SyncError::queue_full(std::int64_t limit) {
  return SyncError(Kind::QueueFull, limit, {});
}

SyncError SyncError::serialization(std::string detail) {
  return SyncError(Kind::Serialization, 0, std::move(detail));
}

SyncError SyncError::storage(std::string detail, int code) {
  return SyncError(Kind::Storage, 0, std::move(detail), code);
}

SyncError SyncError::stale_edit() { return SyncError(Kind::StaleEdit, 0, {}); }

std::string SyncError::display() const {
  switch (kind_) {
    case Kind::QueueFull:
      return "队列已满（上限 " + std::to_string(limit_) + " 条），请恢复在线状态后再写";
    case Kind::Serialization:
      return "序列化失败: " + detail_;
    case Kind::StaleEdit:
      return "本机暂存库中此行的修改已变化，请重新读取后再保存";
    // Storage shares the return after the switch; its code is not part of the text.
    case Kind::Storage:
      break;
  }
  return "本地存储错误: " + detail_;
}

}  // namespace vqr::sync
