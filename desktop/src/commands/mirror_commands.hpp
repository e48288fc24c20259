#pragma once

// The per-agent copy of what the agent has seen on the server: ledger rows,
// and pages or records of the other screens under keys of the page's choice.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "commands/binder.hpp"
#include "vqr/sync/engine.hpp"

namespace vqr::desktop {

// Ledger rows: an array of objects, each with a string "id".
struct RowList {
  std::vector<nlohmann::json> rows;
};
ArgResult<RowList> read_arg(const ArgReader& in, std::string_view key, std::type_identity<RowList>);

// Row ids: an array of strings.
struct IdList {
  std::vector<std::string> ids;
};
ArgResult<IdList> read_arg(const ArgReader& in, std::string_view key, std::type_identity<IdList>);

// A page's key: 1 to 200 characters.
struct PageKey {
  std::string text;
};
ArgResult<PageKey> read_arg(const ArgReader& in, std::string_view key, std::type_identity<PageKey>);

// A page whose compact JSON text is larger than sync::MIRROR_PAGE_LIMIT.
struct PageTooLarge {
  std::size_t bytes = 0;
  std::string display() const;
};

struct MirrorPutRowsArgs {
  std::string user_id;
  RowList rows;
  static constexpr auto fields() {
    return std::tuple{arg("userId", &MirrorPutRowsArgs::user_id),
                      arg("rows", &MirrorPutRowsArgs::rows)};
  }
};

struct MirrorDeleteRowsArgs {
  std::string user_id;
  IdList ids;
  static constexpr auto fields() {
    return std::tuple{arg("userId", &MirrorDeleteRowsArgs::user_id),
                      arg("ids", &MirrorDeleteRowsArgs::ids)};
  }
};

struct MirrorListRowsArgs {
  std::string user_id;
  static constexpr auto fields() { return std::tuple{arg("userId", &MirrorListRowsArgs::user_id)}; }
};

struct MirrorPutPageArgs {
  std::string user_id;
  PageKey key;
  nlohmann::json value;
  static constexpr auto fields() {
    return std::tuple{arg("userId", &MirrorPutPageArgs::user_id),
                      arg("key", &MirrorPutPageArgs::key), arg("value", &MirrorPutPageArgs::value)};
  }
};

struct MirrorGetPageArgs {
  std::string user_id;
  PageKey key;
  static constexpr auto fields() {
    return std::tuple{arg("userId", &MirrorGetPageArgs::user_id),
                      arg("key", &MirrorGetPageArgs::key)};
  }
};

using MirrorPageError = std::variant<sync::SyncError, PageTooLarge>;

// → the number of rows stored.
sync::Result<nlohmann::json> mirror_put_rows(const MirrorPutRowsArgs& args,
                                             sync::SyncEngine& store);
// → the number of rows removed.
sync::Result<nlohmann::json> mirror_delete_rows(const MirrorDeleteRowsArgs& args,
                                                sync::SyncEngine& store);
// → [{row, syncedAt}] in ascending id order.
sync::Result<nlohmann::json> mirror_list_rows(const MirrorListRowsArgs& args,
                                              sync::SyncEngine& store);
// → null.
vqr::Expected<nlohmann::json, MirrorPageError> mirror_put_page(const MirrorPutPageArgs& args,
                                                               sync::SyncEngine& store);
// → {value, syncedAt}, or null when nothing is kept under the key.
sync::Result<nlohmann::json> mirror_get_page(const MirrorGetPageArgs& args,
                                             sync::SyncEngine& store);

}  // namespace vqr::desktop
