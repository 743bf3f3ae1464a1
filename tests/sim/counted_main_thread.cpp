// The test's own thread takes part in the simulation from the start: a thread is counted from its
// first wait or register access, and one that arms a model's events before that would let virtual
// time run ahead of it.
#include <gtest/gtest.h>

#include "sim/sim_clock.h"

namespace {

class CountedMainThread : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_NE(sim::SimClock::Instance().Self(), nullptr); }
};

[[maybe_unused]] ::testing::Environment* const kCountedMainThread =
    ::testing::AddGlobalTestEnvironment(new CountedMainThread);

}  // namespace
