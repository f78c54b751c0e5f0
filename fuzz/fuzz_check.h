// A broken invariant: say which, then trap, so that libFuzzer keeps the input.
#pragma once

#include <cstdio>

#define FUZZ_CHECK(cond)                                                             \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #cond, __FILE__, \
                         __LINE__);                                                  \
            __builtin_trap();                                                        \
        }                                                                            \
    } while (0)
