#include "salvage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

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

void put_big_endian(unsigned char* p, std::size_t bytes, std::uint32_t value) {
  for (std::size_t i = bytes; i-- > 0; value >>= 8) p[i] = static_cast<unsigned char>(value);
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

Header read_header(const std::string& path) {
  Header h;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return h;
  struct stat st {};
  if (::fstat(fd, &st) == 0) h.file_size = static_cast<std::uint64_t>(st.st_size);
  std::size_t done = 0;
  while (done < kHeaderBytes) {
    const ssize_t n = ::pread(fd, h.bytes.data() + done, kHeaderBytes - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return h;
}

bool magic_intact(const Header& h) {
  return std::memcmp(h.bytes.data(), kMagic.data(), kMagic.size()) == 0;
}

std::string reason_for(const Header& h) {
  if (!magic_intact(h) || h.file_size < kHeaderBytes) return "damaged-header";
  const std::uint32_t page = page_size_of(h.bytes.data());
  if (page == 0) return "damaged-header";
  const std::uint64_t pages = big_endian(h.bytes.data() + 28, 4);
  if (h.file_size % page != 0 || h.file_size < pages * page) return "truncated";
  return "corrupt";
}

// Puts the fields of the header that SQLite insists on back in their legal
// range, in the working copy only, and makes the page count that of the
// whole pages the file still has (SQLite refuses a file shorter than its
// header says); the content of the pages is left alone.
Status<SyncError> mend_header(const std::string& path, const Header& found) {
  std::array<unsigned char, kHeaderBytes> h = found.bytes;
  std::memcpy(h.data(), kMagic.data(), kMagic.size());
  std::uint32_t page = page_size_of(h.data());
  if (page == 0) {
    page = 4096;
    put_big_endian(h.data() + 16, 2, page);
    h[20] = 0;
  }
  h[18] = h[19] = 1;
  h[21] = 64;
  h[22] = 32;
  h[23] = 32;
  // The page count is taken from the file's size.
  put_big_endian(h.data() + 28, 4, static_cast<std::uint32_t>(found.file_size / page));
  put_big_endian(h.data() + 92, 4, big_endian(h.data() + 24, 4));
  // Only reads follow: an empty free list cannot mislead them.
  put_big_endian(h.data() + 32, 4, 0);
  put_big_endian(h.data() + 36, 4, 0);
  if (const auto format = big_endian(h.data() + 44, 4); format < 1 || format > 4) {
    put_big_endian(h.data() + 44, 4, 4);
  }
  if (const auto encoding = big_endian(h.data() + 56, 4); encoding < 1 || encoding > 3) {
    put_big_endian(h.data() + 56, 4, 1);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(os_error("cannot open the working copy", path));
  const bool ok = ::pwrite(fd, h.data(), h.size(), 0) == static_cast<ssize_t>(h.size()) &&
                  ::ftruncate(fd, static_cast<off_t>(found.file_size / page * page)) == 0;
  ::close(fd);
  if (!ok) return Unexpected(os_error("cannot write the working copy", path));
  return Unit{};
}

std::string sql_name(std::string_view name) {
  std::string text = "\"";
  for (char c : name) {
    if (c == '"') text.push_back('"');
    text.push_back(c);
  }
  return text + "\"";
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

struct SchemaItem {
  std::string type, name, sql;
};

class Copier {
 public:
  Copier(Connection& from, Connection& to, SalvageReport& report)
      : from_(from), to_(to), report_(report) {}

  Status<SyncError> run() {
    auto items = read_schema();
    if (!items) {
      // Nothing of the old file can be read: the fresh file stays empty.
      report_.complete = false;
      return Unit{};
    }
    if (auto begun = to_.exec("BEGIN"); !begun) return begun;
    for (const auto& item : *items) {
      if (item.type != "table") continue;
      if (auto made = to_.exec(item.sql.c_str()); !made) return made;
      if (auto copied = copy_rows(item.name); !copied) return copied;
    }
    for (const auto& item : *items) {
      // The schema step makes its own indexes again; one that no longer
      // fits the rows that were saved is left out.
      if (item.type == "index" && !to_.exec(item.sql.c_str())) report_.complete = false;
    }
    if (auto counters = carry_counters(); !counters) return counters;
    if (auto version = carry_user_version(); !version) return version;
    return to_.exec("COMMIT");
  }

  // Whether the counters of the AUTOINCREMENT keys could be read.
  bool counters_read() const { return counters_read_; }

 private:
  std::optional<std::vector<SchemaItem>> read_schema() {
    auto stmt = from_.prepare(
        "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL "
        "AND type IN ('table', 'index') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
        "ORDER BY rowid");
    if (!stmt) return std::nullopt;
    std::vector<SchemaItem> items;
    for (;;) {
      auto row = stmt->step();
      if (!row) {
        report_.complete = false;
        break;
      }
      if (!*row) break;
      items.push_back({column_string(stmt->get(), 0), column_string(stmt->get(), 1),
                       column_string(stmt->get(), 2)});
    }
    return items;
  }

  // Reads forwards in key order up to the first page that fails, then
  // backwards from the end down to it, which saves the rows on both sides of
  // one damaged stretch. Tables without a rowid are read forwards only.
  Status<SyncError> copy_rows(const std::string& table) {
    const std::string name = sql_name(table);
    std::optional<std::int64_t> last;
    bool broken = false;
    bool has_rowid = true;
    {
      auto forward = from_.prepare("SELECT rowid, * FROM " + name + " ORDER BY rowid");
      if (forward) {
        if (auto done = pour(*forward, table, last, broken); !done) return done;
      } else {
        has_rowid = false;
        auto plain = from_.prepare("SELECT NULL, * FROM " + name);
        if (!plain) {
          report_.complete = false;
          return Unit{};
        }
        if (auto done = pour(*plain, table, last, broken); !done) return done;
      }
    }
    if (!broken) return Unit{};
    report_.complete = false;
    if (!has_rowid) return Unit{};
    auto backward =
        from_.prepare("SELECT rowid, * FROM " + name + " WHERE rowid > ? ORDER BY rowid DESC");
    if (!backward) return Unit{};
    if (auto bound = backward->bind(1, last.value_or(INT64_MIN)); !bound) return Unit{};
    std::optional<std::int64_t> ignored;
    return pour(*backward, table, ignored, broken);
  }

  // Inserts each row `select` gives until it ends or fails; `broken` tells
  // which. Failures of the fresh file end the salvage.
  Status<SyncError> pour(Statement& select, const std::string& table,
                         std::optional<std::int64_t>& last, bool& broken) {
    sqlite3_stmt* from = select.get();
    const int columns = sqlite3_column_count(from) - 1;
    std::string sql = "INSERT INTO " + sql_name(table) + " VALUES (";
    for (int i = 0; i < columns; ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    auto insert = to_.prepare(sql);
    if (!insert) return Unexpected(std::move(insert).error());
    sqlite3_stmt* into = insert->get();
    broken = false;
    for (;;) {
      const int rc = sqlite3_step(from);
      if (rc == SQLITE_DONE) return Unit{};
      if (rc != SQLITE_ROW) {
        broken = true;
        return Unit{};
      }
      if (sqlite3_column_type(from, 0) == SQLITE_INTEGER) last = sqlite3_column_int64(from, 0);
      sqlite3_reset(into);
      sqlite3_clear_bindings(into);
      for (int i = 0; i < columns; ++i)
        sqlite3_bind_value(into, i + 1, sqlite3_column_value(from, i + 1));
      const int put = sqlite3_step(into);
      if ((put & 0xff) == SQLITE_CONSTRAINT) {
        report_.complete = false;  // a damaged row that no longer fits its table
        continue;
      }
      if (put != SQLITE_DONE) return Unexpected(storage_error(to_.handle(), put));
      if (table == "pending_ops") ++report_.entries;
    }
  }

  // Keys once given out are never given again: each counter is at least what
  // the damaged file recorded.
  Status<SyncError> carry_counters() {
    std::vector<std::pair<std::string, std::int64_t>> found;
    if (auto stmt = from_.prepare("SELECT name, seq FROM sqlite_sequence")) {
      for (;;) {
        auto row = stmt->step();
        if (!row) break;
        if (!*row) {
          counters_read_ = true;
          break;
        }
        found.emplace_back(column_string(stmt->get(), 0), sqlite3_column_int64(stmt->get(), 1));
      }
    }
    if (!counters_read_) report_.complete = false;
    for (const auto& [table, seq] : found) {
      if (auto raised = raise_counter(to_, table, seq); !raised) return raised;
    }
    return Unit{};
  }

  Status<SyncError> carry_user_version() {
    auto stmt = from_.prepare("PRAGMA user_version");
    if (!stmt) return Unit{};
    auto row = stmt->step();
    if (!row || !*row) return Unit{};
    const std::string set =
        "PRAGMA user_version = " + std::to_string(sqlite3_column_int64(stmt->get(), 0));
    return to_.exec(set.c_str());
  }

  Connection& from_;
  Connection& to_;
  SalvageReport& report_;
  bool counters_read_ = false;
};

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
  const std::string work = (file.parent_path() / (tag + ".salvage")).string();
  const std::string fresh = (file.parent_path() / (tag + ".fresh")).string();
  struct Cleanup {
    std::string work, fresh;
    ~Cleanup() {
      remove_with_siblings(work);
      remove_with_siblings(fresh);
    }
  } cleanup{work, fresh};
  remove_with_siblings(work);
  remove_with_siblings(fresh);

  const Header header = read_header(path);
  SalvageReport report;
  report.reason = reason_for(header);
  report.complete = true;

  std::error_code ec;
  fs::copy_file(path, work, fs::copy_options::overwrite_existing, ec);
  if (!ec && present(path + "-journal")) {
    fs::copy_file(path + "-journal", work + "-journal", fs::copy_options::overwrite_existing, ec);
  }
  if (ec) return Unexpected(SyncError::storage("cannot copy " + path + ": " + ec.message()));
  if (report.reason != "corrupt" && header.file_size >= kHeaderBytes) {
    if (auto mended = mend_header(work, header); !mended) return Unexpected(mended.error());
  }
  {
    ConnectionConfig from_config = config;
    from_config.path = work;
    ConnectionConfig to_config = config;
    to_config.path = fresh;
    auto to = Connection::open(to_config);
    if (!to) return Unexpected(std::move(to).error());
    bool counters_read = false;
    if (auto from = Connection::open(from_config)) {
      Copier copier(**from, **to, report);
      if (auto copied = copier.run(); !copied) return Unexpected(copied.error());
      counters_read = copier.counters_read();
    } else {
      report.complete = false;
    }
    // The fresh file gets the schema it would get on opening, so that its
    // counters exist to be raised.
    if (auto made = set_up(**to); !made) return Unexpected(made.error());
    if (!counters_read) {
      if (auto floored = floor_counters(**to); !floored) return Unexpected(floored.error());
    }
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

}  // namespace vqr::sync::detail
