#include "vqr/test/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fail.hpp"

namespace vqr::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vqr-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder from " + pattern + ": " +
                             std::strerror(errno));
  }
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests take the write right off their folder to make the code under test
  // fail; give it back so that the folder can go.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  if (!ec) fs::remove_all(path_, ec);
  if (ec) detail::fail_loudly("cannot remove " + path_.string() + ": " + ec.message());
}

}  // namespace vqr::test
