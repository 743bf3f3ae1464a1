// Death tests start their child by re-executing the test binary, so the child inherits none of the
// parent's threads (the clock's scheduler among them). Under an emulator (a cross build) the binary
// cannot be executed directly, so there the child is a fork: CTest runs each test in a process of
// its own, and the statement of each death test starts the threads it needs itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport {

inline void UseCleanDeathTestChildren() {
    if (std::getenv("TEVO_TEST_EMULATOR") == nullptr) GTEST_FLAG_SET(death_test_style, "threadsafe");
}

}  // namespace testsupport
