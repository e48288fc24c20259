/*
 * Turns a failure in support code into a failed test while a suite is current, and into a failed
 * process otherwise.
 */
#include "fail.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace vqr::test::detail {

void fail_loudly(const std::string& what) {
  if (::testing::UnitTest::GetInstance()->current_test_suite() != nullptr) {
    ADD_FAILURE() << what;
    return;
  }
  std::fprintf(stderr, "test support: %s\n", what.c_str());
  std::fflush(stderr);
  // _Exit runs no further static destructors or atexit handlers and need not flush stdio, hence
  // the explicit flush.
  std::_Exit(1);
}

}  // namespace vqr::test::detail
