/*
 * Writes the library's diagnostics to three streams and the system log. The writers for the
 * streams return early when their switch or stream is off, format the caller's message into a
 * Tail, then print it behind a time prefix and flush. The SDB and store-library traces share
 * write_traced and differ in their switches and in the process and thread fields; the module log
 * builds its own calendar prefix. The stream behind the module log is owned here once installed:
 * replacing or closing it calls fclose.
 */
#include "trace.h"

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern "C" {
RERIDO_API int sdb_debug_enabled_by_app = 0;
RERIDO_API int sdb_debug_unformat = 0;
RERIDO_API FILE *sdb_debug_fp = nullptr;
// Number given to the latest SDB_CHECKPOINT; each checkpoint overwrites the one before.
RERIDO_API int sdb_assert_line = 0;
RERIDO_API uint32_t pss_psa_log = 0;
RERIDO_API uint32_t infraconvert_mts_q = 0;
}

namespace rerido::trace {

FILE *g_module_log = nullptr;

namespace {

void system_clock(struct timeval *now) {
    gettimeofday(now, nullptr);
}

ClockFn g_clock = system_clock;

// The formatted message tail. Lines are short, so the inline buffer nearly
// always suffices; a longer one goes to the heap, and if that fails the line
// is written cut rather than not at all. Nothing here throws.
class Tail {
public:
    Tail(const char *fmt, va_list ap) {
        va_list again;
        // The first vsnprintf consumes ap, so a second pass over the arguments needs this copy,
        // taken beforehand.
        va_copy(again, ap);
        int n = vsnprintf(inline_, sizeof inline_, fmt, ap);
        // n leaves out the terminating NUL: 1023 characters still fit inline_, while 1024 need a
        // heap block of 1025 bytes.
        if (n >= 0 && static_cast<size_t>(n) >= sizeof inline_) {
            heap_ = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
            if (heap_ != nullptr) vsnprintf(heap_, static_cast<size_t>(n) + 1, fmt, again);
        } else if (n < 0) {
            inline_[0] = '\0';
        }
        va_end(again);
    }
    ~Tail() { free(heap_); }
    // A copy would share heap_ and free it twice.
    Tail(const Tail &) = delete;
    Tail &operator=(const Tail &) = delete;
    const char *c_str() const { return heap_ != nullptr ? heap_ : inline_; }

private:
    char inline_[1024];
    char *heap_ = nullptr;
};

// One prefixed line with one formatted write and a flush. with_ids adds the
// process and thread fields of the SDB trace.
void write_traced(FILE *fp, int unformat, bool with_ids, const Tail &tail) {
    // A switch turned on before its stream was set: the line has nowhere
    // to go, and writing through a null stream would crash the caller.
    if (fp == nullptr) return;
    struct timeval now;
    g_clock(&now);
    // The raw form does not pad: 7 s and 42 us print as 7:42, where the calendar form ends in
    // .000042.
    if (unformat != 0) {
        if (with_ids)
            fprintf(fp, "%lu:%lu pid %d thrid %lu %s", static_cast<unsigned long>(now.tv_sec),
                    static_cast<unsigned long>(now.tv_usec), static_cast<int>(getpid()),
                    static_cast<unsigned long>(pthread_self()), tail.c_str());
        else
            fprintf(fp, "%lu:%ld %s", static_cast<unsigned long>(now.tv_sec),
                    static_cast<long>(now.tv_usec), tail.c_str());
    } else {
        struct tm tm;
        time_t secs = now.tv_sec;
        // If the conversion fails, the zeroed fields print as 1900-01-00 00:00:00 and the message
        // is still written.
        if (localtime_r(&secs, &tm) == nullptr) tm = {};
        if (with_ids)
            fprintf(fp, "%04d-%02d-%02d %02d:%02d:%02d.%06u pid %d thrid %lu %s", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<unsigned>(now.tv_usec), static_cast<int>(getpid()),
                    static_cast<unsigned long>(pthread_self()), tail.c_str());
        else
            fprintf(fp, "%04d-%02d-%02d %02d:%02d:%02d.%06u %s", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<unsigned>(now.tv_usec), tail.c_str());
    }
    // Hands the line to the system at once, so a later crash of the process does not lose it.
    fflush(fp);
}

}  // namespace

void set_clock(ClockFn fn) {
    g_clock = fn != nullptr ? fn : system_clock;
}

void module_log_write(const char *fmt, ...) {
    if (g_module_log == nullptr) return;
    struct timeval now;
    g_clock(&now);
    time_t secs = now.tv_sec;
    struct tm tm;
    char cal[64];
    if (localtime_r(&secs, &tm) == nullptr || asctime_r(&tm, cal) == nullptr) cal[0] = '\0';
    va_list ap;
    va_start(ap, fmt);
    Tail tail(fmt, ap);
    va_end(ap);
    // asctime_r ends its text with a newline after 24 characters; the precision drops it so the
    // message stays on the same line.
    fprintf(g_module_log, "%.24s %s", cal, tail.c_str());
    fflush(g_module_log);
}

void module_log_close() {
    if (g_module_log == nullptr) return;
    fclose(g_module_log);
    // MLOG tests this pointer, so clearing it turns the log off and makes a repeated close
    // harmless.
    g_module_log = nullptr;
}

void sdb_trace_write(const char *fmt, ...) {
    if (sdb_debug_enabled_by_app == 0) return;
    va_list ap;
    va_start(ap, fmt);
    Tail tail(fmt, ap);
    va_end(ap);
    write_traced(sdb_debug_fp, sdb_debug_unformat, true, tail);
}

void pss_trace_write(const char *fmt, ...) {
    if (libpss2_debugs_enabled == 0) return;
    va_list ap;
    va_start(ap, fmt);
    Tail tail(fmt, ap);
    va_end(ap);
    write_traced(libpss2_dbg_fp, libpss2_debugs_unformat, false, tail);
}

void alert(const char *fmt, ...) {
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    if (vsnprintf(msg, sizeof msg, fmt, ap) < 0) msg[0] = '\0';
    va_end(ap);
    syslog(LOG_ALERT, "%s", msg);
}

}  // namespace rerido::trace

extern "C" {

RERIDO_API uint32_t issu_module_log_open(const char *path) {
    if (path == nullptr || path[0] == '\0') return SDB_ERR_REJECTED;
    // Opened before the current log is closed, so a failure leaves that log in use. Mode "a" keeps
    // the file's earlier lines.
    FILE *fp = fopen(path, "ae");
    if (fp == nullptr) return PSS2_ERR_IO;
    rerido::trace::module_log_close();
    rerido::trace::g_module_log = fp;
    return PSS2_OK;
}

RERIDO_API uint32_t issu_module_log_set(FILE *stream) {
    // Setting the stream already installed must not close it, since it stays in use; null closes
    // the current one and turns the log off.
    if (stream != rerido::trace::g_module_log) rerido::trace::module_log_close();
    rerido::trace::g_module_log = stream;
    return PSS2_OK;
}

}  // extern "C"
