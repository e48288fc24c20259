/*
 * Fills a table of libarchive function pointers by name through a Binder and hands one
 * process-wide copy to callers. load_archive opens the library, binds each slot and checks the
 * result once at the end; libarchive runs it on the first call and keeps the outcome, success or
 * failure.
 */
#include <mutex>

#include "library.hpp"
#include "loaders.hpp"

namespace vqr::lazy {

Expected<Archive, LoadError> load_archive(const char* soname) {
  auto bind = Binder::open(soname);
  if (!bind) return Unexpected(std::move(bind).error());
  Archive a{};
  (*bind)(a.read_new, "archive_read_new");
  (*bind)(a.read_free, "archive_read_free");
  (*bind)(a.read_support_filter_gzip, "archive_read_support_filter_gzip");
  (*bind)(a.read_support_format_tar, "archive_read_support_format_tar");
  (*bind)(a.read_open_memory, "archive_read_open_memory");
  (*bind)(a.read_next_header, "archive_read_next_header");
  (*bind)(a.read_data_block, "archive_read_data_block");
  (*bind)(a.filter_code, "archive_filter_code");
  (*bind)(a.error_string, "archive_error_string");
  (*bind)(a.write_disk_new, "archive_write_disk_new");
  (*bind)(a.write_disk_set_options, "archive_write_disk_set_options");
  (*bind)(a.write_header, "archive_write_header");
  (*bind)(a.write_data_block, "archive_write_data_block");
  (*bind)(a.write_finish_entry, "archive_write_finish_entry");
  (*bind)(a.write_close, "archive_write_close");
  (*bind)(a.write_free, "archive_write_free");
  (*bind)(a.entry_pathname, "archive_entry_pathname");
  (*bind)(a.entry_set_pathname, "archive_entry_set_pathname");
  (*bind)(a.entry_hardlink, "archive_entry_hardlink");
  (*bind)(a.entry_symlink, "archive_entry_symlink");
  (*bind)(a.entry_filetype, "archive_entry_filetype");
  (*bind)(a.entry_perm, "archive_entry_perm");
  (*bind)(a.entry_set_perm, "archive_entry_set_perm");
  // The binder remembers a missing name instead of reporting it slot by slot, so this check must
  // come before the table is returned. On failure the library is closed and no partly filled table
  // gets out.
  if (auto done = bind->finish(); !done) return Unexpected(std::move(done).error());
  return a;
}

Expected<const Archive*, LoadError> libarchive() {
  static std::once_flag once;
  // Never freed: a transfer thread still ending at exit may use the table.
  static const Expected<Archive, LoadError>* outcome = nullptr;
  std::call_once(
      once, [] { outcome = new Expected<Archive, LoadError>(load_archive("libarchive.so.13")); });
  // call_once returns only after the load has completed, so outcome is set here and can be read
  // without a lock.
  if (!*outcome) return Unexpected(outcome->error());
  return &outcome->value();
}

}  // namespace vqr::lazy
