// Flat snapshot: a volatile database copied key by key into a new database
// of a directory.
#include "sdb_test_support.h"

using namespace sdbt;

namespace {

// Runs sdb_flat_snapshot from a simulated volatile database into a scratch directory and checks
// the copied entries, the order of store calls, the trace and the returned status. Tests call
// make_source first, then arm a fault if they need one, then call flat(), and read the result back
// through dst_uri(). The destination takes the source's base name, cfg1, inside the directory.
class FlatTest : public SdbTest {
protected:
    ScratchDir dir;
    std::string dst_uri() const { return dir.nv("cfg1"); }
    // The two overridden parameters are distinctive values that a test can look for in the
    // destination. An ASSERT failing in here leaves only this helper, not the calling test.
    void make_source(const Entries &kv) {
        pss2_params_t p = big_params();
        p.maxndkey = 17;
        p.field6 = 99;
        ASSERT_EQ(pss_sim_create("db/cfg1", PSS2_TYPE_EXCL, 5, nullptr, &p), 0u);
        for (const auto &[k, v] : kv)
            ASSERT_EQ(pss_sim_put("db/cfg1", k.data(), static_cast<uint32_t>(k.size()), v.data(),
                                  static_cast<uint32_t>(v.size())),
                      0u);
        // Drops the setup from the log, so call counts in the tests cover the copy alone.
        pss_sim_log_clear();
    }
    // The 5 matches the number the source was created with and reaches the store as the third
    // argument of the source's open.
    uint32_t flat() { return sdb_flat_snapshot("volatile:db/cfg1", dir.nv().c_str(), 5); }
};

// Listed in the order the walk returns them. The fault rows below depend on there being three
// entries.
const Entries kThree = {{"a", "1"}, {"b", "22"}, {"c", "333"}};

TEST_F(FlatTest, CopiesEveryKeyInWalkOrder) {
    make_source(kThree);
    SdbTrace trace;
    ASSERT_EQ(flat(), 0u);
    EXPECT_EQ(read_entries(dst_uri()), kThree);
    auto stores = calls_starting("pss2_store(");
    ASSERT_EQ(stores.size(), 3u);
    EXPECT_NE(stores[0].find("\"a\", \"1\")"), std::string::npos) << stores[0];
    EXPECT_NE(stores[2].find("\"c\", \"333\")"), std::string::npos) << stores[2];
    // The walk finishes on status 40480003, which the trace shows as is, yet the function returns
    // 0: running out of keys counts as success.
    EXPECT_EQ(trace.lines(),
              std::vector<std::string>{"done with sdb_flat_snapshot of uri volatile:db/cfg1 to " +
                                       dst_uri() + ". ec 40480003 err 40480003"});
    EXPECT_EQ(sdb_assert_line, 1147);
}

// The parameters must be read before the destination is opened, because they are passed to that
// open. The third argument changes from 5 for the source to 0 for the destination. The list names
// one getkey, getvalue and store, although three entries are copied.
TEST_F(FlatTest, TheDestinationGetsTheSourcesParametersAndOwnerZero) {
    make_source(kThree);
    ASSERT_EQ(flat(), 0u);
    EXPECT_TRUE(calls_in_order({
        "pss2_open(\"volatile:db/cfg1\", 1, 5, NULL, NULL, &)",
        "pss2_get_params(",
        "pss2_open(\"" + dst_uri() + "\", 18, 0, NULL, {1024,65536,17,0,0,99}, &)",
        "pss2_move2location(",
        "pss2_getkey(",
        "pss2_getvalue(",
        "pss2_store(",
        "pss2_close(",
        "pss2_close(",
    }));
    // Source closed first.
    auto log = calls();
    auto closes = calls_starting("pss2_close(");
    ASSERT_EQ(closes.size(), 2u);
    // Matches the first close to the handle that the source's open returned, since the log line
    // for a close carries no URI.
    EXPECT_TRUE(starts_with(
        closes[0], "pss2_close(" + handle_of(log[find_call(log, "pss2_open(\"volatile:")]) + ")"));
    pss2_params_t p = read_params(dst_uri());
    EXPECT_EQ(p.maxndkey, 17u);
    EXPECT_EQ(p.field6, 99u);
}

TEST_F(FlatTest, AnEmptySource) {
    make_source({});
    ASSERT_EQ(flat(), 0u);
    // The first positioning already finds nothing, so the walk ends without a second move.
    EXPECT_EQ(calls_starting("pss2_move2location(").size(), 1u);
    // Starts at 1 so that the 0 checked below must come from read_entries. It shows that the
    // destination exists and can be read, not merely that no entries came back.
    uint32_t st = 1;
    EXPECT_TRUE(read_entries(dst_uri(), &st).empty());
    EXPECT_EQ(st, 0u);
}

// The scheme must be lowercase "volatile:" here, unlike in recognise_scheme, which ignores case.
// The 249-character source is 9 for the scheme plus 240 letters, one above the longest accepted.
// Each refusal happens before the store is touched.
TEST_F(FlatTest, RefusedArguments) {
    std::string s249 = "volatile:" + std::string(240, 'a');
    ASSERT_EQ(s249.size(), 249u);
    std::string nv = dir.nv();
    struct Case {
        const char *src;
        const char *dst;
    } cases[] = {{nullptr, nv.c_str()},
                 {s249.c_str(), nv.c_str()},
                 {"Volatile:db/cfg1", nv.c_str()},
                 {"nonvolatile:/db/cfg1", nv.c_str()},
                 {"volatile:db/cfg1", nullptr}};
    for (const Case &c : cases) {
        SdbTrace trace;
        EXPECT_EQ(sdb_flat_snapshot(c.src, c.dst, 1), SDB_ERR_REJECTED);
        EXPECT_EQ(trace.lines(), std::vector<std::string>{"sdb_flat_snapshot: invalid arguments"});
        EXPECT_EQ(pss_sim_log_count(), 0u);
    }
}

TEST_F(FlatTest, A248CharacterSourceIsAccepted) {
    std::string s248 = "volatile:" + std::string(239, 'a');
    ASSERT_EQ(s248.size(), 248u);
    // No such database exists, so PSS2_ERR_NOT_FOUND shows that the name passed the length check
    // and went to the store uncut.
    EXPECT_EQ(sdb_flat_snapshot(s248.c_str(), dir.nv().c_str(), 1), PSS2_ERR_NOT_FOUND);
    EXPECT_EQ(calls_starting("pss2_open(\"" + s248 + "\"").size(), 1u);
}

struct FlatFault {
    const char *call;
    // Counts calls of that one function across both databases: pss2_open 1 is the source and 2 is
    // the destination.
    uint32_t nth;
    const char *line;  // "%E" status text, "%D" destination; "" none
    bool done_line;
    size_t closes;
    size_t copied;  // entries in the destination afterwards (-1: none)
};

class FlatFailTest : public FlatTest, public ::testing::WithParamInterface<FlatFault> {};

// Each row fails one store call with PSS2_ERR_IO and expects that same status back, whichever step
// it hit.
TEST_P(FlatFailTest, ReturnsTheStatusOfTheFailingStep) {
    const FlatFault &f = GetParam();
    make_source(kThree);
    pss_sim_fail(f.call, f.nth, PSS2_ERR_IO);
    SdbTrace trace;
    EXPECT_EQ(flat(), PSS2_ERR_IO);
    auto lines = trace.lines();
    std::string e = syserr2str(PSS2_ERR_IO);
    if (f.line[0] != '\0') {
        std::string want = f.line;
        // Fills in the placeholders, because the scratch path and the status text are known only
        // at run time.
        size_t at = want.find("%D");
        if (at != std::string::npos) want.replace(at, 2, dst_uri());
        at = want.find("%E");
        if (at != std::string::npos) want.replace(at, 2, e);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], want);
    }
    // Compared only up to "err ", so the value after it is left open.
    if (f.done_line) {
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(
            starts_with(lines.back(), "done with sdb_flat_snapshot of uri volatile:db/cfg1 to " +
                                          dst_uri() + ". ec 80480006 err "))
            << lines.back();
    }
    // An exact total, so an extra trace line fails the row too. A getkey failure gives two lines,
    // a failed open one.
    EXPECT_EQ(lines.size(), (f.line[0] != '\0' ? 1u : 0u) + (f.done_line ? 1u : 0u)) << join(lines);
    EXPECT_EQ(calls_starting("pss2_close(").size(), f.closes);
    // The largest size_t value marks rows that fail before the destination is open, where there is
    // nothing to read back.
    if (f.copied != static_cast<size_t>(-1)) {
        EXPECT_EQ(read_entries(dst_uri()).size(), f.copied);
    }
}

// Entries stored before the fault stay in the destination. When getkey 2 fails, only "a" has been
// copied, giving 1; when move2location 3 fails, "a" and "b" have, giving 2. Handles already open
// are closed on each path: none if the source's open fails, one until the destination is open, two
// afterwards. A failed move has no message of its own, only the closing "done" line.
INSTANTIATE_TEST_SUITE_P(
    Rows, FlatFailTest,
    ::testing::Values(
        FlatFault{"pss2_open", 1,
                  "sdb_flat_snapshot: failed to open uri 'volatile:db/cfg1'. err %E", false, 0,
                  static_cast<size_t>(-1)},
        FlatFault{"pss2_get_params", 1, "sdb_flat_snapshot: failed to get params. err %E", false, 1,
                  static_cast<size_t>(-1)},
        FlatFault{"pss2_open", 2, "sdb_flat_snapshot: failed to create/open uri %D. err %E", false,
                  1, static_cast<size_t>(-1)},
        FlatFault{"pss2_getkey", 2, "sdb_flat_snapshot: pss2_getkey failed. %E", true, 2, 1},
        FlatFault{"pss2_getvalue", 3, "sdb_flat_snapshot: pss2_getvalue failed. %E", true, 2, 2},
        FlatFault{"pss2_store", 2, "sdb_flat_snapshot: pss2_store to uri %D failed. %E", true, 2,
                  1},
        FlatFault{"pss2_move2location", 1, "", true, 2, 0},
        FlatFault{"pss2_move2location", 3, "", true, 2, 2}));

// No SdbTrace is set up here, yet a failure at the third store still returns its status and leaves
// the first two entries.
TEST_F(FlatTest, TracingDoesNotChangeTheCopy) {
    make_source(kThree);
    pss_sim_fail("pss2_store", 3, PSS2_ERR_IO);
    EXPECT_EQ(flat(), PSS2_ERR_IO);
    EXPECT_EQ(read_entries(dst_uri()).size(), 2u);
}

TEST_F(FlatTest, ADestinationNameThatWouldBeCutIsRefused) {
    make_source(kThree);
    // The scheme and the last component alone come to 12 + 253 = 265 characters, before the
    // scratch path and "/cfg1" are added. The copy is refused rather than written under a
    // shortened name.
    std::string dst = "nonvolatile:" + dir.path() + "/" + std::string(253, 'd');
    SdbTrace trace;
    EXPECT_EQ(sdb_flat_snapshot("volatile:db/cfg1", dst.c_str(), 5), SDB_ERR_REJECTED);
    EXPECT_EQ(calls_starting("pss2_open(").size(), 1u);  // the source only, closed again
    EXPECT_EQ(trace.count_starting("sdb_flat_snapshot: destination name of uri volatile:db/cfg1"),
              1u);
}

}  // namespace

namespace {

TEST_F(FlatTest, ADestinationThatCannotBePersistedFailsTheCopy) {
    make_source(kThree);
    // The source is closed first, so the second close is the destination's. All three entries have
    // been stored by then, and the copy still reports failure.
    pss_sim_fail("pss2_close", 2, PSS2_ERR_IO);
    SdbTrace trace;
    EXPECT_EQ(flat(), PSS2_ERR_IO);
    EXPECT_EQ(trace.lines().back(), "sdb_flat_snapshot: failed to close " + dst_uri() + ". err " +
                                        syserr2str(PSS2_ERR_IO));
    // The source's close is not the copy's concern.
    pss_sim_fail("pss2_close", 1, PSS2_ERR_IO);
    // Copies again onto the same destination name and succeeds although the source's close fails.
    EXPECT_EQ(flat(), 0u);
}

}  // namespace
