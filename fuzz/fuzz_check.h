// What a fuzz target does when an input breaks a property: says which and what it saw, then
// aborts, so that libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition, what)                                                              \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(stderr, "\n%s:%d: property failed: %s\n  %s\n", __FILE__, __LINE__,     \
                         #condition, std::string(what).c_str());                                 \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)
