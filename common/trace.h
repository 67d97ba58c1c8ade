// Trace outlets of the library: the module log stream of the upgrade
// snapshot and restore, the SDB trace, the store library's trace and the
// system-log alert, plus the checkpoint breadcrumb.
//
// The macros test their switch before anything else, so when an outlet is
// off its arguments are never evaluated and no clock is read.
#pragma once

#include <sys/time.h>

#include <rerido2vore/rerido2vore.h>

#include "pss_store.h"

namespace rerido::trace {

// The module log stream; absent (null) at load.
extern FILE *g_module_log;

void module_log_write(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void module_log_close();
void sdb_trace_write(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void pss_trace_write(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into 256 bytes (cut at 255 characters) and hands the text to the
// system log at priority alert, as data.
void alert(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Clock used by the SDB and store-library traces (gettimeofday) and, in
// whole seconds, by the module log. Tests replace it to pin an instant.
using ClockFn = void (*)(struct timeval *now);
void set_clock(ClockFn fn);  // nullptr restores the system clock

}  // namespace rerido::trace

#define MLOG(...)                                           \
    do {                                                    \
        if (::rerido::trace::g_module_log != nullptr)       \
            ::rerido::trace::module_log_write(__VA_ARGS__); \
    } while (0)

#define SDB_TRACE(...)                                                                    \
    do {                                                                                  \
        if (sdb_debug_enabled_by_app != 0) ::rerido::trace::sdb_trace_write(__VA_ARGS__); \
    } while (0)

#define PSS_TRACE(...)                                                                  \
    do {                                                                                \
        if (libpss2_debugs_enabled != 0) ::rerido::trace::pss_trace_write(__VA_ARGS__); \
    } while (0)

#define SDB_ALERT(...)    ::rerido::trace::alert(__VA_ARGS__)

#define SDB_CHECKPOINT(n) (sdb_assert_line = (n))
