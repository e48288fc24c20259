#pragma once

// A downloaded package on disk instead of in memory, reachable only through
// this object: an unnamed file, 0600, made in a folder (0700) of its own that
// is removed again at once. What is verified and what is installed are the
// same bytes, read from that one descriptor.

#include <cstdint>
#include <filesystem>
#include <span>

#include "vqr/updater/result.hpp"

namespace vqr::updater {

// The file's bytes mapped read-only, for as long as the view lives.
class PackageView {
 public:
  PackageView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ~PackageView();
  PackageView(PackageView&& other) noexcept;
  PackageView& operator=(PackageView&&) = delete;
  PackageView(const PackageView&) = delete;
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

class PackageFile {
 public:
  // Makes the file in a fresh private folder under `parent`, which is made
  // when missing.
  static Result<PackageFile> create(const std::filesystem::path& parent);
  ~PackageFile();
  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&&) = delete;
  PackageFile(const PackageFile&) = delete;

  Status append(const char* data, std::size_t size);
  std::uint64_t size() const { return size_; }
  Result<PackageView> view() const;

 private:
  explicit PackageFile(int fd) : fd_(fd) {}
  int fd_;
  std::uint64_t size_ = 0;
};

}  // namespace vqr::updater
