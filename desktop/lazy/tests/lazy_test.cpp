#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "loaders.hpp"

namespace vqr::lazy {
namespace {

// The first use may come from several transfer threads at once: all of them
// get the one table, with libcurl initialised and usable.
TEST(LazyLibraries, FirstUseFromManyThreadsGivesOneWorkingTable) {
  constexpr int kThreads = 8;
  std::vector<const Curl*> curl(kThreads, nullptr);
  std::vector<const Archive*> archive(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      if (auto c = libcurl()) curl[i] = *c;
      if (auto a = libarchive()) archive[i] = *a;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(curl[i], nullptr);
    EXPECT_EQ(curl[i], curl[0]);
    ASSERT_NE(archive[i], nullptr);
    EXPECT_EQ(archive[i], archive[0]);
  }
  CURL* easy = curl[0]->easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(curl[0]->easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  curl[0]->easy_cleanup(easy);
  struct archive* reader = archive[0]->read_new();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(archive[0]->read_free(reader), ARCHIVE_OK);
}

template <class Table>
LoadError error_of(const Expected<Table, LoadError>& got) {
  EXPECT_FALSE(got.has_value());
  return got ? LoadError{} : got.error();
}

// A library that is missing, or is not the one expected, is an error that
// names it and says why.
TEST(LazyLibraries, UnusableLibrariesAreTypedErrorsWithTheReason) {
  struct Case {
    bool curl;
    const char* soname;
    std::string reason;
  };
  const Case cases[] = {
      {true, "libvqr-no-such-library.so.1", "cannot open shared object file"},
      {false, "libvqr-no-such-library.so.1", "cannot open shared object file"},
      {true, "libarchive.so.13", "undefined symbol: curl_global_init"},
      {false, "libcurl.so.4", "undefined symbol: archive_read_new"},
  };
  for (const auto& c : cases) {
    const LoadError error =
        c.curl ? error_of(load_curl(c.soname)) : error_of(load_archive(c.soname));
    EXPECT_EQ(error.library, c.soname);
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << error.reason;
    EXPECT_EQ(error.display(), "cannot load " + std::string(c.soname) + ": " + error.reason);
  }
}

}  // namespace
}  // namespace vqr::lazy
