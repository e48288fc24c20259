/*
 * Keeps SQLite from playing back a rollback journal that belongs to some other database file.
 * stamp_identity gives a database a lasting nonzero number in its header, and the journal's copy
 * of page 1 carries that number too. set_aside_foreign_journal compares the two and moves a
 * journal that does not match to a new name, which it returns; an empty optional means nothing was
 * moved. It has to run before SQLite first reads the database, as that read is what plays a
 * leftover journal back.
 */
#include "journal_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace vqr::sync::detail {
namespace {

constexpr std::array<unsigned char, 8> kJournalMagic = {0xd9, 0xd5, 0x05, 0xf9,
                                                        0x20, 0xa1, 0x63, 0xd7};
// SQLite's lock bytes sit at 1 GiB; the one after the pending byte is the
// reserved lock a writer holds while its journal is live.
constexpr off_t kReservedByte = 0x40000001;
constexpr std::size_t kIdentityAt = 60;  // user_version in the file header

std::uint32_t big_endian(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills the whole buffer or fails: short reads are continued, and reaching the end of the file
// early counts as failure.
bool read_at(int fd, unsigned char* out, std::size_t size, off_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A power of two shares no bit with the number below it: 512 & 511 is 0, while 513 & 512 is 512.
bool power_of_two_in(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
  return value >= low && value <= high && (value & (value - 1)) == 0;
}

// Whether the journal's copy of page 1 carries `identity` and the file's
// page size. Only the first of its segments is looked at; SQLite writes page
// 1 into it before the first write to the file.
bool journal_shows(int journal, std::uint32_t page_size, std::uint32_t identity) {
  unsigned char head[28];
  struct stat st {};
  if (::fstat(journal, &st) != 0 || !read_at(journal, head, sizeof head, 0)) return false;
  const std::uint32_t sector = big_endian(head + 20);
  const std::uint32_t journal_page = big_endian(head + 24);
  if (!power_of_two_in(sector, 32, 65536) || journal_page != page_size) return false;
  // Each record is a 4-byte page number, the page and a 4-byte checksum. With 4096-byte pages and
  // a 512-byte sector, records start at 512, 4616 and so on.
  const off_t record = static_cast<off_t>(page_size) + 8;
  unsigned char image[kIdentityAt + 4];
  for (off_t at = sector; at + record <= st.st_size; at += record) {
    unsigned char number[4];
    if (!read_at(journal, number, 4, at)) return false;
    if (big_endian(number) != 1) continue;
    return read_at(journal, image, sizeof image, at + 4) &&
           big_endian(image + kIdentityAt) == identity;
  }
  return false;
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

}  // namespace

Result<Unit> stamp_identity(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt) return Unexpected(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return Unexpected(std::move(row).error());
  // A number already set is kept, since journals written under it have to go on matching.
  if (*row && sqlite3_column_int64(stmt->get(), 0) != 0) return Unit{};
  std::uint32_t identity = 0;
  while (identity == 0) sqlite3_randomness(sizeof identity, &identity);
  // user_version is a signed 32-bit value, so the top bit is dropped. That can turn 0x80000000
  // into 0, which would mean unstamped, hence the 1 below.
  identity &= 0x7fffffff;
  if (identity == 0) identity = 1;
  const std::string set = "PRAGMA user_version = " + std::to_string(identity);
  return conn.exec(set.c_str());
}

Result<std::optional<std::string>> set_aside_foreign_journal(const std::string& path) {
  const std::string journal_path = path + "-journal";
  Fd journal{::open(journal_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (journal.fd < 0) return std::optional<std::string>();
  unsigned char magic[8];
  // SQLite plays back only a journal that starts with its magic.
  if (!read_at(journal.fd, magic, sizeof magic, 0) ||
      std::memcmp(magic, kJournalMagic.data(), kJournalMagic.size()) != 0) {
    return std::optional<std::string>();
  }
  Fd db{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  unsigned char header[100];
  bool ours = false;
  if (db.fd >= 0) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kReservedByte;
    lock.l_len = 1;
    // F_GETLK takes no lock; it reports one held by another process that would conflict, or
    // F_UNLCK when there is none.
    if (::fcntl(db.fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) {
      return std::optional<std::string>();  // live: its writer is still at work
    }
    if (read_at(db.fd, header, sizeof header, 0)) {
      // The header's two bytes cannot hold 65536, so SQLite writes 1 for it; bytes 0x10 0x00 give
      // 4096.
      const std::uint32_t raw = std::uint32_t{header[16]} << 8 | header[17];
      const std::uint32_t page_size = raw == 1 ? 65536 : raw;
      const std::uint32_t identity = big_endian(header + kIdentityAt);
      ours = identity != 0 && power_of_two_in(page_size, 512, 65536) &&
             journal_shows(journal.fd, page_size, identity);
    }
  }
  if (ours) return std::optional<std::string>();
  const std::string base = journal_path + ".foreign-" + utc_stamp();
  for (int n = 1; n < 1000; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    // link fails when the name is taken, where rename would overwrite a journal set aside earlier.
    // A second one in the same second gets the ending "-2".
    if (::link(journal_path.c_str(), aside.c_str()) == 0) {
      if (::unlink(journal_path.c_str()) != 0) {
        return Unexpected(SyncError::storage("cannot set aside the journal " + journal_path + ": " +
                                             std::strerror(errno)));
      }
      return std::optional<std::string>(aside);
    }
    if (errno != EEXIST) {
      return Unexpected(SyncError::storage("cannot set aside the journal " + journal_path + ": " +
                                           std::strerror(errno)));
    }
  }
  return Unexpected(SyncError::storage("no free name to set aside the journal " + journal_path));
}

}  // namespace vqr::sync::detail
