// LSDB view replay: batches by version, tokens, the special records read
// in place, failures inside the walk, and counts that do not match.
#include <optional>
#include <regex>

#include "sdb_test_support.h"

using namespace sdbt;

namespace {

constexpr uint32_t kUuid = 11;
const std::string kLsdb = "volatile:db/cfg1";

class ReplayTest : public SdbTest {
protected:
    ScratchDir dir;
    std::string view_uri() const { return dir.nv("cfg1"); }

    void SetUp() override {
        SdbTest::SetUp();
        pss2_params_t p = big_params();
        ASSERT_EQ(pss_sim_create("db/cfg1_LSDB_", PSS2_TYPE_EXCL, kUuid, nullptr, &p), 0u);
    }
    void snapshot(uint32_t curr, uint32_t last, uint32_t n, const Entries &records) {
        ASSERT_EQ(write_view_snapshot(view_uri(), curr, last, n, records), 0u);
        pss_sim_log_clear();
    }
    uint32_t replay() { return gsync_read_lsdb_view(kLsdb.c_str(), dir.nv().c_str(), kUuid); }
    static std::vector<std::string> token_calls() { return calls_starting("lsdb_set_curr_token("); }
    // The handle of the LSDB, as the call log names it.
    static std::string sdb_handle() {
        auto c = calls_starting("pss2_sdb_create(");
        return c.empty() ? "" : handle_of(c[0]);
    }
};

// Versions 7, 7, 8, 9, 9 with a delete at 8; last commit 6, current 9.
const Entries kRecords = {
    {view_key(7, 0, "a"), "a7"}, {view_key(7, 0, "b"), "b7"}, {view_key(8, 1, "a"), "x"},
    {view_key(9, 0, "c"), "c9"}, {view_key(9, 0, "d"), "d9"},
};

TEST_F(ReplayTest, BatchesFollowTheVersions) {
    snapshot(9, 6, 5, kRecords);
    SdbTrace trace;
    ASSERT_EQ(replay(), 0u);
    std::string h = sdb_handle();
    EXPECT_EQ(token_calls(),
              (std::vector<std::string>{"lsdb_set_curr_token(" + h + ", 6, 6) -> 0x0",
                                        "lsdb_set_curr_token(" + h + ", 9, 6) -> 0x0"}));
    EXPECT_EQ(ops_init_sizes(), (std::vector<std::string>{"80", "60", "80"}));
    EXPECT_EQ(calls_starting("pss2_sdb_write_done(").size(), 3u);
    EXPECT_TRUE(calls_in_order({"pss2_sdb_create(", "pss2_open(", "pss2_fetch(", "pss2_fetch(",
                                "pss2_fetch(", "lsdb_set_curr_token(", "pss2_move2location(",
                                "pss2_ops_init(", "pss2_ops_exec(", "pss2_sdb_write_done(",
                                "pss2_ops_init(", "pss2_ops_exec(", "pss2_sdb_write_done(",
                                "pss2_ops_init(", "pss2_ops_exec(", "pss2_sdb_write_done(",
                                "lsdb_set_curr_token(", "pss2_close(" + h + ")", "pss2_close("}));
    EXPECT_TRUE(trace.has("gsync_read_lsdb_view: store 2 keys of version 7"));
    EXPECT_TRUE(trace.has("gsync_read_lsdb_view: store 1 keys of version 8"));
    EXPECT_EQ(trace.count_starting("gsync_read_lsdb_view: store "), 2u);
    // The delete went into its batch as a delete.
    EXPECT_EQ(calls_starting("pss2_ops_add(tx").size(), 5u);
    bool deleted = false;
    for (const std::string &c : calls_starting("pss2_ops_add("))
        if (c.find(", 1, \"a\", NULL)") != std::string::npos) deleted = true;
    EXPECT_TRUE(deleted);

    LsdbState s = read_lsdb(kLsdb);
    ASSERT_EQ(s.st, 0u);
    EXPECT_EQ(s.curr, 9u);
    EXPECT_EQ(s.last, 6u);
    EXPECT_EQ(s.view["a"], (std::vector<Ver>{{7, false, "a7"}, {8, true, ""}}));
    EXPECT_EQ(s.view["b"], (std::vector<Ver>{{7, false, "b7"}}));
    EXPECT_EQ(s.view["c"], (std::vector<Ver>{{9, false, "c9"}}));
    EXPECT_EQ(s.view["d"], (std::vector<Ver>{{9, false, "d9"}}));
}

TEST_F(ReplayTest, TheViewSnapshotIsOnlyRead) {
    snapshot(9, 6, 5, kRecords);
    Entries before = read_entries(view_uri());
    pss_sim_log_clear();
    ASSERT_EQ(replay(), 0u);
    EXPECT_TRUE(calls_starting("pss2_delete(").empty());
    EXPECT_EQ(read_entries(view_uri()), before);
    // So a second restore into a fresh store finds it whole.
    LsdbState first = read_lsdb(kLsdb);
    pss_sim_reset();
    pss2_params_t p = big_params();
    ASSERT_EQ(pss_sim_create("db/cfg1_LSDB_", PSS2_TYPE_EXCL, kUuid, nullptr, &p), 0u);
    ASSERT_EQ(replay(), 0u);
    LsdbState again = read_lsdb(kLsdb);
    EXPECT_EQ(again.view, first.view);
    EXPECT_EQ(again.curr, first.curr);
    EXPECT_EQ(again.last, first.last);
}

TEST_F(ReplayTest, NamesOfTheLsdbAndTheViewSnapshot) {
    snapshot(1, 1, 0, {});
    ASSERT_EQ(replay(), 0u);
    auto create = calls_starting("pss2_sdb_create(");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_TRUE(starts_with(
        create[0], "pss2_sdb_create(\"volatile:db/cfg1\", \"volatile:db/cfg1_LSDB_\", 11, 1, &)"))
        << create[0];
    EXPECT_EQ(calls_starting("pss2_open(\"" + view_uri() + "\", 1, 0, NULL, NULL, &)").size(), 1u);
    EXPECT_EQ(sdb_assert_line, 442);
}

TEST_F(ReplayTest, TraceTexts) {
    snapshot(8, 6, 2, {{view_key(7, 0, "a"), "1"}, {view_key(8, 1, "b"), std::string(1, '\0')}});
    SdbTrace trace;
    ASSERT_EQ(replay(), 0u);
    std::string ok = syserr2str(0);
    std::vector<std::string> want = {
        "read_special_key: value read: 8 for key lsdb_curr_token_lsdb",
        "read_special_key: value read: 6 for key lsdb_last_commit_lsdb",
        "read_special_key: value read: 2 for key lsdb_nr_keys_spcl_view_lsdb",
        "gsync_read_lsdb_view: uri volatile:db/cfg1 curr 8 last 6 max 2",
        "alloc_mem_for_ops: opcount 2",
        "gsync_read_lsdb_view: lastver 7 currver 7 opcount 0",
        "lsdb_add2ops: version 7 keysiz 1 del? 0",
        "lsdb_add2ops: keybuf P siz 1",
        "lsdb_add2ops: valbuf P siz 1",
        "gsync_read_lsdb_view: 1 ops added",
        "gsync_read_lsdb_view: lastver 7 currver 8 opcount 1",
        "gsync_read_lsdb_view: store 1 keys of version 7",
        "_lsdb_list_ops: count 1 returning 0 (" + ok + ")",
        "lsdb_list_ops: count 1 token P err P",
        "lsdb_add2ops: version 8 keysiz 1 del? 1",
        "lsdb_add2ops: keybuf P siz 1",
        "gsync_read_lsdb_view: 1 ops added",
        "_lsdb_list_ops: count 1 returning 0 (" + ok + ")",
        "lsdb_list_ops: count 1 token P err P",
        // Each batch fills the list from record 0: record 1 was never
        // filled, record 0 holds the delete of the last batch.
        "free_mem_for_ops: opcount 2",
        "free_mem_for_ops: loc 1 key P siz",
        "free_mem_for_ops: loc 1 val P ",
        "free_mem_for_ops: loc 0 key P siz",
        "free_mem_for_ops: P siz 1",
        "free_mem_for_ops: loc 0 val P ",
        "done with gsync_read_lsdb_view of uri " + view_uri() + " to volatile:db/cfg1. " + ok,
    };
    std::vector<std::string> got;
    std::regex ptr("0x[0-9a-f]+");
    for (const std::string &l : trace.lines()) got.push_back(std::regex_replace(l, ptr, "P"));
    EXPECT_EQ(got, want);
}

TEST_F(ReplayTest, TracingDoesNotChangeTheOutcome) {
    snapshot(9, 6, 5, kRecords);
    ASSERT_EQ(replay(), 0u);
    LsdbState quiet = read_lsdb(kLsdb);
    pss_sim_reset();
    pss2_params_t p = big_params();
    ASSERT_EQ(pss_sim_create("db/cfg1_LSDB_", PSS2_TYPE_EXCL, kUuid, nullptr, &p), 0u);
    {
        SdbTrace trace;
        ASSERT_EQ(replay(), 0u);
    }
    LsdbState traced = read_lsdb(kLsdb);
    EXPECT_EQ(traced.view, quiet.view);
    EXPECT_EQ(traced.curr, quiet.curr);
}

TEST_F(ReplayTest, NoViewSnapshotIsNoError) {
    SdbTrace trace;
    EXPECT_EQ(replay(), 0u);
    EXPECT_TRUE(token_calls().empty());
    EXPECT_EQ(read_lsdb(kLsdb).st, 0u);  // the LSDB exists
    EXPECT_EQ(trace.lines(),
              (std::vector<std::string>{
                  "gsync_read_lsdb_view: failed to open volatile:db/cfg1 for read. err " +
                      std::string(syserr2str(PSS2_ERR_NOT_FOUND)),
                  "done with gsync_read_lsdb_view of uri " + view_uri() + " to volatile:db/cfg1. " +
                      syserr2str(0)}));
}

TEST_F(ReplayTest, CountZeroSetsTheTokensOnce) {
    snapshot(12, 10, 0, {});
    SdbTrace trace;
    EXPECT_EQ(replay(), 0u);
    std::string h = sdb_handle();
    EXPECT_EQ(token_calls(),
              std::vector<std::string>{"lsdb_set_curr_token(" + h + ", 12, 10) -> 0x0"});
    EXPECT_EQ(trace.count_starting("alloc_mem_for_ops"), 0u);
    EXPECT_TRUE(trace.has("gsync_read_lsdb_view: no keys in special view of volatile:db/cfg1"));
    EXPECT_TRUE(calls_starting("pss2_ops_init(").empty());
    // The result is that of the token call.
    pss_sim_reset();
    pss2_params_t p = big_params();
    ASSERT_EQ(pss_sim_create("db/cfg1_LSDB_", PSS2_TYPE_EXCL, kUuid, nullptr, &p), 0u);
    pss_sim_fail("lsdb_set_curr_token", 1, PSS2_ERR_NOT_PERMITTED);
    EXPECT_EQ(replay(), PSS2_ERR_NOT_PERMITTED);
}

// A batch commits under the version after the current token; where that is
// not the batch's own version (a gap, versions at or below the last commit
// token) the current token is set to the version before it first. The
// final tokens are the saved ones.
TEST_F(ReplayTest, EachBatchCommitsUnderItsOwnVersion) {
    struct Case {
        const char *what;
        uint32_t curr, last;
        std::vector<uint32_t> versions;  // of keys a, b, c, ...
        std::vector<std::pair<uint32_t, uint32_t>> tokens;
    } cases[] = {
        {"a gap", 9, 6, {7, 9}, {{6, 6}, {8, 6}, {9, 6}}},
        {"at and below the last commit", 5, 4, {3, 4, 5}, {{4, 4}, {2, 4}, {5, 4}}},
        {"far above the last commit", 100, 2, {100}, {{2, 2}, {99, 2}, {100, 2}}},
        {"the highest version",
         0xffffffffu,
         0xfffffff0u,
         {0xffffffffu},
         {{0xfffffff0u, 0xfffffff0u}, {0xfffffffeu, 0xfffffff0u}, {0xffffffffu, 0xfffffff0u}}},
        {"a last commit token at the top",
         3,
         0xffffffffu,
         {1, 2},
         {{0xffffffffu, 0xffffffffu}, {0, 0xffffffffu}, {3, 0xffffffffu}}},
    };
    for (const Case &c : cases) {
        pss_sim_reset();
        pss2_params_t p = big_params();
        ASSERT_EQ(pss_sim_create("db/cfg1_LSDB_", PSS2_TYPE_EXCL, kUuid, nullptr, &p), 0u);
        Entries recs;
        for (size_t i = 0; i < c.versions.size(); ++i)
            recs.emplace_back(view_key(c.versions[i], 0, std::string(1, char('a' + i))), "v");
        snapshot(c.curr, c.last, static_cast<uint32_t>(recs.size()), recs);
        ASSERT_EQ(replay(), 0u) << c.what;
        std::vector<std::string> want;
        for (auto [curr, last] : c.tokens)
            want.push_back("lsdb_set_curr_token(" + sdb_handle() + ", " + std::to_string(curr) +
                           ", " + std::to_string(last) + ") -> 0x0");
        EXPECT_EQ(token_calls(), want) << c.what;
        LsdbState s = read_lsdb(kLsdb);
        for (size_t i = 0; i < c.versions.size(); ++i)
            EXPECT_EQ(s.view[std::string(1, char('a' + i))],
                      (std::vector<Ver>{{c.versions[i], false, "v"}}))
                << c.what;
        EXPECT_EQ(s.curr, c.curr) << c.what;
        EXPECT_EQ(s.last, c.last) << c.what;
    }
}

TEST_F(ReplayTest, CountZeroWithViewRecordsIsRefused) {
    // The count says there is nothing to replay, but there is: the records
    // are not dropped silently.
    snapshot(12, 10, 0, {{view_key(11, 0, "a"), "1"}});
    SdbTrace trace;
    EXPECT_EQ(replay(), SDB_ERR_REJECTED);
    EXPECT_TRUE(trace.has("gsync_read_lsdb_view: view snapshot " + view_uri() +
                          " holds more than 0 view records"))
        << join(trace.lines());
    EXPECT_TRUE(token_calls().empty());
}

TEST_F(ReplayTest, ABatchOf8193RecordsIsRefused) {
    Entries recs;
    for (int i = 0; i < 8193; ++i) recs.emplace_back(view_key(7, 0, "k" + std::to_string(i)), "v");
    snapshot(7, 6, 8193, recs);
    EXPECT_EQ(replay(), SDB_ERR_TOO_MANY_OPS);
    std::string h = sdb_handle();
    EXPECT_EQ(token_calls(),
              std::vector<std::string>{"lsdb_set_curr_token(" + h + ", 6, 6) -> 0x0"});
    EXPECT_TRUE(calls_starting("pss2_ops_init(").empty());
    LsdbState s = read_lsdb(kLsdb);
    EXPECT_EQ(s.curr, 6u);
    EXPECT_TRUE(s.view.empty());
}

TEST_F(ReplayTest, TheListNeverOutgrowsOneOversizedBatch) {
    // A count far larger than the records: the list holds 8193 records at
    // most, and the replay of three records succeeds.
    snapshot(7, 6, 0xffffffffu,
             {{view_key(7, 0, "a"), "1"}, {view_key(7, 0, "b"), "2"}, {view_key(7, 0, "c"), "3"}});
    AllocFaults faults;
    ASSERT_EQ(replay(), 0u);
    ASSERT_FALSE(faults.sizes().empty());
    EXPECT_EQ(faults.sizes()[0], 8193 * sizeof(lsdb_op));
    EXPECT_EQ(read_lsdb(kLsdb).view.size(), 3u);
}

TEST_F(ReplayTest, MoreRecordsOfOneVersionThanTheListHoldsAreRefusedWithoutOverrun) {
    Entries recs;
    for (int i = 0; i < 8194; ++i) recs.emplace_back(view_key(7, 0, "k" + std::to_string(i)), "v");
    snapshot(7, 6, 100000, recs);
    EXPECT_EQ(replay(), SDB_ERR_TOO_MANY_OPS);
    EXPECT_TRUE(calls_starting("pss2_ops_init(").empty());
    EXPECT_EQ(read_lsdb(kLsdb).curr, 6u);
}

TEST_F(ReplayTest, MoreViewRecordsThanTheCountAreRefused) {
    snapshot(7, 6, 2,
             {{view_key(7, 0, "a"), "1"}, {view_key(7, 0, "b"), "2"}, {view_key(7, 0, "c"), "3"}});
    SdbTrace trace;
    EXPECT_EQ(replay(), SDB_ERR_REJECTED);
    EXPECT_TRUE(trace.has("gsync_read_lsdb_view: view snapshot " + view_uri() +
                          " holds more than 2 view records"))
        << join(trace.lines());
    // The pending batch was not submitted and the final tokens not set.
    EXPECT_TRUE(calls_starting("pss2_ops_init(").empty());
    EXPECT_EQ(token_calls().size(), 1u);
}

TEST_F(ReplayTest, AKeyShorterThanItsHeaderIsRefused) {
    snapshot(7, 6, 2, {{std::string("\x00\x00\x00", 3), "1"}});
    SdbTrace trace;
    EXPECT_EQ(replay(), SDB_ERR_REJECTED);
    EXPECT_TRUE(
        trace.has("gsync_read_lsdb_view: view record of 3 bytes is shorter than its header"))
        << join(trace.lines());
    EXPECT_TRUE(calls_starting("pss2_ops_init(").empty());
}

TEST_F(ReplayTest, SpecialRecordsArePassedOverByTheirExactKeys) {
    // A key that only resembles a special record (no NUL) is a view record:
    // header "lsdb" "_cur", view key "r_token_lsdb".
    snapshot(7, 6, 1, {{std::string("lsdb_curr_token_lsdb"), "1"}});
    ASSERT_EQ(replay(), 0u);
    LsdbState s = read_lsdb(kLsdb);
    EXPECT_EQ(s.view.size(), 1u);
    EXPECT_EQ(s.view.count("r_token_lsdb"), 1u);
    EXPECT_EQ(calls_starting("pss2_ops_add(").size(), 1u);
}

TEST_F(ReplayTest, AMissingOrShortSpecialRecord) {
    // No count record: the fetch answers the end status, which is a
    // failure here.
    ASSERT_EQ(write_db_file(view_uri(), {{z("lsdb_curr_token_lsdb"), be32(1)},
                                         {z("lsdb_last_commit_lsdb"), be32(1)}}),
              0u);
    EXPECT_EQ(replay(), PSS2_ITER_END);
    EXPECT_TRUE(token_calls().empty());

    pss_sim_reset();
    pss2_params_t p = big_params();
    ASSERT_EQ(pss_sim_create("db/cfg1_LSDB_", PSS2_TYPE_EXCL, kUuid, nullptr, &p), 0u);
    ASSERT_EQ(write_db_file(view_uri(), {{z("lsdb_curr_token_lsdb"), "abc"},
                                         {z("lsdb_last_commit_lsdb"), be32(1)},
                                         {z("lsdb_nr_keys_spcl_view_lsdb"), be32(0)}}),
              0u);
    SdbTrace trace;
    EXPECT_EQ(replay(), SDB_ERR_REJECTED);
    EXPECT_TRUE(
        trace.has("read_special_key: value of key lsdb_curr_token_lsdb holds 3 bytes, not 4"))
        << join(trace.lines());
    EXPECT_TRUE(token_calls().empty());
}

// A view snapshot to replay: its tokens, its count and its view records.
struct ViewSnap {
    uint32_t curr, last, n;
    Entries records;
};

// One failure in the replay. In the texts %E stands for the failure's
// status text, %V for the view snapshot.
struct WalkFault {
    const char *call;
    uint32_t nth;
    unsigned alloc_fail;  // 0: fault the store call instead
    const char *line;     // "" none
    uint32_t status;
    std::optional<size_t> batches;  // submitted before the failure
    ViewSnap snap = {9, 6, 5, kRecords};
    bool traced = true;  // the replay runs with the SDB trace on, which ends with "done with"
    std::optional<size_t> tokens = 1;  // token calls: by default only the first, the final
                                       // tokens are not set
    const char *freed = "free_mem_for_ops: opcount 5";  // once in the trace (nullptr: not checked)
    std::optional<std::vector<const char *>> trace = {};  // the whole trace, with no "done with"
    std::vector<std::pair<const char *, size_t>> calls = {};  // calls starting so, how many
    std::optional<size_t> log_count = {};                     // calls in the log
    std::optional<uint32_t> curr = {};                        // the LSDB's current token after
    std::optional<SpecialView> view = {};                     // the LSDB's special view after
};

void PrintTo(const WalkFault &f, std::ostream *os) {
    *os << (f.alloc_fail != 0 ? "allocation" : f.call) << " "
        << (f.alloc_fail ? f.alloc_fail : f.nth) << " failing with " << syserr2str(f.status);
}

class ReplayWalkFailTest : public ReplayTest, public ::testing::WithParamInterface<WalkFault> {
protected:
    std::string expand(std::string text, uint32_t status) const {
        for (auto [mark, with] :
             {std::pair<const char *, std::string>{"%E", syserr2str(status)}, {"%V", view_uri()}}) {
            size_t at = text.find(mark);
            if (at != std::string::npos) text.replace(at, 2, with);
        }
        return text;
    }
};

TEST_P(ReplayWalkFailTest, AFailureInTheWalkEndsTheReplayWithItsStatus) {
    const WalkFault &f = GetParam();
    snapshot(f.snap.curr, f.snap.last, f.snap.n, f.snap.records);
    std::optional<SdbTrace> trace;
    if (f.traced) trace.emplace();
    uint32_t st;
    if (f.alloc_fail != 0) {
        AllocFaults faults;
        // 1 array + 10 datums, then per record: key buffer, value buffer.
        faults.fail_at(11 + f.alloc_fail);
        st = replay();
    } else {
        pss_sim_fail(f.call, f.nth, f.status);
        st = replay();
    }
    EXPECT_EQ(st, f.status);
    // What the call log shows, before the read-backs below add to it.
    if (f.log_count) {
        EXPECT_EQ(pss_sim_log_count(), *f.log_count);
    }
    for (auto [prefix, n] : f.calls) EXPECT_EQ(calls_starting(prefix).size(), n) << prefix;
    if (f.batches) {
        EXPECT_EQ(ops_init_sizes().size(), *f.batches);
    }
    if (f.tokens) {
        EXPECT_EQ(token_calls().size(), *f.tokens);
    }
    if (trace) {
        if (f.line[0] != '\0') {
            std::string want = expand(f.line, f.status);
            EXPECT_TRUE(trace->has(want)) << want << "\n" << join(trace->lines());
        }
        if (f.trace) {
            std::vector<std::string> want;
            for (const char *l : *f.trace) want.push_back(expand(l, f.status));
            EXPECT_EQ(trace->lines(), want);
        } else {
            EXPECT_TRUE(trace->has("done with gsync_read_lsdb_view of uri " + view_uri() +
                                   " to volatile:db/cfg1. " + syserr2str(f.status)));
        }
        if (f.freed != nullptr) {
            EXPECT_EQ(trace->count_starting(f.freed), 1u);
        }
    }
    if (f.curr || f.view) {
        LsdbState s = read_lsdb(kLsdb);
        if (f.curr) {
            EXPECT_EQ(s.curr, *f.curr);
        }
        if (f.view) {
            EXPECT_EQ(s.view, *f.view);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReplayWalkFailTest,
    ::testing::Values(
        // getkey: 2nd record (a pending batch of one), 4th (after one batch).
        WalkFault{"pss2_getkey", 2, 0, "gsync_read_lsdb_view: pss2_getkey failed. %E", PSS2_ERR_IO,
                  0},
        WalkFault{"pss2_getkey", 4, 0, "gsync_read_lsdb_view: pss2_getkey failed. %E", PSS2_ERR_IO,
                  1},
        WalkFault{"pss2_getvalue", 5, 0, "gsync_read_lsdb_view: pss2_getvalue failed. %E",
                  PSS2_ERR_IO, 2},
        WalkFault{"pss2_move2location", 2, 0, "", PSS2_ERR_IO, 0},
        WalkFault{"pss2_move2location", 5, 0, "", PSS2_ERR_NOMEM, 2},
        // The value buffer of the 2nd record.
        WalkFault{"", 0, 4, "gsync_read_lsdb_view: pss2_store to uri %V failed. %E", SDB_ERR_NOMEM,
                  0},
        // A batch submission (the 2nd) fails.
        WalkFault{"pss2_ops_exec", 2, 0, "", PSS2_ERR_TX_FULL, 2},
        // A view snapshot that cannot be opened other than for not being
        // there fails the replay.
        WalkFault{.call = "pss2_open",
                  .nth = 1,
                  .alloc_fail = 0,
                  .line = "",
                  .status = PSS2_ERR_DAMAGED,
                  .batches = {},
                  .snap = {1, 1, 0, {}},
                  .traced = false,
                  .tokens = 0,
                  .freed = nullptr},
        // A failed token setting before the walk ends the replay: nothing
        // is replayed under versions numbered from a token never set, and
        // the final tokens are not set either.
        WalkFault{.call = "lsdb_set_curr_token",
                  .nth = 1,
                  .alloc_fail = 0,
                  .line = "gsync_read_lsdb_view: setting the tokens of volatile:db/cfg1 to 6 "
                          "failed. err %E",
                  .status = PSS2_ERR_NOT_PERMITTED,
                  .batches = 0,
                  .snap = {8, 6, 2, {{view_key(7, 0, "a"), "1"}, {view_key(8, 1, "b"), "x"}}},
                  .freed = "free_mem_for_ops: opcount 2"},
        // A token setting before a batch that fails ends the replay:
        // version 7 stays applied, version 9 was not committed under 8.
        WalkFault{.call = "lsdb_set_curr_token",
                  .nth = 2,
                  .alloc_fail = 0,
                  .line = "gsync_read_lsdb_view: setting the current token of volatile:db/cfg1 "
                          "to 8 failed. err %E",
                  .status = PSS2_ERR_NOT_PERMITTED,
                  .batches = 1,
                  .snap = {9, 6, 2, {{view_key(7, 0, "a"), "1"}, {view_key(9, 0, "b"), "2"}}},
                  .tokens = {},
                  .freed = nullptr,
                  .view = SpecialView{{"a", {{7, false, "1"}}}}},
        // A special record that cannot be fetched.
        WalkFault{.call = "pss2_fetch",
                  .nth = 3,
                  .alloc_fail = 0,
                  .line = "gsync_read_lsdb_view: failed to read curr_token from volatile:db/cfg1. "
                          "err %E",
                  .status = PSS2_ERR_IO,
                  .batches = {},
                  .tokens = 0,
                  .freed = nullptr,
                  .calls = {{"pss2_delete(", 0}}},
        // The last batch failing leaves the two before it.
        WalkFault{.call = "pss2_ops_add_db",
                  .nth = 3,
                  .alloc_fail = 0,
                  .line = "",
                  .status = PSS2_ERR_NOT_PERMITTED,
                  .batches = {},
                  .traced = false,
                  .tokens = {},
                  .freed = nullptr,
                  .calls = {{"pss2_sdb_write_done(", 2}},
                  .curr = 8},
        // Creating the LSDB fails: nothing else is called.
        WalkFault{.call = "pss2_sdb_create",
                  .nth = 1,
                  .alloc_fail = 0,
                  .line = "",
                  .status = PSS2_ERR_EXISTS,
                  .batches = {},
                  .tokens = {},
                  .freed = nullptr,
                  .trace =
                      std::vector<const char *>{
                          "gsync_read_lsdb_view: failed to open volatile:db/cfg1_LSDB_ for write. "
                          "err %E"},
                  .log_count = 1}));

TEST_F(ReplayTest, TheListCannotBeMade) {
    snapshot(9, 6, 5, kRecords);
    AllocFaults faults(1);
    EXPECT_EQ(replay(), SDB_ERR_NOMEM);
    EXPECT_TRUE(token_calls().empty());
}

TEST_F(ReplayTest, NullArgumentsAreRefused) {
    SdbTrace trace;
    EXPECT_EQ(gsync_read_lsdb_view(nullptr, dir.nv().c_str(), 1), SDB_ERR_REJECTED);
    EXPECT_EQ(gsync_read_lsdb_view(kLsdb.c_str(), nullptr, 1), SDB_ERR_REJECTED);
    EXPECT_EQ(gsync_read_lsdb_view("db/cfg1", dir.nv().c_str(), 1), SDB_ERR_REJECTED);
    EXPECT_EQ(trace.count_starting("gsync_read_lsdb_view: invalid arguments"), 3u);
    EXPECT_EQ(pss_sim_log_count(), 0u);
}

TEST_F(ReplayTest, NamesThatWouldBeCutAreRefused) {
    std::string lsdb = "volatile:" + std::string(248 - 9, 'a');  // "_LSDB_" makes 254
    EXPECT_EQ(gsync_read_lsdb_view(lsdb.c_str(), dir.nv().c_str(), 1), SDB_ERR_REJECTED);
    EXPECT_EQ(pss_sim_log_count(), 0u);
}

}  // namespace
