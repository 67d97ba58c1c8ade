// Database classification and URI helpers of the shared-database engine.
#include "sdb_test_support.h"

using namespace sdbt;
using rerido::sdb::base_name;
using rerido::sdb::recognise_scheme;
using rerido::sdb::Scheme;

namespace {

// Checks base_name, recognise_scheme, is_global_pss and is_gsync_reqd for their return values and
// side effects. The first two work on URI text alone and are driven from tables. is_global_pss
// asks the store for a type, so its tests create simulated databases and then compare the answer,
// the trace lines and the logged store calls. In its answers 0 means global and -1 means not
// global.
class ClassifyTest : public SdbTest {};

TEST_F(ClassifyTest, BaseNameIsAPositionInsideTheArgument) {
    struct Case {
        const char *uri;
        const char *base;
    } cases[] = {
        {"volatile:/db/cfg1", "cfg1"}, {"volatile:/db/cfg1_LSDB_", "cfg1_LSDB_"},
        {"volatile:cfg1", "cfg1"},     {"nonvolatile:/snap/", ""},
        {"volatile:a:b", "a:b"},       {"sync:/x/y:z/w", "w"},
        {"nonvolatile:/a/b/c/d", "d"}, {"noscheme/x", "x"},
    };
    for (const Case &c : cases) {
        // Cleared for each row, so the 253 checked below must have been set by this row's call,
        // even for a URI without a scheme.
        sdb_assert_line = 0;
        const char *b = base_name(c.uri);
        EXPECT_STREQ(b, c.base) << c.uri;
        EXPECT_GE(b, c.uri) << c.uri;
        // The upper bound includes the terminating null: "nonvolatile:/snap/" yields an empty name
        // that points at the end of the argument.
        EXPECT_LE(b, c.uri + std::strlen(c.uri)) << c.uri;
        EXPECT_EQ(sdb_assert_line, 253) << c.uri;
    }
}

TEST_F(ClassifyTest, OnlyTheFirstColonCounts) {
    // "a:b/c": the rest after the first ':' is "b/c".
    EXPECT_STREQ(base_name("x:a:b/c"), "c");
    // Splitting at the last colon would give "b" here.
    EXPECT_STREQ(base_name("x:/p/a:b"), "a:b");
}

// The colon is part of the scheme: "FlatFile:" with nothing after it is recognised, while
// "flatfile" alone is Unknown. Null and empty input also give Unknown.
TEST_F(ClassifyTest, SchemesAreRecognisedWithoutRegardToCase) {
    struct Case {
        const char *uri;
        Scheme scheme;
    } cases[] = {
        {"volatile:/x", Scheme::Volatile},
        {"VOLATILE:/x", Scheme::Volatile},
        {"nonvolatile:/x", Scheme::Nonvolatile},
        {"NonVolatile:/x", Scheme::Nonvolatile},
        {"ramfs:/x", Scheme::Ramfs},
        {"readonly:/x", Scheme::Readonly},
        {"sync:/x", Scheme::Sync},
        {"flatfile:/x", Scheme::Flatfile},
        {"FLATFILE:/x", Scheme::Flatfile},
        {"FlatFile:", Scheme::Flatfile},
        {"flatfile", Scheme::Unknown},
        {"/snap/x", Scheme::Unknown},
        {"", Scheme::Unknown},
        {nullptr, Scheme::Unknown},
    };
    for (const Case &c : cases)
        EXPECT_EQ(recognise_scheme(c.uri), c.scheme) << (c.uri ? c.uri : "(null)");
}

TEST_F(ClassifyTest, SchemeNeedsAtMost255Characters) {
    // "flatfile:" takes 9 characters, so 246 letters bring the URI to exactly 255. One more makes
    // it Unknown although its prefix is unchanged.
    std::string u255 = "flatfile:" + std::string(255 - 9, 'a');
    std::string u256 = u255 + "a";
    EXPECT_EQ(recognise_scheme(u255.c_str()), Scheme::Flatfile);
    EXPECT_EQ(recognise_scheme(u256.c_str()), Scheme::Unknown);
}

// Types 4 and 9 become global only with 0x10000 added, 5 is global with or without it, and 0x20009
// stays not global.
TEST_F(ClassifyTest, GlobalAnswersFollowTheTypeWord) {
    struct Case {
        uint32_t raw;
        int32_t answer;
    } cases[] = {
        {5, 0}, {0x10005, 0}, {4, -1}, {0x10004, 0}, {9, -1}, {0x10009, 0}, {0x20009, -1}, {3, -1},
    };
    for (const Case &c : cases) {
        // Each row creates the same db/x, so the store is emptied first.
        pss_sim_reset();
        ASSERT_EQ(pss_sim_create("db/x", c.raw, 1, nullptr, nullptr), 0u) << std::hex << c.raw;
        EXPECT_EQ(is_global_pss("volatile:db/x", nullptr), c.answer) << std::hex << c.raw;
    }
}

TEST_F(ClassifyTest, AMissingDatabaseIsNotGlobalAndTheStatusIsOnlyTraced) {
    SdbTrace trace;
    EXPECT_EQ(is_global_pss("volatile:db/none", nullptr), -1);
    uint32_t st = 0;
    // Asks the store directly for the type and status of the missing database, so the expected
    // trace is built from its real answer. The caller of is_global_pss sees only -1. A null uuid
    // pointer is traced as 0.
    uint32_t type = pss2_get_psstype("volatile:db/none", nullptr, &st);
    ASSERT_NE(st, 0u);
    std::string expected = std::string("is_global_pss: pss volatile:db/none type ") +
                           pss2_type2str(type) + " err " + syserr2str(st) + " uuid 0";
    EXPECT_EQ(trace.lines(), std::vector<std::string>{expected});
}

TEST_F(ClassifyTest, TraceShowsTheUuidPointedTo) {
    ASSERT_EQ(pss_sim_create("db/g", 0x10004, 1, nullptr, nullptr), 0u);
    SdbTrace trace;
    uint32_t uuid = 42;
    EXPECT_EQ(is_global_pss("volatile:db/g", &uuid), 0);
    std::string expected = std::string("is_global_pss: pss volatile:db/g type ") +
                           pss2_type2str(0x10004) + " err " + syserr2str(0) + " uuid 42";
    EXPECT_EQ(trace.lines(), std::vector<std::string>{expected});
    // The uuid pointer goes to the store as given.
    auto log = calls_starting("pss2_get_psstype(");
    // One lookup supplies both the answer and the traced values.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(starts_with(log[0], "pss2_get_psstype(\"volatile:db/g\", &, &)")) << log[0];
}

TEST_F(ClassifyTest, NullUriIsRefusedAsNotGlobal) {
    SdbTrace trace;
    EXPECT_EQ(is_global_pss(nullptr, nullptr), -1);
    EXPECT_EQ(trace.lines(), std::vector<std::string>{"is_global_pss: invalid arguments"});
    // The empty call log shows that the null check comes before any store lookup.
    EXPECT_EQ(pss_sim_log_count(), 0u);
}

TEST_F(ClassifyTest, GsyncIsNeverRequired) {
    SdbTrace trace;
    EXPECT_EQ(is_gsync_reqd(), 0u);
    // Asked twice to show that the first call leaves nothing behind that changes the answer.
    EXPECT_EQ(is_gsync_reqd(), 0u);
    EXPECT_TRUE(trace.lines().empty());
}

}  // namespace
