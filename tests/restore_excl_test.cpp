// Re-creation of one exclusive database or view from its snapshot file.
#include <syslog.h>

#include <cstdarg>

#include "restore_support.h"

using namespace restore_test;

// The system log of this test program: every alert lands here, formatted.
namespace {
// Format and text are kept apart so that a test can tell whether a uri was passed as an argument
// or became part of the format itself.
struct SyslogRecord {
    int priority;
    std::string format;
    std::string text;
};
// Shared by all tests of the program, so the fixture's SetUp clears it before each one.
std::vector<SyslogRecord> g_syslog;
}  // namespace

// With C linkage and the library's name, this definition is the one that calls to syslog in this
// program are linked to. Nothing reaches the real system log, and text beyond 1023 characters is
// cut.
extern "C" void syslog(int priority, const char *format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    g_syslog.push_back({priority, format, buf});
}

namespace {

// SetUp writes one database file named "c" into the directory. A test then restores it under a uri
// that ends in "/c" and checks the volatile store, the recorded calls and the module log.
class ExclRestore : public FixtureBase {
protected:
    void SetUp() override {
        FixtureBase::SetUp();
        g_syslog.clear();
        params_.maxkeysz = 100;
        params_.maxvalsz = 200;
        // Written before both logs are cleared, so the calls needed to make the file do not show
        // up in the tests' comparisons.
        ASSERT_EQ(write_db_file(src_uri("c"), 7, kv_, &params_), 0u);
        pss_sim_log_clear();
        log_.clear();
    }
    std::string src_uri(const std::string &name) const { return dir_.nv(name); }
    // The base is handed over separately from the record. A null baseuri means no base, which is
    // not the same as an empty string.
    uint32_t restore(const char *uri, const char *baseuri = nullptr) {
        return create_excl_pss(uri, baseuri, reinterpret_cast<const uint8_t *>(rec_.data()),
                               dir_.path().c_str());
    }

    // log_ is constructed from dir_, so this order of declaration must stay.
    ScratchDir dir_;
    ModuleLog log_{dir_};
    pss2_params_t params_ = PSS2_PARAMS_DEFAULT_INIT;
    std::vector<std::pair<std::string, std::string>> kv_{{"k1", "v1"}, {"k2", "value two"}};
    // Describes a plain exclusive database: type 3, uuid 7, no base. The view test replaces it
    // before calling restore().
    std::string rec_ = make_record(3, 7, "", PSS2_FILEKIND_NONVOL);
};

// The part after the last slash names the file, while the destination keeps the full uri: "a/b/c"
// is read from file "c" and created as "volatile:a/b/c". Without a base, the closing line shows
// empty parentheses.
TEST_F(ExclRestore, CopiesTheFileIntoANewDatabaseNamedByTheWholeUri) {
    ASSERT_EQ(restore("a/b/c"), 0u);
    EXPECT_EQ(read_entries("volatile:a/b/c"), kv_);

    const std::string src = src_uri("c");
    EXPECT_EQ(log_.lines(),
              std::vector<std::string>{"create_excl_pss: uri volatile:a/b/c baseuri () "
                                       "srcuri " +
                                       src + " ec 0x0"});
}

// The source is opened and its parameters are read before the destination is created, since the
// new database is created with those parameters.
TEST_F(ExclRestore, OpensBothEndsInOrderAndClosesSourceFirst) {
    ASSERT_EQ(restore("a/b/c"), 0u);
    std::vector<std::string> log = calls();
    const std::string src = src_uri("c");
    long open_src = find_call(log, "pss2_open(\"" + src + "\", 1, 7, NULL, NULL");
    long open_dst = find_call(log, "pss2_open(\"volatile:a/b/c\", 18, 7, NULL, ");
    ASSERT_GE(open_src, 0);
    ASSERT_GT(open_dst, open_src);
    // Taking both handles from the log lets the copy and the two closes be checked by direction:
    // source to destination, source closed first.
    const std::string hs = handle_of(log[open_src]);
    const std::string hd = handle_of(log[open_dst]);
    EXPECT_TRUE(
        calls_in_order(log, {"pss2_open(\"" + src + "\", 1", "pss2_get_params(" + hs,
                             "pss2_open(\"volatile:a/b/c\", 18", "pss2_snapshot(" + hs + ", " + hd,
                             "pss2_close(" + hs, "pss2_close(" + hd}));
    // The write-mode query belongs to the path where the destination already exists. Here the
    // create succeeds, so the query must not appear.
    EXPECT_EQ(find_call(log, "is_pss_open_in_write_mode"), -1);
}

TEST_F(ExclRestore, CreatesTheDestinationWithTheFileParametersUnlimited) {
    // These limits differ from the 100 and 200 that SetUp uses, so they can only come from this
    // file. 70000 does not fit in 16 bits and would come back as 4464 if it were narrowed on the
    // way.
    pss2_params_t big = PSS2_PARAMS_DEFAULT_INIT;
    big.maxkeysz = 4096;
    big.maxvalsz = 70000;
    big.maxndkey = 40;
    ASSERT_EQ(write_db_file(src_uri("big"), 7, kv_, &big), 0u);
    ASSERT_EQ(restore("x/big"), 0u);

    uint32_t st = 0;
    pss2_db_t *h = pss2_open("volatile:x/big", PSS2_OPEN_READ, 7, nullptr, nullptr, &st);
    ASSERT_EQ(st, 0u);
    // Zeroed first, so that a field left unfilled cannot match the expected limits by chance.
    pss2_params_t got{};
    EXPECT_EQ(pss2_get_params(h, &got), 0u);
    pss2_close(h);
    EXPECT_EQ(got.maxkeysz, 4096u);
    EXPECT_EQ(got.maxvalsz, 70000u);
    EXPECT_EQ(got.maxndkey, 40u);
}

// With no slash to split at, the same text serves as file name and as destination name.
TEST_F(ExclRestore, UriWithoutSlashNamesTheFileByTheWholeUri) {
    ASSERT_EQ(write_db_file(src_uri("solo"), 7, kv_), 0u);
    ASSERT_EQ(restore("solo"), 0u);
    EXPECT_EQ(read_entries("volatile:solo"), kv_);
    EXPECT_TRUE(calls_in_order(calls(), {"pss2_open(\"" + src_uri("solo") + "\", 1"}));
}

TEST_F(ExclRestore, ViewIsRebuiltOverItsBase) {
    // The base has to exist in the volatile store before the view is restored, because the view is
    // opened on top of it.
    ASSERT_EQ(pss_sim_create("base/db", 3, 7, nullptr, &params_), 0u);
    ASSERT_EQ(pss_sim_put("base/db", "only-in-base", 12, "b", 1), 0u);
    ASSERT_EQ(write_db_file(src_uri("v"), 7, {{"own", "o"}}, &params_), 0u);
    rec_ = make_record(2, 7, "base/db", PSS2_FILEKIND_NONVOL);
    log_.clear();

    ASSERT_EQ(restore("views/v", "base/db"), 0u);
    uint32_t st = 0;
    // The type is compared in the low 16 bits, so anything the call returns above them is masked
    // off.
    EXPECT_EQ(pss2_get_psstype("volatile:views/v", nullptr, &st) & 0xffffu, 2u);
    EXPECT_EQ(st, 0u);

    // A key the view lacks reads through to the base.
    pss2_db_t *h =
        pss2_open("volatile:views/v", PSS2_OPEN_READ, 7, "volatile:base/db", nullptr, &st);
    ASSERT_EQ(st, 0u);
    char key[] = "only-in-base";
    // The length is 12, the characters of "only-in-base" without the terminating zero, matching
    // the length the key was stored with.
    pss2_datum_t k{key, 12};
    pss2_datum_t v = pss2_fetch(h, &k, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(std::string(static_cast<char *>(v.data), v.len), "b");
    pss2_close(h);

    EXPECT_EQ(log_.lines(),
              (std::vector<std::string>{
                  "create_excl_pss: dstbaseuri (volatile:base/db)",
                  "create_excl_pss: uri volatile:views/v baseuri (volatile:base/db) srcuri " +
                      src_uri("v") + " ec 0x0"}));
    EXPECT_TRUE(
        calls_in_order(calls(), {"pss2_open(\"volatile:views/v\", 18, 7, \"volatile:base/db\", "}));
}

// An empty base is not treated as a missing one. It gets the prefix like any other, so the store
// sees "volatile:" where a null base gives NULL, and the store's refusal becomes the result.
TEST_F(ExclRestore, EmptyGivenBaseuriIsStillPassedToTheStore) {
    uint32_t st = restore("x/c", "");
    // The exact status is the store's affair. The test requires a failure and then expects that
    // same value in both log lines.
    EXPECT_NE(st, 0u);
    EXPECT_TRUE(calls_in_order(calls(), {"pss2_open(\"volatile:x/c\", 18, 7, \"volatile:\", "}));
    char ec[16];
    snprintf(ec, sizeof ec, "0x%x", st);
    EXPECT_EQ(log_.lines(),
              (std::vector<std::string>{
                  "create_excl_pss: dstbaseuri (volatile:)",
                  "create_excl_pss: failed to create volatile:x/c baseuri (volatile:) uuid 7 ec " +
                      std::string(ec),
                  "create_excl_pss: uri volatile:x/c baseuri (volatile:) srcuri " + src_uri("c") +
                      " ec " + ec}));
}

// The create is tried first and fails with 0x80480011 because the database exists. A query then
// shows that nobody has it open for writing, and it is opened again with mode 2. The entry "stale"
// must be gone afterwards, since the copy replaces the content and does not merge with it.
TEST_F(ExclRestore, ExistingDestinationIsReopenedForWritingAndReplaced) {
    ASSERT_EQ(pss_sim_create("a/b/c", 3, 7, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_put("a/b/c", "stale", 5, "s", 1), 0u);
    pss_sim_log_clear();

    ASSERT_EQ(restore("a/b/c"), 0u);
    EXPECT_EQ(read_entries("volatile:a/b/c"), kv_);
    std::vector<std::string> log = calls();
    EXPECT_TRUE(calls_in_order(log, {"pss2_open(\"volatile:a/b/c\", 18, 7, NULL, ",
                                     "is_pss_open_in_write_mode(\"volatile:a/b/c\"",
                                     "pss2_open(\"volatile:a/b/c\", 2, 7, NULL, NULL",
                                     "pss2_snapshot(", "pss2_close(", "pss2_close("}));
    long create = find_call(log, "pss2_open(\"volatile:a/b/c\", 18");
    ASSERT_GE(create, 0);
    // The recorded call carries its status, which shows that the reopening was caused by this
    // failure.
    EXPECT_NE(log[create].find("0x80480011"), std::string::npos) << log[create];
    EXPECT_TRUE(g_syslog.empty());
}

// A live writer must not have its data replaced underneath it. The call returns 0 although nothing
// was copied, so the status does not tell a caller that the restore was skipped; the alert does.
TEST_F(ExclRestore, DestinationOpenForWritingIsLeftAloneWithOneAlert) {
    ASSERT_EQ(pss_sim_create("a/b/c", 3, 7, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_put("a/b/c", "live", 4, "l", 1), 0u);
    uint32_t st = 0;
    pss2_db_t *writer = pss2_open("volatile:a/b/c", PSS2_OPEN_WRITE, 7, nullptr, nullptr, &st);
    ASSERT_EQ(st, 0u);
    pss_sim_log_clear();

    // The write-mode query answers with a zero status: that is the result.
    EXPECT_EQ(restore("a/b/c"), 0u);
    // The source was already open when the writer was noticed, so a count of 1 also shows that its
    // handle was closed on this path.
    EXPECT_EQ(pss_sim_open_handles(), 1);  // only the writer's own handle
    pss2_close(writer);

    ASSERT_EQ(g_syslog.size(), 1u);
    EXPECT_EQ(g_syslog[0].priority, LOG_ALERT);
    EXPECT_EQ(g_syslog[0].format, "%s");
    EXPECT_EQ(g_syslog[0].text, "SDB: create_excl_pss: Desturi (volatile:a/b/c) is already open\n");
    // This path returns without the usual closing line.
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_EQ(find_call(calls(), "pss2_snapshot("), -1);
    EXPECT_EQ(read_entries("volatile:a/b/c"),
              (std::vector<std::pair<std::string, std::string>>{{"live", "l"}}));
}

TEST_F(ExclRestore, AlertKeepsAPercentSignOfTheUriLiterally) {
    ASSERT_EQ(pss_sim_create("a/%s%n", 3, 7, nullptr, nullptr), 0u);
    // The source is opened before the destination, so without this file the call would end with
    // not-found and never reach the alert.
    ASSERT_EQ(write_db_file(src_uri("%s%n"), 7, kv_), 0u);
    uint32_t st = 0;
    pss2_db_t *writer = pss2_open("volatile:a/%s%n", PSS2_OPEN_WRITE, 7, nullptr, nullptr, &st);
    ASSERT_EQ(st, 0u);
    restore("a/%s%n");
    pss2_close(writer);
    ASSERT_EQ(g_syslog.size(), 1u);
    // Used as a format, "%s" would read an argument that was not passed and "%n" would write
    // through one. The text stays intact because the uri goes in as an argument to "%s".
    EXPECT_EQ(g_syslog[0].text,
              "SDB: create_excl_pss: Desturi (volatile:a/%s%n) is already open\n");
}

// If the query itself fails, the destination is treated as not open for writing. The error goes to
// the trace, and the restore carries on to a result of 0.
TEST_F(ExclRestore, WriteModeQueryErrorIsTracedAndTheDestinationReopened) {
    ASSERT_EQ(pss_sim_create("a/b/c", 3, 7, nullptr, nullptr), 0u);
    TraceCapture sdb(TraceCapture::Sdb);
    pss_sim_fail("is_pss_open_in_write_mode", 1, PSS2_ERR_IO);

    ASSERT_EQ(restore("a/b/c"), 0u);
    EXPECT_EQ(read_entries("volatile:a/b/c"), kv_);
    EXPECT_EQ(sdb.lines(), std::vector<std::string>{"create_excl_pss: error returned by "
                                                    "is_pss2_open_in_write_mode is 0x80480006"});
    EXPECT_TRUE(g_syslog.empty());
}

struct FailureRow {
    const char *name;
    bool destination_exists;
    const char *call;
    // For pss2_open the order is 1 for the source, 2 for creating the destination and 3 for
    // reopening one that exists.
    uint32_t nth;
    uint32_t status;
    // Lines before the closing line; "@SRC" stands for the source URI.
    std::vector<std::string> lines;
    // Whether the destination exists once the call has failed. It does in the Copy row, because a
    // database created before the copy failed is not removed.
    bool destination_after;
};

// Rows print by name in test output.
void PrintTo(const FailureRow &row, std::ostream *os) {
    *os << row.name;
}

class ExclRestoreFailure : public ExclRestore, public ::testing::WithParamInterface<FailureRow> {};

// Whichever step fails, its status must be returned unchanged, no handle may stay open, and the
// closing line must still be written after the line of the failing step.
TEST_P(ExclRestoreFailure, ReturnsTheStatusAfterItsLinesWithEveryHandleClosed) {
    const FailureRow &row = GetParam();
    if (row.destination_exists) {
        ASSERT_EQ(pss_sim_create("a/b/c", 3, 7, nullptr, nullptr), 0u);
    }
    pss_sim_fail(row.call, row.nth, row.status);

    EXPECT_EQ(restore("a/b/c"), row.status);
    EXPECT_EQ(pss_sim_open_handles(), 0);
    EXPECT_EQ(pss_sim_exists("a/b/c") != 0, row.destination_after);

    const std::string src = src_uri("c");
    char ec[16];
    snprintf(ec, sizeof ec, "0x%x", row.status);
    std::vector<std::string> want;
    // Taken by value because the placeholder is replaced in place, while the row itself is const.
    for (std::string l : row.lines) {
        size_t at = l.find("@SRC");
        if (at != std::string::npos) l.replace(at, 4, src);
        // The listed lines end in "ec ", so appending the formatted status completes them.
        want.push_back(l + ec);
    }
    want.push_back("create_excl_pss: uri volatile:a/b/c baseuri () srcuri " + src + " ec " + ec);
    EXPECT_EQ(log_.lines(), want);
}

// In ReopenDestination the second open fails by itself because the database exists, which makes
// the third the reopening. Its failure is reported with the same "failed to create" line. The Copy
// row lists no line of its own, so there the closing line alone reports the failure.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExclRestoreFailure,
    ::testing::Values(
        FailureRow{"OpenSource",
                   false,
                   "pss2_open",
                   1,
                   PSS2_ERR_IO,
                   {"create_excl_pss: failed to open @SRC uuid 7 ec "},
                   false},
        FailureRow{"GetParams",
                   false,
                   "pss2_get_params",
                   1,
                   PSS2_ERR_DAMAGED,
                   {"create_excl_pss: failed to get params for @SRC. ec "},
                   false},
        FailureRow{"CreateDestination",
                   false,
                   "pss2_open",
                   2,
                   PSS2_ERR_NOMEM,
                   {"create_excl_pss: failed to create volatile:a/b/c baseuri () uuid 7 ec "},
                   false},
        FailureRow{"ReopenDestination",
                   true,
                   "pss2_open",
                   3,
                   PSS2_ERR_NOT_PERMITTED,
                   {"create_excl_pss: failed to create volatile:a/b/c baseuri () uuid 7 ec "},
                   true},
        FailureRow{"Copy", false, "pss2_snapshot", 1, PSS2_ERR_NOMEM, {}, true}),
    [](const ::testing::TestParamInfo<FailureRow> &info) { return info.param.name; });

TEST_F(ExclRestore, MissingFileEndsWithTheNotFoundStatusAndCreatesNothing) {
    EXPECT_EQ(restore("a/b/none"), PSS2_ERR_NOT_FOUND);
    EXPECT_FALSE(pss_sim_exists("a/b/none"));
    // No open of a volatile name at all: the missing source ends the call before the destination
    // is touched.
    EXPECT_EQ(find_call(calls(), "pss2_open(\"volatile:"), -1);
}

TEST_F(ExclRestore, FileNamesAreCutAt254CharactersAndVolatileNamesNever) {
    // 245 characters: the destination "volatile:" name fits whole; the file
    // name is cut as the snapshot cut it.
    const std::string uri(245, 'u');
    restore(uri.c_str());
    const std::string dst = "volatile:" + uri;
    const std::string src = ("nonvolatile:" + dir_.path() + "/" + uri).substr(0, 254);
    EXPECT_TRUE(calls_in_order(calls(), {"pss2_open(\"" + src + "\", 1"}));
    std::vector<std::string> lines = log_.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("uri " + dst + " baseuri () srcuri " + src + " ec "),
              std::string::npos)
        << lines.back();
    // 300 characters: the cut destination would be another database.
    const std::string longer(300, 'w');
    restore(longer.c_str());
    EXPECT_EQ(log_.lines().back(), "create_excl_pss: name " +
                                       ("volatile:" + longer).substr(0, 254) +
                                       "... is too long, it would be cut. ec 0x411a0011");
}

// The uri, the record and the directory are required, while the null baseuri in the first two
// calls is a permitted value. A refused call leaves one line and no closing line, hence exactly
// three lines for three calls.
TEST_F(ExclRestore, NullArgumentsAreRefusedBeforeAnyStoreCall) {
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(rec_.data());
    const char *dir = dir_.path().c_str();
    EXPECT_EQ(create_excl_pss(nullptr, nullptr, rec, dir), SDB_ERR_REJECTED);
    EXPECT_EQ(create_excl_pss("a/b/c", nullptr, nullptr, dir), SDB_ERR_REJECTED);
    EXPECT_EQ(create_excl_pss("a/b/c", "base", rec, nullptr), SDB_ERR_REJECTED);
    EXPECT_EQ(pss_sim_log_count(), 0u);
    EXPECT_EQ(log_.lines(), std::vector<std::string>(3, "create_excl_pss: rejected null argument"));
}

}  // namespace
