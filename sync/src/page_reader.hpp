#pragma once

// Reads table rows straight from the bytes of a damaged store file, page by
// page, without SQLite: nothing the file says is ever run, and a page SQLite
// gives up on costs only that page.
//
// We read the b-tree pages ourselves rather than build SQLite's recover
// extension: that extension needs the sqlite_dbpage table, which the
// system's SQLite lacks, so it would mean a second, private copy of the
// whole SQLite library in the host; and it still trusts the file header
// (it recovers nothing once the header is garbled) and replays whatever
// journal lies beside the file. The store's own tables are few and known, so
// a reader that knows their rows can also find them on pages no tree points
// to any more.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vqr::sync::detail {

struct CellValue {
  enum class Kind { Null, Integer, Real, Text, Blob };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text or blob
};

struct PageRow {
  std::int64_t rowid = 0;
  std::vector<CellValue> values;
};

// The page size and the bytes each page reserves at its end.
struct PageLayout {
  std::uint32_t page_size = 0;
  std::uint32_t reserved = 0;
};

class PageReader {
 public:
  PageReader(std::string_view file, PageLayout layout);

  std::uint32_t page_count() const { return pages_; }

  // Calls `row` for each row of the table tree rooted at `root`, in key
  // order. False when a page of the tree could not be read; the rows of the
  // other pages still come.
  bool walk_table(std::uint32_t root, const std::function<void(PageRow&&)>& row);

  // Leaves out the pages of the free list that starts at `first_trunk`: they
  // hold rows deleted long ago.
  void skip_free_list(std::uint32_t first_trunk);

  // Calls `row` for each row on table leaf pages that no walk reached and
  // that are not free.
  void scan_unreached(const std::function<void(PageRow&&)>& row);

  // Table leaf pages a walk or a scan read.
  std::size_t leaves_read() const { return leaves_read_; }

 private:
  bool read_leaf(std::uint32_t page, const std::function<void(PageRow&&)>& row, bool& damaged);
  bool walk(std::uint32_t page, int depth, const std::function<void(PageRow&&)>& row);
  std::optional<std::string> payload(std::uint32_t page, std::size_t at, std::uint64_t size);
  std::string_view page(std::uint32_t number) const;
  std::size_t header_at(std::uint32_t number) const { return number == 1 ? 100 : 0; }

  std::string_view file_;
  PageLayout layout_;
  std::uint32_t usable_ = 0;
  std::uint32_t pages_ = 0;
  std::vector<bool> used_;
  std::size_t leaves_read_ = 0;
};

// Decodes one record: its header of serial types, then the values. Nullopt
// when the record does not fit its bytes.
std::optional<std::vector<CellValue>> decode_record(std::string_view record);

// Whether `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// The layouts worth trying for a file whose header may lie: the header's
// own first, then every page size SQLite allows.
std::vector<PageLayout> candidate_layouts(std::string_view file);

}  // namespace vqr::sync::detail
