#pragma once

#include <QString>

#include <cstdio>
#include <cstdlib>

// An invariant of a fuzz target. A broken one aborts, which libFuzzer keeps as a crash input and the
// replay turns into a failed test; the message says which invariant and on what.
#define FUZZ_CHECK(condition, what)                                                                                    \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n  %s\n", __FILE__, __LINE__, #condition,                \
                qUtf8Printable(QString(what)));                                                                        \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)
