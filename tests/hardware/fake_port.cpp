/*
 * Provides the single definition of the late-call counter that FakePort objects share.
 */
#include "tests/hardware/fake_port.h"

std::atomic<int> FakePort::lateCalls{0};
