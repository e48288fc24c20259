#pragma once

#include <string>

namespace vqr::test::detail {

// Records `what` as a failure of the running test (or test suite set-up and
// tear-down). Outside every test, as in the destructor of a static, there is
// nothing left to record it on: it is printed and the program ends with
// status 1, so that the run still fails.
void fail_loudly(const std::string& what);

}  // namespace vqr::test::detail
