/*
 * Turns the raw bytes of an SQLite file into rows: a walk follows page numbers from a root down to
 * the leaves, a leaf cell's payload is gathered across its overflow pages, and the resulting
 * record is decoded into values for the caller's callback. The walks, overflow chains, free list
 * and final scan share one bitmap of used pages, which stops loops and decides what the scan still
 * looks at. A caller therefore runs its walks and the free list first and the scan last. Damage is
 * reported through a bool or an empty optional, and reading goes on with the rest.
 */
#include "page_reader.hpp"

#include <cstring>

namespace vqr::sync::detail {
namespace {

constexpr unsigned char kTableInterior = 0x05;
constexpr unsigned char kTableLeaf = 0x0D;
// A table tree deeper than this is a loop or a forgery, never a store file.
constexpr int kMaxDepth = 20;

// The caller checks that at + n lies within the bytes. With n above 4 the leading bytes would be
// shifted out. The bytes 0x10 0x00 give 4096.
std::uint32_t big_endian(std::string_view bytes, std::size_t at, std::size_t n) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < n; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// SQLite's variable-length integer: up to nine bytes, big-endian, seven bits
// each but the ninth, which gives all eight.
std::optional<std::uint64_t> varint(std::string_view bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= bytes.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    if (i == 8) return value << 8 | byte;
    // The top bit only says that another byte follows: 0x81 0x00 gives 1, then 1 << 7 | 0 = 128.
    value = value << 7 | (byte & 0x7f);
    if ((byte & 0x80) == 0) return value;
  }
  return value;
}

// Starting from all ones when the first byte has its top bit set extends the sign: the single byte
// 0xFE gives -2. With n = 8 the starting value is shifted out entirely. Needs n of at least 1,
// since the first byte is read regardless.
std::int64_t signed_big_endian(std::string_view bytes, std::size_t at, std::size_t n) {
  std::uint64_t value = static_cast<unsigned char>(bytes[at]) & 0x80 ? ~std::uint64_t{0} : 0;
  for (std::size_t i = 0; i < n; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return static_cast<std::int64_t>(value);
}

// Types from 12 up carry their length: 17 is a text of (17 - 12) / 2 = 2 bytes, 18 a blob of 3.
// Types 10 and 11 would wrap in the subtraction, so decode_record refuses them before it calls
// this.
std::size_t serial_size(std::uint64_t type) {
  static constexpr std::size_t kFixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  if (type < 10) return kFixed[type];
  return static_cast<std::size_t>((type - 12) / 2);
}

}  // namespace

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // i is below text.size() here, so the subtraction cannot wrap; a sequence cut off by the end
    // of the text is refused.
    if (extra > text.size() - i - 1) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    // Refuses a code written in more bytes than it needs (0xC0 0x80 decodes to 0, below the least
    // 0x80 for two bytes), codes past the Unicode range, and surrogates.
    if (code < kLeast[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::optional<std::vector<CellValue>> decode_record(std::string_view record) {
  std::size_t at = 0;
  const auto header_size = varint(record, at);
  // The header size counts its own varint, so a value below the bytes already read is impossible.
  if (!header_size || *header_size < at || *header_size > record.size()) return std::nullopt;
  std::vector<std::uint64_t> types;
  while (at < *header_size) {
    const auto type = varint(record, at);
    if (!type || *type == 10 || *type == 11) return std::nullopt;
    types.push_back(*type);
  }
  if (at != *header_size) return std::nullopt;
  std::vector<CellValue> values;
  values.reserve(types.size());
  std::size_t body = at;
  for (const std::uint64_t type : types) {
    const std::size_t size = serial_size(type);
    // body never passes record.size(), so the subtraction cannot wrap, and an oversized length
    // fails before any bytes are copied.
    if (size > record.size() - body) return std::nullopt;
    CellValue value;
    if (type == 0) {
      value.kind = CellValue::Kind::Null;
    } else if (type <= 6) {
      value.kind = CellValue::Kind::Integer;
      value.integer = signed_big_endian(record, body, size);
    } else if (type == 7) {
      value.kind = CellValue::Kind::Real;
      const auto bits = static_cast<std::uint64_t>(signed_big_endian(record, body, 8));
      std::memcpy(&value.real, &bits, sizeof bits);
    } else if (type == 8 || type == 9) {
      value.kind = CellValue::Kind::Integer;
      value.integer = type == 9 ? 1 : 0;
    } else {
      value.kind = type % 2 == 0 ? CellValue::Kind::Blob : CellValue::Kind::Text;
      value.bytes.assign(record.substr(body, size));
    }
    body += size;
    values.push_back(std::move(value));
  }
  // Left-over bytes are refused as well, which makes it harder for stray bytes to pass as a row
  // when pages are scanned without a tree.
  if (body != record.size()) return std::nullopt;
  return values;
}

// The order matters to read_file, which stops at the first complete reading and keeps the earlier
// layout on a tie.
std::vector<PageLayout> candidate_layouts(std::string_view file) {
  std::vector<PageLayout> layouts;
  static constexpr char kMagic[] = "SQLite format 3";
  const bool magic = file.size() >= 100 && std::memcmp(file.data(), kMagic, 16) == 0;
  if (file.size() >= 100) {
    const std::uint32_t raw = big_endian(file, 16, 2);
    // 65536 does not fit in the two-byte field, so the format stores it as 1.
    const std::uint32_t size = raw == 1 ? 65536 : raw;
    const std::uint32_t reserved = static_cast<unsigned char>(file[20]);
    // SQLite needs at least 480 usable bytes in a page, so a 512-byte page can reserve 32 at most.
    // This also keeps the subtractions in payload from wrapping.
    if (size >= 512 && (size & (size - 1)) == 0 && reserved + 480 <= size) {
      // The reserved count is believed only beside an intact magic string; otherwise 0 is assumed.
      layouts.push_back({size, magic ? reserved : 0});
    }
  }
  for (std::uint32_t size = 4096; size <= 65536; size *= 2) layouts.push_back({size, 0});
  for (std::uint32_t size = 512; size < 4096; size *= 2) layouts.push_back({size, 0});
  return layouts;
}

// A partial page at the end is not counted: 10000 bytes at 4096 a page give 2 pages. used_ is
// sized from pages_, so pages_ must stay declared before it in the class. Only a view is kept, so
// the file's bytes must outlive the reader.
PageReader::PageReader(std::string_view file, PageLayout layout)
    : file_(file),
      layout_(layout),
      usable_(layout.page_size - layout.reserved),
      pages_(static_cast<std::uint32_t>(file.size() / layout.page_size)),
      used_(pages_ + 1, false) {
  if (!used_.empty()) used_[0] = true;
}

// Pages count from 1. A number out of range gives an empty view, so callers check the size before
// they index used_ with that number.
std::string_view PageReader::page(std::uint32_t number) const {
  if (number == 0 || number > pages_) return {};
  return file_.substr(static_cast<std::size_t>(number - 1) * layout_.page_size, usable_);
}

// A payload longer than what the page holds goes on in a chain of overflow
// pages, each starting with the number of the next.
std::optional<std::string> PageReader::payload(std::uint32_t number, std::size_t at,
                                               std::uint64_t size) {
  const std::string_view bytes = page(number);
  const std::uint64_t max_local = usable_ - 35;
  std::uint64_t local = size;
  if (size > max_local) {
    const std::uint64_t min_local = (usable_ - 12) * 32 / 255 - 23;
    // The local part is chosen so that the overflow pages come out full where possible. With 4096
    // usable bytes, max_local is 4061 and min_local 489: a payload of 5000 keeps 489 + 4511 % 4092
    // = 908 bytes here and sends 4092, exactly one page. For 4500 the sum is 4500, over the
    // maximum, so only 489 stay.
    local = min_local + (size - min_local) % (usable_ - 4);
    if (local > max_local) local = min_local;
  }
  const bool overflow = local < size;
  if (at > bytes.size() || local + (overflow ? 4 : 0) > bytes.size() - at) return std::nullopt;
  std::string out(bytes.substr(at, static_cast<std::size_t>(local)));
  if (!overflow) return out;
  std::uint32_t next = big_endian(bytes, at + static_cast<std::size_t>(local), 4);
  std::vector<std::uint32_t> chain;
  while (out.size() < size) {
    const std::string_view over = page(next);
    // A page already used means that the chain loops or runs into a page claimed elsewhere.
    if (over.size() < 4 || used_[next]) return std::nullopt;
    chain.push_back(next);
    used_[next] = true;
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - out.size(), over.size() - 4));
    out.append(over.substr(4, take));
    next = big_endian(over, 0, 4);
  }
  return out;
}

// False means the page is no readable table leaf and gave no rows. A bad cell only sets damaged,
// which the caller must initialise, and the other cells still come. Callers check used_ first;
// this method does not.
bool PageReader::read_leaf(std::uint32_t number, const std::function<void(PageRow&&)>& row,
                           bool& damaged) {
  const std::string_view bytes = page(number);
  const std::size_t head = header_at(number);
  if (bytes.size() < head + 8 || static_cast<unsigned char>(bytes[head]) != kTableLeaf) {
    return false;
  }
  const std::uint32_t cells = big_endian(bytes, head + 3, 2);
  const std::size_t pointers = head + 8;
  if (pointers + std::size_t{cells} * 2 > bytes.size()) return false;
  // Marked before the cells are read, so an overflow chain leading back to this page is refused.
  used_[number] = true;
  ++leaves_read_;
  for (std::uint32_t i = 0; i < cells; ++i) {
    std::size_t at = big_endian(bytes, pointers + i * 2, 2);
    if (at < pointers + std::size_t{cells} * 2 || at >= bytes.size()) {
      damaged = true;
      continue;
    }
    const auto size = varint(bytes, at);
    const auto rowid = varint(bytes, at);
    // No payload can be longer than the file that holds it.
    if (!size || !rowid || *size > file_.size()) {
      damaged = true;
      continue;
    }
    auto record = payload(number, at, *size);
    auto values = record ? decode_record(*record) : std::nullopt;
    if (!values) {
      damaged = true;
      continue;
    }
    row(PageRow{static_cast<std::int64_t>(*rowid), std::move(*values)});
  }
  return true;
}

bool PageReader::walk(std::uint32_t number, int depth, const std::function<void(PageRow&&)>& row) {
  const std::string_view bytes = page(number);
  const std::size_t head = header_at(number);
  if (depth > kMaxDepth || bytes.size() < head + 12 || used_[number]) return false;
  bool damaged = false;
  if (static_cast<unsigned char>(bytes[head]) == kTableLeaf) {
    return read_leaf(number, row, damaged) && !damaged;
  }
  if (static_cast<unsigned char>(bytes[head]) != kTableInterior) return false;
  const std::uint32_t cells = big_endian(bytes, head + 3, 2);
  const std::size_t pointers = head + 12;
  if (pointers + std::size_t{cells} * 2 > bytes.size()) return false;
  // Marked before descending, so a child that points back up ends the walk there instead of
  // recursing.
  used_[number] = true;
  std::vector<std::uint32_t> children;
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::size_t at = big_endian(bytes, pointers + i * 2, 2);
    if (at < pointers || at + 4 > bytes.size()) {
      damaged = true;
      continue;
    }
    children.push_back(big_endian(bytes, at, 4));
  }
  // The rightmost child sits in the page header, not in a cell, and holds the highest keys, so it
  // goes last.
  children.push_back(big_endian(bytes, head + 8, 4));
  for (const std::uint32_t child : children) {
    if (!walk(child, depth + 1, row)) damaged = true;
  }
  return !damaged;
}

bool PageReader::walk_table(std::uint32_t root, const std::function<void(PageRow&&)>& row) {
  return walk(root, 0, row);
}

// Must run before scan_unreached, or deleted rows would come back as found ones. Stops quietly at
// an unreadable or already used trunk.
void PageReader::skip_free_list(std::uint32_t trunk) {
  // Each trunk page: the next trunk, the number of leaves, the leaves.
  for (std::uint32_t seen = 0; trunk != 0 && seen <= pages_; ++seen) {
    const std::string_view bytes = page(trunk);
    if (bytes.size() < 8 || used_[trunk]) return;
    used_[trunk] = true;
    const std::uint32_t leaves = big_endian(bytes, 4, 4);
    // The count comes from the file, so the end of the page bounds the loop too.
    for (std::uint32_t i = 0; i < leaves && 8 + std::size_t{i} * 4 + 4 <= bytes.size(); ++i) {
      const std::uint32_t leaf = big_endian(bytes, 8 + std::size_t{i} * 4, 4);
      if (leaf != 0 && leaf <= pages_) used_[leaf] = true;
    }
    trunk = big_endian(bytes, 0, 4);
  }
}

// The damage flag is dropped because a page here may be no leaf at all; cells that decode are
// still delivered.
void PageReader::scan_unreached(const std::function<void(PageRow&&)>& row) {
  for (std::uint32_t number = 1; number <= pages_; ++number) {
    if (used_[number]) continue;
    bool damaged = false;
    read_leaf(number, row, damaged);
  }
}

}  // namespace vqr::sync::detail
