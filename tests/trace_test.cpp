// Trace outlets: prefixes and timestamp forms, switches, one flushed write
// per line, the module log stream's opening and closing, and the alert.
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "trace.h"

// ---- System log, interposed: the test binary's definition takes the
// library's call. Captures the priority, the format and its first argument.
namespace {
struct SyslogCall {
    int priority;
    std::string format;
    std::string first_arg;
};
std::vector<SyslogCall> g_syslog_calls;

void capture_syslog(int priority, const char *format, va_list ap) {
    const char *arg = va_arg(ap, const char *);
    g_syslog_calls.push_back(
        {priority, format != nullptr ? format : "(null)", arg != nullptr ? arg : "(null)"});
}
}  // namespace

extern "C" void syslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    capture_syslog(priority, format, ap);
    va_end(ap);
}

// Where the C library is built to check formats, syslog() reaches this.
extern "C" void __syslog_chk(int priority, int, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    capture_syslog(priority, format, ap);
    va_end(ap);
}

namespace {

// A stream that records every chunk the standard I/O library hands down,
// so a test sees what was flushed and in how many pieces; it is fully
// buffered, so nothing reaches it without a flush.
class CaptureStream {
public:
    CaptureStream() {
        cookie_io_functions_t io{};
        io.write = [](void *c, const char *buf, size_t n) -> ssize_t {
            static_cast<CaptureStream *>(c)->chunks.emplace_back(buf, n);
            return static_cast<ssize_t>(n);
        };
        io.close = [](void *c) -> int {
            ++static_cast<CaptureStream *>(c)->closes;
            return 0;
        };
        fp = fopencookie(this, "w", io);
        if (fp != nullptr) setvbuf(fp, nullptr, _IOFBF, 8192);
    }
    ~CaptureStream() {
        // Still the module log stream (a test stopped early): unset it, which
        // closes it, so the fixture does not close it a second time.
        if (fp != nullptr && rerido::trace::g_module_log == fp) issu_module_log_set(nullptr);
        if (fp != nullptr && closes == 0) fclose(fp);
    }
    CaptureStream(const CaptureStream &) = delete;
    CaptureStream &operator=(const CaptureStream &) = delete;

    FILE *fp = nullptr;
    std::vector<std::string> chunks;
    int closes = 0;
};

// The pinned instant: 2024-01-05 01:04:05 UTC and 5 microseconds, shown in
// a zone two hours east of UTC, so local time reads 03:04:05.
time_t pinned_seconds() {
    struct tm tm {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 5;
    tm.tm_hour = 1;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    return timegm(&tm);
}

long g_usec = 5;
int g_clock_reads = 0;

void pinned_clock(struct timeval *now) {
    ++g_clock_reads;
    now->tv_sec = pinned_seconds();
    now->tv_usec = g_usec;
}

std::string ids() {
    std::ostringstream s;
    s << "pid " << getpid() << " thrid " << static_cast<unsigned long>(pthread_self()) << " ";
    return s.str();
}

using test_support::read_file;

class TraceTest : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) old_tz_ = tz;
        setenv("TZ", "XYZ-2", 1);
        tzset();
        rerido::trace::set_clock(pinned_clock);
        g_usec = 5;
        g_clock_reads = 0;
        g_syslog_calls.clear();
    }
    void TearDown() override {
        sdb_debug_enabled_by_app = 0;
        sdb_debug_unformat = 0;
        sdb_debug_fp = nullptr;
        libpss2_debugs_enabled = 0;
        libpss2_debugs_unformat = 0;
        libpss2_dbg_fp = nullptr;
        rerido::trace::set_clock(nullptr);
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        SimFixture::TearDown();
    }

    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(TraceTest, SdbTraceRawAndCalendarPrefixes) {
    CaptureStream out;
    ASSERT_NE(out.fp, nullptr);
    sdb_debug_fp = out.fp;
    sdb_debug_enabled_by_app = 1;
    const std::string secs = std::to_string(static_cast<unsigned long>(pinned_seconds()));

    sdb_debug_unformat = 1;
    SDB_TRACE("%s: raw %d\n", "op", 1);
    sdb_debug_unformat = 0;
    SDB_TRACE("%s: calendar %d\n", "op", 2);

    // One chunk per line: each line went out whole and was flushed at once.
    ASSERT_EQ(out.chunks.size(), 2u);
    EXPECT_EQ(out.chunks[0], secs + ":5 " + ids() + "op: raw 1\n");
    EXPECT_EQ(out.chunks[1], "2024-01-05 03:04:05.000005 " + ids() + "op: calendar 2\n");
}

TEST_F(TraceTest, StoreLibraryPrefixesHaveNoIdsAndSignedMicroseconds) {
    CaptureStream out;
    ASSERT_NE(out.fp, nullptr);
    libpss2_dbg_fp = out.fp;
    libpss2_debugs_enabled = 1;
    const std::string secs = std::to_string(static_cast<unsigned long>(pinned_seconds()));

    libpss2_debugs_unformat = 1;
    PSS_TRACE("%s: raw\n", "create_gsdb");
    g_usec = -3;  // a clock that reports a negative remainder prints it signed
    PSS_TRACE("%s: negative\n", "create_gsdb");
    g_usec = 5;
    libpss2_debugs_unformat = 0;
    PSS_TRACE("%s: calendar\n", "create_gsdb");

    ASSERT_EQ(out.chunks.size(), 3u);
    EXPECT_EQ(out.chunks[0], secs + ":5 create_gsdb: raw\n");
    EXPECT_EQ(out.chunks[1], secs + ":-3 create_gsdb: negative\n");
    EXPECT_EQ(out.chunks[2], "2024-01-05 03:04:05.000005 create_gsdb: calendar\n");
}

TEST_F(TraceTest, CalendarFormsShowTheFullYearAndPaddedFields) {
    // 1999-12-31 22:00:00 UTC is 2000-01-01 00:00:00 in the zone: year,
    // month and day all change with local time.
    struct tm tm {};
    tm.tm_year = 99;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 22;
    static time_t at;
    at = timegm(&tm);
    rerido::trace::set_clock([](struct timeval *now) {
        now->tv_sec = at;
        now->tv_usec = 999999;
    });
    CaptureStream sdb, pss;
    sdb_debug_fp = sdb.fp;
    sdb_debug_enabled_by_app = 1;
    libpss2_dbg_fp = pss.fp;
    libpss2_debugs_enabled = 1;
    SDB_TRACE("x\n");
    PSS_TRACE("y\n");
    ASSERT_EQ(sdb.chunks.size(), 1u);
    ASSERT_EQ(pss.chunks.size(), 1u);
    EXPECT_EQ(sdb.chunks[0], "2000-01-01 00:00:00.999999 " + ids() + "x\n");
    EXPECT_EQ(pss.chunks[0], "2000-01-01 00:00:00.999999 y\n");
}

TEST_F(TraceTest, ModuleLogTimestampIs24CharactersAndOneBlank) {
    CaptureStream out;
    ASSERT_EQ(issu_module_log_set(out.fp), 0u);
    MLOG("%s: failed: 0x%x\n", "write_excl_pss_or_view", 0x80480002u);
    MLOG("call pss2_all_ff2volatile: dir: %s, count: %d\n", "/snap", 3);
    ASSERT_EQ(out.chunks.size(), 2u);
    // Friday, 5 January 2024, 03:04:05 local: the day right-aligned in two
    // places.
    EXPECT_EQ(out.chunks[0],
              "Fri Jan  5 03:04:05 2024 write_excl_pss_or_view: failed: 0x80480002\n");
    EXPECT_EQ(out.chunks[1],
              "Fri Jan  5 03:04:05 2024 call pss2_all_ff2volatile: dir: /snap, count: 3\n");
    EXPECT_EQ(std::string("Fri Jan  5 03:04:05 2024").size(), 24u);
    ASSERT_EQ(issu_module_log_set(nullptr), 0u);  // closes it before out goes
    EXPECT_EQ(out.closes, 1);
}

TEST_F(TraceTest, SwitchesOffWriteNothingAndEvaluateNothing) {
    CaptureStream sdb, pss;
    sdb_debug_fp = sdb.fp;
    libpss2_dbg_fp = pss.fp;
    int evaluated = 0;
    SDB_TRACE("%d\n", ++evaluated);
    PSS_TRACE("%d\n", ++evaluated);
    MLOG("%d\n", ++evaluated);  // no module log stream
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(g_clock_reads, 0);
    fflush(sdb.fp);
    fflush(pss.fp);
    EXPECT_TRUE(sdb.chunks.empty());
    EXPECT_TRUE(pss.chunks.empty());

    // The switches are read at every line.
    sdb_debug_enabled_by_app = 1;
    SDB_TRACE("%d\n", ++evaluated);
    sdb_debug_enabled_by_app = 0;
    SDB_TRACE("%d\n", ++evaluated);
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(sdb.chunks.size(), 1u);
}

TEST_F(TraceTest, SwitchOnWithoutStreamWritesNothing) {
    sdb_debug_enabled_by_app = 1;
    libpss2_debugs_enabled = 1;
    SDB_TRACE("%s: nowhere\n", "op");
    PSS_TRACE("%s: nowhere\n", "op");
    SUCCEED();  // reaching here is the point: no write through a null stream
}

TEST_F(TraceTest, ModuleLogCloseClosesOnceAndAbsentStreamIsLeftAlone) {
    rerido::trace::module_log_close();  // absent: nothing happens
    EXPECT_EQ(rerido::trace::g_module_log, nullptr);

    CaptureStream out;
    ASSERT_EQ(issu_module_log_set(out.fp), 0u);
    ASSERT_EQ(issu_module_log_set(out.fp), 0u);  // the same stream is kept open
    EXPECT_EQ(out.closes, 0);
    rerido::trace::module_log_close();
    EXPECT_EQ(out.closes, 1);
    EXPECT_EQ(rerido::trace::g_module_log, nullptr);
    rerido::trace::module_log_close();
    EXPECT_EQ(out.closes, 1);
    MLOG("%s\n", "after close");  // dropped silently
}

TEST_F(TraceTest, ModuleLogOpenAppendsAndReplacesTheEarlierStream) {
    simtest::TempDir tmp;
    const std::string first = tmp.path() + "/first.log";
    const std::string second = tmp.path() + "/second.log";
    std::ofstream(first) << "kept line\n";

    CaptureStream handed;
    ASSERT_EQ(issu_module_log_set(handed.fp), 0u);
    ASSERT_EQ(issu_module_log_open(first.c_str()), 0u);
    EXPECT_EQ(handed.closes, 1);  // the stream it replaced is closed
    MLOG("%s\n", "one");
    EXPECT_EQ(read_file(first), "kept line\nFri Jan  5 03:04:05 2024 one\n");

    ASSERT_EQ(issu_module_log_open(second.c_str()), 0u);
    MLOG("%s\n", "two");
    EXPECT_EQ(read_file(first), "kept line\nFri Jan  5 03:04:05 2024 one\n");
    EXPECT_EQ(read_file(second), "Fri Jan  5 03:04:05 2024 two\n");

    // Refused opens keep the stream that is set.
    EXPECT_EQ(issu_module_log_open(nullptr), SDB_ERR_REJECTED);
    EXPECT_EQ(issu_module_log_open(""), SDB_ERR_REJECTED);
    EXPECT_EQ(issu_module_log_open((tmp.path() + "/absent/x.log").c_str()), PSS2_ERR_IO);
    MLOG("%s\n", "three");
    EXPECT_EQ(read_file(second), "Fri Jan  5 03:04:05 2024 two\nFri Jan  5 03:04:05 2024 three\n");

    ASSERT_EQ(issu_module_log_set(nullptr), 0u);
    EXPECT_EQ(rerido::trace::g_module_log, nullptr);
}

TEST_F(TraceTest, AlertGoesToTheSystemLogAsDataCutAt255) {
    SDB_ALERT("SDB: %s: Desturi (%s) is already open\n", "create_excl_pss", "volatile:db/100%s%n");
    ASSERT_EQ(g_syslog_calls.size(), 1u);
    EXPECT_EQ(g_syslog_calls[0].priority, 1);  // LOG_ALERT, no facility bits
    EXPECT_EQ(g_syslog_calls[0].format, "%s");
    EXPECT_EQ(g_syslog_calls[0].first_arg,
              "SDB: create_excl_pss: Desturi (volatile:db/100%s%n) is already open\n");

    const std::string uri(300, 'u');
    SDB_ALERT("SDB: %s: Desturi (%s) is already open\n", "create_excl_pss", uri.c_str());
    ASSERT_EQ(g_syslog_calls.size(), 2u);
    const std::string whole = "SDB: create_excl_pss: Desturi (" + uri + ") is already open\n";
    EXPECT_EQ(g_syslog_calls[1].first_arg, whole.substr(0, 255));
    EXPECT_EQ(g_syslog_calls[1].format, "%s");

    // Exactly 255 characters pass uncut.
    const std::string fits(255, 'f');
    SDB_ALERT("%s", fits.c_str());
    ASSERT_EQ(g_syslog_calls.size(), 3u);
    EXPECT_EQ(g_syslog_calls[2].first_arg, fits);
}

}  // namespace
