// Argument checks of the library's entry points, in the manner of an
// assert-argument macro: when the condition does not hold, the call writes
// one trace line and answers without doing anything else.
#pragma once

#include "trace.h"

// "<fn>: rejected null argument" on the module log, and SDB_ERR_REJECTED.
#define RERIDO_ASSERT_ARG(ok, fn) \
    RERIDO_ASSERT_ARG_WITH(ok, SDB_ERR_REJECTED, MLOG, "%s: rejected null argument\n", fn)

// The general form: the outlet (MLOG, SDB_TRACE, PSS_TRACE) and the line are
// the caller's, and so is the answer, evaluated only when the check fails,
// after the line (a driver ends its log as it does on every other path).
#define RERIDO_ASSERT_ARG_WITH(ok, answer, outlet, ...) \
    do {                                                \
        if (!(ok)) {                                    \
            outlet(__VA_ARGS__);                        \
            return (answer);                            \
        }                                               \
    } while (0)
