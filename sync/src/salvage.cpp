#include "salvage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "page_reader.hpp"
#include "store_files.hpp"

#include "vqr/sync/engine.hpp"

namespace vqr::sync::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHeaderBytes = 100;
constexpr std::array<unsigned char, 16> kMagic = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                  'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
// Files SQLite keeps beside a database; they belong to the damaged file and
// move with it, or the fresh file would take the old file's journal as its own.
constexpr std::array<std::string_view, 3> kSiblings = {"-journal", "-wal", "-shm"};

SyncError os_error(const std::string& what, const std::string& path) {
  return SyncError::storage(what + " " + path + ": " + std::strerror(errno));
}

std::uint32_t big_endian(const unsigned char* p, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | p[i];
  return value;
}

std::uint32_t page_size_of(const unsigned char* header) {
  const std::uint32_t raw = big_endian(header + 16, 2);
  const std::uint32_t size = raw == 1 ? 65536 : raw;
  const bool power_of_two = size != 0 && (size & (size - 1)) == 0;
  return power_of_two && size >= 512 && size <= 65536 ? size : 0;
}

struct Header {
  std::array<unsigned char, kHeaderBytes> bytes{};
  std::uint64_t file_size = 0;
};

Header header_of(std::string_view file) {
  Header h;
  h.file_size = file.size();
  std::memcpy(h.bytes.data(), file.data(), std::min(file.size(), kHeaderBytes));
  return h;
}

bool magic_intact(const Header& h) {
  return std::memcmp(h.bytes.data(), kMagic.data(), kMagic.size()) == 0;
}

// Fields SQLite refuses a file for ("unsupported file format", "file is not
// a database") although the rest of it may be whole.
bool header_fields_out_of_range(const Header& h) {
  const auto* b = h.bytes.data();
  const auto format = big_endian(b + 44, 4);
  const auto encoding = big_endian(b + 56, 4);
  return b[18] < 1 || b[18] > 2 || b[19] < 1 || b[19] > 2 || b[21] != 64 || b[22] != 32 ||
         b[23] != 32 || format > 4 || encoding > 3;
}

std::string reason_for(const Header& h) {
  if (!magic_intact(h) || h.file_size < kHeaderBytes) return "damaged-header";
  const std::uint32_t page = page_size_of(h.bytes.data());
  if (page == 0 || header_fields_out_of_range(h)) return "damaged-header";
  const std::uint64_t pages = big_endian(h.bytes.data() + 28, 4);
  if (h.file_size % page != 0 || h.file_size < pages * page) return "truncated";
  return "corrupt";
}

std::string column_string(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text == nullptr ? std::string() : std::string(text);
}

// Sets the AUTOINCREMENT counter of `table` to at least `seq`.
Status<SyncError> raise_counter(Connection& conn, const std::string& table, std::int64_t seq) {
  {
    auto raise = conn.prepare("UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = ?");
    if (!raise) return Unexpected(std::move(raise).error());
    if (auto ok = raise->bind(1, seq); !ok) return ok;
    if (auto ok = raise->bind(2, table); !ok) return ok;
    if (auto ok = raise->step(); !ok) return Unexpected(std::move(ok).error());
  }
  if (sqlite3_changes(conn.handle()) > 0) return Unit{};
  auto insert = conn.prepare("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)");
  if (!insert) return Unexpected(std::move(insert).error());
  if (auto ok = insert->bind(1, table); !ok) return ok;
  if (auto ok = insert->bind(2, seq); !ok) return ok;
  if (auto ok = insert->step(); !ok) return Unexpected(std::move(ok).error());
  return Unit{};
}

// When the damaged file's counters could not be read, the numbers it gave
// out are unknown: every AUTOINCREMENT counter then starts at the current
// time in milliseconds, above any count an outbox reaches.
Status<SyncError> floor_counters(Connection& conn) {
  std::vector<std::string> tables;
  {
    auto stmt = conn.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%AUTOINCREMENT%'");
    if (!stmt) return Unexpected(std::move(stmt).error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return Unexpected(std::move(row).error());
      if (!*row) break;
      tables.push_back(column_string(stmt->get(), 0));
    }
  }
  for (const auto& table : tables) {
    if (auto raised = raise_counter(conn, table, now_millis()); !raised) return raised;
  }
  return Unit{};
}

// The tables of the store and their columns in the order a row holds them.
// Rows of any other table, and columns a table does not have here, are not
// carried: what the damaged file declares is never trusted, let alone run.
struct KnownTable {
  std::string_view name;
  std::vector<std::string_view> columns;
  std::size_t required;  // columns every row has; the later ones were added by ALTER
  int rowid_alias;       // column that is the rowid, or -1
};

const KnownTable kPendingOps{"pending_ops",
                             {"seq", "user_id", "op", "id", "payload_json", "base_v", "local_ts",
                              "retry", "status", "fields_json", "sent"},
                             9,
                             0};
const KnownTable kOtherTables[] = {
    {"mirror_rows", {"key", "user_id", "id", "row_json", "synced_at"}, 5, -1},
    {"mirror_pages", {"user_id", "name", "value_json", "synced_at"}, 4, -1},
    {"sync_meta", {"key", "user_id", "name", "value"}, 4, -1},
    {"sync_log", {"id", "ts", "user_id", "event", "detail"}, 5, 0},
};

using Kind = CellValue::Kind;

bool text_in(const CellValue& v, std::initializer_list<std::string_view> allowed) {
  if (v.kind != Kind::Text) return false;
  for (auto a : allowed)
    if (v.bytes == a) return true;
  return false;
}

bool text(const CellValue& v) { return v.kind == Kind::Text && valid_utf8(v.bytes); }
bool text_or_null(const CellValue& v) { return v.kind == Kind::Null || text(v); }
bool integer(const CellValue& v) { return v.kind == Kind::Integer; }

// A row of a known table, fitted to its columns: missing later columns get
// the defaults ALTER gave them, columns this store does not know are
// dropped, and the rowid alias gets the rowid.
std::optional<std::vector<CellValue>> fit(const KnownTable& table, PageRow&& row) {
  auto& v = row.values;
  if (v.size() < table.required) return std::nullopt;
  const std::size_t found = v.size();
  v.resize(table.columns.size());
  for (const CellValue& value : v) {
    if (value.kind == Kind::Text && !valid_utf8(value.bytes)) return std::nullopt;
  }
  if (table.rowid_alias >= 0) {
    CellValue& alias = v[static_cast<std::size_t>(table.rowid_alias)];
    if (alias.kind != Kind::Null && !(integer(alias) && alias.integer == row.rowid)) {
      return std::nullopt;
    }
    alias.kind = Kind::Integer;
    alias.integer = row.rowid;
  }
  if (&table == &kPendingOps && found < 11) {
    v[10].kind = Kind::Integer;  // "sent" came with a default of 0
    v[10].integer = 0;
  }
  return std::move(v);
}

// Outbox entries are recognised by their shape alone too, so that they are
// found on pages no tree leads to any more.
std::optional<std::vector<CellValue>> fit_entry(PageRow&& row) {
  auto fitted = fit(kPendingOps, std::move(row));
  if (!fitted) return std::nullopt;
  const auto& v = *fitted;
  const bool shaped = text(v[1]) && text_in(v[2], {"upsert", "delete"}) && text(v[3]) &&
                      text_or_null(v[4]) && text_or_null(v[5]) && integer(v[6]) && integer(v[7]) &&
                      text_in(v[8], {"pending", "conflict", "stuck"}) && text_or_null(v[9]) &&
                      integer(v[10]);
  if (!shaped) return std::nullopt;
  return fitted;
}

std::optional<std::string> text_of(const CellValue& v) {
  if (v.kind != Kind::Text) return std::nullopt;
  return v.bytes;
}

// What one reading of the file found.
struct Found {
  std::map<std::int64_t, std::vector<CellValue>> entries;
  std::vector<std::pair<const KnownTable*, std::vector<CellValue>>> others;
  std::map<std::string, std::int64_t> counters;
  bool counters_read = false;
  bool complete = true;
};

Found read_with(std::string_view file, PageLayout layout) {
  Found found;
  PageReader reader(file, layout);
  struct Root {
    std::string name;
    std::uint32_t page;
  };
  std::vector<Root> roots;
  const bool schema_whole = reader.walk_table(1, [&](PageRow&& row) {
    auto& v = row.values;
    if (v.size() != 5 || !text_in(v[0], {"table"}) || !integer(v[3])) return;
    auto name = text_of(v[1]);
    if (!name || v[3].integer < 2 || v[3].integer > reader.page_count()) return;
    roots.push_back({*name, static_cast<std::uint32_t>(v[3].integer)});
  });
  if (!schema_whole) found.complete = false;
  if (file.size() >= 100 && std::memcmp(file.data(), kMagic.data(), kMagic.size()) == 0) {
    reader.skip_free_list(big_endian(reinterpret_cast<const unsigned char*>(file.data()) + 32, 4));
  }
  bool entries_walked = false;
  for (const Root& root : roots) {
    const KnownTable* known = nullptr;
    if (root.name == kPendingOps.name) known = &kPendingOps;
    for (const KnownTable& table : kOtherTables)
      if (root.name == table.name) known = &table;
    bool whole = true;
    if (root.name == "sqlite_sequence") {
      whole = reader.walk_table(root.page, [&](PageRow&& row) {
        auto& v = row.values;
        if (v.size() != 2 || !integer(v[1])) return;
        if (auto name = text_of(v[0])) found.counters[*name] = v[1].integer;
      });
      found.counters_read = whole;
    } else if (known == &kPendingOps) {
      if (entries_walked) continue;  // a second table of that name is a forgery
      entries_walked = true;
      whole = reader.walk_table(root.page, [&](PageRow&& row) {
        const std::int64_t rowid = row.rowid;
        if (auto entry = fit_entry(std::move(row))) found.entries.emplace(rowid, std::move(*entry));
      });
    } else if (known != nullptr) {
      whole = reader.walk_table(root.page, [&](PageRow&& row) {
        if (auto fitted = fit(*known, std::move(row))) {
          found.others.emplace_back(known, std::move(*fitted));
        }
      });
    } else {
      // Walked only so that its pages are not taken for lost entries.
      reader.walk_table(root.page, [](PageRow&&) {});
    }
    if (!whole) found.complete = false;
  }
  const std::size_t before = found.entries.size();
  reader.scan_unreached([&](PageRow&& row) {
    const std::int64_t rowid = row.rowid;
    if (auto entry = fit_entry(std::move(row))) found.entries.emplace(rowid, std::move(*entry));
  });
  if (!entries_walked || found.entries.size() != before) found.complete = false;
  if (!found.counters_read) found.complete = false;
  return found;
}

// The header may lie about the page size: every layout is tried and the one
// that gives the most entries wins; the header's own wins a tie.
Found read_file(std::string_view file) {
  std::optional<Found> best;
  for (const PageLayout& layout : candidate_layouts(file)) {
    Found found = read_with(file, layout);
    if (found.complete) return found;
    if (!best || found.entries.size() > best->entries.size()) best = std::move(found);
  }
  if (!best) best.emplace().complete = false;
  return std::move(*best);
}

// Files larger than this are read only up to it; an outbox is far smaller.
constexpr std::size_t kMaxRead = std::size_t{512} << 20;

Result<std::string> read_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Unexpected(os_error("cannot read the damaged outbox", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Unexpected(SyncError::storage("the outbox " + path + " is not a regular file"));
  }
  std::string bytes;
  bytes.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMaxRead));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

Status<SyncError> bind_value(Statement& stmt, int index, const CellValue& v) {
  sqlite3_stmt* s = stmt.get();
  int rc = SQLITE_OK;
  switch (v.kind) {
    case Kind::Null:
      rc = sqlite3_bind_null(s, index);
      break;
    case Kind::Integer:
      rc = sqlite3_bind_int64(s, index, v.integer);
      break;
    case Kind::Real:
      rc = sqlite3_bind_double(s, index, v.real);
      break;
    case Kind::Text:
      rc = sqlite3_bind_text(s, index, v.bytes.data(), static_cast<int>(v.bytes.size()),
                             SQLITE_TRANSIENT);
      break;
    case Kind::Blob:
      rc = sqlite3_bind_blob(s, index, v.bytes.data(), static_cast<int>(v.bytes.size()),
                             SQLITE_TRANSIENT);
      break;
  }
  if (rc != SQLITE_OK) return Unexpected(storage_error(sqlite3_db_handle(s), rc));
  return Unit{};
}

// Inserts one row; false when it breaks a constraint of the table.
Result<bool> put_row(Connection& to, const KnownTable& table, const std::vector<CellValue>& row) {
  std::string sql = "INSERT INTO " + std::string(table.name) + " (";
  for (std::size_t i = 0; i < row.size(); ++i) {
    sql += (i == 0 ? "" : ", ") + std::string(table.columns[i]);
  }
  sql += ") VALUES (?";
  for (std::size_t i = 1; i < row.size(); ++i) sql += ", ?";
  sql += ")";
  auto insert = to.prepare(sql);
  if (!insert) return Unexpected(std::move(insert).error());
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (auto bound = bind_value(*insert, static_cast<int>(i) + 1, row[i]); !bound) {
      return Unexpected(bound.error());
    }
  }
  const int rc = sqlite3_step(insert->get());
  if ((rc & 0xff) == SQLITE_CONSTRAINT) return false;
  if (rc != SQLITE_DONE) return Unexpected(storage_error(to.handle(), rc));
  return true;
}

Status<SyncError> fill(Connection& to, const Found& found, SalvageReport& report) {
  if (auto begun = to.exec("BEGIN"); !begun) return begun;
  for (const auto& [seq, entry] : found.entries) {
    auto put = put_row(to, kPendingOps, entry);
    if (!put) return Unexpected(put.error());
    if (*put) {
      ++report.entries;
    } else {
      report.complete = false;  // a damaged row that no longer fits its table
    }
  }
  for (const auto& [table, row] : found.others) {
    auto put = put_row(to, *table, row);
    if (!put) return Unexpected(put.error());
    if (!*put) report.complete = false;
  }
  // Keys once given out are never given again: each counter is at least what
  // the damaged file recorded, and at least the highest key restored.
  for (const auto& [table, seq] : found.counters) {
    const bool known = table == kPendingOps.name || table == "sync_log";
    if (known) {
      if (auto raised = raise_counter(to, table, seq); !raised) return raised;
    }
  }
  if (!found.entries.empty()) {
    if (auto raised =
            raise_counter(to, std::string(kPendingOps.name), found.entries.rbegin()->first);
        !raised) {
      return raised;
    }
  }
  if (!found.counters_read) {
    if (auto floored = floor_counters(to); !floored) return floored;
  }
  return to.exec("COMMIT");
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void remove_with_siblings(const std::string& path) {
  ::unlink(path.c_str());
  for (auto suffix : kSiblings) ::unlink((path + std::string(suffix)).c_str());
}

// "<file>.<reason>-<UTC time>", with "-2", "-3" ... when that name is taken.
// The damaged file gets the name as a second link first, so there is no
// moment at which it has no name.
Result<std::string> link_aside(const std::string& path, const std::string& reason) {
  const std::string base = path + "." + reason + "-" + utc_stamp();
  for (int n = 1; n < 1000; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    if (::link(path.c_str(), aside.c_str()) == 0) return aside;
    if (errno != EEXIST) return Unexpected(os_error("cannot set aside", path));
  }
  return Unexpected(SyncError::storage("no free name to set aside " + path));
}

void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool is_damage(const SyncError& error) {
  return error.is_storage() && (error.code() == SQLITE_CORRUPT || error.code() == SQLITE_NOTADB);
}

Result<Unit> check_integrity(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA quick_check(1)");
  if (!stmt) return Unexpected(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return Unexpected(std::move(row).error());
  const std::string verdict = *row ? column_string(stmt->get(), 0) : std::string("ok");
  if (verdict == "ok") return Unit{};
  return Unexpected(storage_error("the quick check found damage: " + verdict, SQLITE_CORRUPT));
}

Result<SalvageReport> salvage_store(const ConnectionConfig& config, const SetUp& set_up) {
  const std::string& path = config.path;
  const fs::path file(path);
  const std::string dir = file.parent_path().string();
  const std::string tag = "." + file.filename().string() + "." + std::to_string(::getpid());
  const std::string fresh = (file.parent_path() / (tag + ".fresh")).string();
  struct Cleanup {
    std::string fresh;
    ~Cleanup() { remove_with_siblings(fresh); }
  } cleanup{fresh};
  remove_with_siblings(fresh);

  // Read once into memory and only ever read: the damaged file stays byte
  // for byte as it was found, and its journal is not replayed, since nothing
  // shows that it belongs to this file.
  auto bytes = read_bytes(path);
  if (!bytes) return Unexpected(std::move(bytes).error());
  SalvageReport report;
  report.reason = reason_for(header_of(*bytes));
  const Found found = read_file(*bytes);
  report.complete = found.complete && bytes->size() < kMaxRead;
  {
    ConnectionConfig to_config = config;
    to_config.path = fresh;
    if (auto made = make_store_files_private(fresh); !made) return Unexpected(made.error());
    auto to = Connection::open(to_config);
    if (!to) return Unexpected(std::move(to).error());
    // The fresh file gets the store's own schema, never the damaged file's.
    if (auto made = set_up(**to); !made) return Unexpected(made.error());
    if (auto filled = fill(**to, found, report); !filled) return Unexpected(filled.error());
  }

  auto aside = link_aside(path, report.reason);
  if (!aside) return Unexpected(std::move(aside).error());
  for (auto suffix : kSiblings) {
    const std::string from = path + std::string(suffix);
    if (present(from) && ::rename(from.c_str(), (*aside + std::string(suffix)).c_str()) != 0) {
      return Unexpected(os_error("cannot set aside", from));
    }
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    return Unexpected(os_error("cannot put the salvaged outbox in place of", path));
  }
  sync_directory(dir.empty() ? "." : dir);
  report.set_aside = std::move(*aside);
  return report;
}

DamagedFileReading read_damaged_file(std::string_view bytes) {
  const Found found = read_file(bytes);
  DamagedFileReading reading;
  reading.entries = found.entries.size();
  reading.highest_seq = found.entries.empty() ? 0 : found.entries.rbegin()->first;
  reading.complete = found.complete;
  return reading;
}

bool header_out_of_range(const std::string& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return false;
  return bytes->size() >= kHeaderBytes && header_fields_out_of_range(header_of(*bytes));
}

}  // namespace vqr::sync::detail
