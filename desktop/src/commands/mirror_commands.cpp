/*
 * Checks the arguments of the mirror commands and moves ledger rows and pages between the page and
 * the local store, per user. The read_arg overloads refuse a whole list for one bad element, so a
 * handler never sees part of one. Handlers pass store errors on unchanged; only saving a page adds
 * a failure of its own, for a value over the size limit.
 */
#include "commands/mirror_commands.hpp"

namespace vqr::desktop {

namespace {

// Counted in characters, not bytes: 200 Chinese characters take 600 bytes and still fit.
constexpr std::size_t kMaxKeyChars = 200;

ArgError wrong(const ArgReader& in, std::string_view key, std::string detail) {
  return ArgError{in.command(), std::string(key), std::move(detail)};
}

// Characters of UTF-8 text (the argument reader has checked it is UTF-8).
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so each character counts once, by
  // its first byte. "é" is C3 A9: C3 counts, A9 does not, giving 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// `name` becomes the key that holds the value: "row" in a listing, "value" for a page.
nlohmann::json item_json(const sync::MirrorItem& item, const char* name) {
  return nlohmann::json{{name, item.value}, {"syncedAt", item.synced_at}};
}

}  // namespace

ArgResult<RowList> read_arg(const ArgReader& in, std::string_view key,
                            std::type_identity<RowList>) {
  auto value = in.value(key);
  if (!value) return vqr::Unexpected(std::move(value).error());
  if (!value->is_array()) {
    return vqr::Unexpected(wrong(in, key, ipc::invalid_type(*value, "an array of ledger rows")));
  }
  RowList list;
  for (std::size_t i = 0; i < value->size(); ++i) {
    const auto& row = (*value)[i];
    // find is meant for objects, so any other element gets end() and is caught by the test below.
    const auto id = row.is_object() ? row.find("id") : row.end();
    // The order matters: the iterator is read only once it is known to point at a member, and
    // get_ref would throw on an id that is not a string.
    if (!row.is_object() || id == row.end() || !id->is_string() ||
        id->get_ref<const std::string&>().empty()) {
      // The index counts from 0, so a bad second row is reported as "row 1".
      return vqr::Unexpected(wrong(
          in, key,
          "row " + std::to_string(i) + ": expected an object with a non-empty string \"id\""));
    }
    list.rows.push_back(row);
  }
  return list;
}

ArgResult<IdList> read_arg(const ArgReader& in, std::string_view key, std::type_identity<IdList>) {
  auto value = in.value(key);
  if (!value) return vqr::Unexpected(std::move(value).error());
  if (!value->is_array()) {
    return vqr::Unexpected(wrong(in, key, ipc::invalid_type(*value, "an array of row ids")));
  }
  IdList list;
  // An empty array passes and gives an empty list.
  for (const auto& id : *value) {
    if (!id.is_string()) {
      return vqr::Unexpected(wrong(in, key, ipc::invalid_type(id, "a row id (string)")));
    }
    list.ids.push_back(id.get<std::string>());
  }
  return list;
}

ArgResult<PageKey> read_arg(const ArgReader& in, std::string_view key,
                            std::type_identity<PageKey>) {
  auto text = in.string(key);
  if (!text) return vqr::Unexpected(std::move(text).error());
  if (text->empty() || char_count(*text) > kMaxKeyChars) {
    return vqr::Unexpected(wrong(
        in, key,
        "invalid value, expected a key of 1 to " + std::to_string(kMaxKeyChars) + " characters"));
  }
  return PageKey{std::move(*text)};
}

// The 4 MiB is written into the text, so it has to be kept in step with sync::MIRROR_PAGE_LIMIT by
// hand.
std::string PageTooLarge::display() const {
  return "此页数据过大（" + std::to_string(bytes) + " 字节，上限 4 MiB），未保存到本机副本";
}

sync::Result<nlohmann::json> mirror_put_rows(const MirrorPutRowsArgs& args,
                                             sync::SyncEngine& store) {
  auto stored = store.mirror_put_rows(args.user_id, args.rows.rows);
  if (!stored) return vqr::Unexpected(std::move(stored).error());
  return *stored;
}

sync::Result<nlohmann::json> mirror_delete_rows(const MirrorDeleteRowsArgs& args,
                                                sync::SyncEngine& store) {
  auto removed = store.mirror_delete_rows(args.user_id, args.ids.ids);
  if (!removed) return vqr::Unexpected(std::move(removed).error());
  return *removed;
}

sync::Result<nlohmann::json> mirror_list_rows(const MirrorListRowsArgs& args,
                                              sync::SyncEngine& store) {
  auto rows = store.mirror_rows(args.user_id);
  if (!rows) return vqr::Unexpected(std::move(rows).error());
  nlohmann::json items = nlohmann::json::array();
  for (const auto& row : *rows) items.push_back(item_json(row, "row"));
  return items;
}

vqr::Expected<nlohmann::json, MirrorPageError> mirror_put_page(const MirrorPutPageArgs& args,
                                                               sync::SyncEngine& store) {
  // Measured as it would be stored; the argument reader has checked the text
  // is UTF-8, so the dump cannot fail.
  const std::size_t bytes = args.value.dump().size();
  // A page of exactly the limit is accepted; a larger one is refused before the store is touched,
  // so it changes nothing there.
  if (bytes > sync::MIRROR_PAGE_LIMIT) return vqr::Unexpected(MirrorPageError(PageTooLarge{bytes}));
  auto put = store.mirror_put_page(args.user_id, args.key.text, args.value);
  if (!put) return vqr::Unexpected(MirrorPageError(std::move(put).error()));
  // Becomes JSON null: the call succeeded and has nothing to report.
  return nullptr;
}

sync::Result<nlohmann::json> mirror_get_page(const MirrorGetPageArgs& args,
                                             sync::SyncEngine& store) {
  auto page = store.mirror_page(args.user_id, args.key.text);
  if (!page) return vqr::Unexpected(std::move(page).error());
  // Two levels are unwrapped: the outer one says whether the read worked, the inner one whether
  // the page exists. A page that was never saved is a success that answers null.
  if (!*page) return nullptr;
  return item_json(**page, "value");
}

}  // namespace vqr::desktop
