// Operation lists: submission as one transaction, the write token, the
// list records made, filled and released for a view replay.
#include <regex>

#include "sdb_test_support.h"

using namespace sdbt;
using rerido::sdb::alloc_mem_for_ops;
using rerido::sdb::free_mem_for_ops;
using rerido::sdb::lsdb_add2ops;

namespace {

// Keeps the datums of a hand-made list alive.
struct List {
    std::vector<std::string> keys, vals;
    std::vector<pss2_datum_t> kd, vd;
    // Each entry points into kd and vd, which hold datums of the strings in keys and vals. A
    // copied List would still point at the datums of its source, so build it in place and keep it
    // alive until the call under test returns.
    std::vector<lsdb_op> ops;
    List(std::initializer_list<std::tuple<uint32_t, std::string, std::string>> recs) {
        for (const auto &[op, k, v] : recs) {
            keys.push_back(k);
            vals.push_back(v);
        }
        // Both datum vectors get their full size before any address is taken, because growing them
        // later would move the elements and leave dangling pointers in ops.
        kd.resize(keys.size());
        vd.resize(keys.size());
        size_t i = 0;
        // The datums are made in a second pass, once keys and vals have stopped growing. A
        // reallocation moves the strings, and a short string may keep its bytes inside the object
        // itself, so datums made in the first pass could dangle.
        for (const auto &[op, k, v] : recs) {
            kd[i] = datum(keys[i]);
            vd[i] = datum(vals[i]);
            ops.push_back(lsdb_op{op, &kd[i], &vd[i]});
            ++i;
        }
    }
};

class OpsTest : public SdbTest {
protected:
    pss2_db_t *sdb = nullptr;
    void SetUp() override {
        SdbTest::SetUp();
        // An LSDB with current token 4, reached through an SDB handle.
        ASSERT_EQ(pss_sim_create("db/l_LSDB_", PSS2_TYPE_EXCL, 3, nullptr, nullptr), 0u);
        uint32_t st = 0;
        sdb = pss2_sdb_create("volatile:db/l", "volatile:db/l_LSDB_", 3, 1, &st);
        ASSERT_EQ(st, 0u);
        // With the current token at 4, the first transaction of a test writes version 5, the
        // number the tests below expect.
        ASSERT_EQ(lsdb_set_curr_token(sdb, 4, 4), 0u);
        // Dropping the setup's calls from the log lets each test compare the whole log, or its
        // length, with the calls of its own submission.
        pss_sim_log_clear();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an assertion in SetUp failed, so the handle may still
        // be null here.
        if (sdb != nullptr) pss2_close(sdb);
        SdbTest::TearDown();
    }
};

// Operation 0 stores and 1 deletes. All three records land in the one new version, 5, and the
// token handed back is that version. The call log fixes the order: one add for each record, then
// the execution, and the token query last.
TEST_F(OpsTest, AppliesTheListAsOneTransactionAndReturnsItsToken) {
    List l{{0, "a", "1"}, {0, "b", "22"}, {1, "c", "ignored"}};
    uint32_t token = 0;
    ASSERT_EQ(_lsdb_list_ops(sdb, l.ops.data(), 3, &token), 0u);
    EXPECT_EQ(token, 5u);
    EXPECT_EQ(call_names(), (std::vector<std::string>{
                                "pss2_ops_init", "pss2_ops_add_db", "pss2_ops_add", "pss2_ops_add",
                                "pss2_ops_add", "pss2_ops_exec", "pss2_sdb_ops_get_token"}));
    // The buffer takes 40 bytes plus 20 for each record, so three records need 40 + 3 * 20 = 100.
    EXPECT_EQ(ops_init_sizes(), std::vector<std::string>{"100"});
    LsdbState s = read_lsdb("volatile:db/l");
    EXPECT_EQ(s.curr, 5u);
    EXPECT_EQ(s.view["a"], (std::vector<Ver>{{5, false, "1"}}));
    EXPECT_EQ(s.view["b"], (std::vector<Ver>{{5, false, "22"}}));
    // A delete leaves its own entry in the view, marked deleted and with an empty value, even
    // though "c" was never stored.
    EXPECT_EQ(s.view["c"], (std::vector<Ver>{{5, true, ""}}));
}

TEST_F(OpsTest, ADeleteIsAddedWithoutItsValue) {
    List l{{1, "c", "present"}};
    ASSERT_EQ(_lsdb_list_ops(sdb, l.ops.data(), 1, nullptr), 0u);
    auto adds = calls_starting("pss2_ops_add(");
    ASSERT_EQ(adds.size(), 1u);
    // The last argument of the logged call is the value. It must be NULL although the record
    // carries "present".
    EXPECT_NE(adds[0].find(", 1, \"c\", NULL)"), std::string::npos) << adds[0];
}

TEST_F(OpsTest, CountZeroStillRunsATransaction) {
    SdbTrace trace;
    // The two faults show that an empty list really reaches the execution, and that its error is
    // then fetched with pss2_ops_geterr. Each fires once, so the second submission below succeeds
    // and makes no geterr call.
    pss_sim_fail("pss2_ops_exec", 1, PSS2_ERR_NOMEM);
    pss_sim_fail("pss2_ops_geterr", 1, PSS2_ERR_NOMEM);
    EXPECT_EQ(lsdb_list_ops(sdb, nullptr, 0, nullptr), PSS2_ERR_NOMEM);
    EXPECT_EQ(call_names(), (std::vector<std::string>{"pss2_ops_init", "pss2_ops_add_db",
                                                      "pss2_ops_exec", "pss2_ops_geterr"}));
    // No records leave only the fixed 40 bytes of the buffer.
    EXPECT_EQ(ops_init_sizes(), std::vector<std::string>{"40"});
    pss_sim_log_clear();
    EXPECT_EQ(lsdb_list_ops(sdb, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(call_names(),
              (std::vector<std::string>{"pss2_ops_init", "pss2_ops_add_db", "pss2_ops_exec"}));
}

// The limit is inclusive, and a count above it is turned away before any memory is taken or any
// store call is made. The same arrays serve both halves, with only the count differing.
TEST_F(OpsTest, Count8192IsAcceptedAnd8193Refused) {
    std::vector<std::string> keys(8193);
    // The vectors are built at full size because ops keeps addresses of their elements.
    std::vector<pss2_datum_t> kd(8193), vd(8193);
    std::vector<lsdb_op> ops(8193);
    for (size_t i = 0; i < keys.size(); ++i) {
        keys[i] = "key" + std::to_string(i);
        kd[i] = datum(keys[i]);
        vd[i] = datum(keys[i]);
        ops[i] = lsdb_op{0, &kd[i], &vd[i]};
    }
    {
        AllocFaults faults;
        SdbTrace trace;
        EXPECT_EQ(lsdb_list_ops(sdb, ops.data(), 8193, nullptr), SDB_ERR_TOO_MANY_OPS);
        EXPECT_EQ(faults.calls(), 0u);
        EXPECT_EQ(pss_sim_log_count(), 0u);
        EXPECT_EQ(trace.lines(),
                  (std::vector<std::string>{"_lsdb_list_ops: count 8193",
                                            "lsdb_list_ops: count 8193 token 0x0 err 0x811a0016"}));
    }
    {
        AllocFaults faults;
        EXPECT_EQ(lsdb_list_ops(sdb, ops.data(), 8192, nullptr), 0u);
        // The operation buffer is the only allocation of a full list: 40 + 8192 * 20 = 163880
        // bytes, the same size that pss2_ops_init is told.
        EXPECT_EQ(faults.sizes(), std::vector<size_t>{163880});
        EXPECT_EQ(ops_init_sizes(), std::vector<std::string>{"163880"});
    }
    EXPECT_EQ(read_lsdb("volatile:db/l").view.size(), 8192u);
}

// Records are checked as they are added, not in a pass beforehand. The fourth has the unknown
// operation 2, so three adds are logged before the submission stops, and the fifth record is never
// reached.
TEST_F(OpsTest, AnUnknownOperationStopsBeforeTheTransactionRuns) {
    List l{{0, "a", "1"}, {1, "b", ""}, {0, "c", "3"}, {2, "d", "4"}, {0, "e", "5"}};
    SdbTrace trace;
    EXPECT_EQ(lsdb_list_ops(sdb, l.ops.data(), 5, nullptr), SDB_ERR_REJECTED);
    EXPECT_EQ(calls_starting("pss2_ops_add(").size(), 3u);
    EXPECT_TRUE(calls_starting("pss2_ops_exec(").empty());
    auto lines = trace.lines();
    ASSERT_EQ(lines.size(), 3u) << join(lines);
    // A pattern is used because the trace line begins with a source path and a line number, which
    // change with the build and with edits to the source.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(".*sdb_gsync_ops\\.cpp\\.[0-9]+: invalid operation 2 in list")))
        << lines[0];
    // The inner function prints the status as a signed decimal and the outer one as hex, so a code
    // with its top bit set shows up here as a negative number.
    EXPECT_EQ(lines[1], "_lsdb_list_ops: count 5 returning " +
                            std::to_string(static_cast<int32_t>(SDB_ERR_REJECTED)) + " (" +
                            std::string(syserr2str(SDB_ERR_REJECTED)) + ")");
    EXPECT_EQ(lines[2], "lsdb_list_ops: count 5 token 0x0 err 0x411a0011");
    // The three records already added must leave nothing behind, since only the execution commits
    // them.
    EXPECT_TRUE(read_lsdb("volatile:db/l").view.empty());
}

TEST_F(OpsTest, TheTokenIsAskedForOnlyWithAPointer) {
    List l{{0, "a", "1"}};
    SdbTrace trace;
    uint32_t token = 0;
    ASSERT_EQ(lsdb_list_ops(sdb, l.ops.data(), 1, &token), 0u);
    EXPECT_EQ(token, 5u);
    auto lines = trace.lines();
    ASSERT_EQ(lines.size(), 3u) << join(lines);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(".*sdb_gsync_ops\\.cpp\\._lsdb_list_ops: write token returned 5")))
        << lines[0];
    EXPECT_EQ(lines[1], "_lsdb_list_ops: count 1 returning 0 (" + std::string(syserr2str(0)) + ")");
    EXPECT_EQ(lines[2], "lsdb_list_ops: count 1 token 0x5 err 0x0");

    trace.clear();
    pss_sim_log_clear();
    ASSERT_EQ(lsdb_list_ops(sdb, l.ops.data(), 1, nullptr), 0u);
    EXPECT_TRUE(calls_starting("pss2_sdb_ops_get_token(").empty());
    // Without a pointer the token is not queried, so the trace shows 0x0 even though the
    // transaction succeeded. A zero in this line does not mean that nothing was written.
    EXPECT_EQ(trace.lines().back(), "lsdb_list_ops: count 1 token 0x0 err 0x0");
}

TEST_F(OpsTest, AFailedExecutionReturnsWhatGeterrReports) {
    List l{{0, "a", "1"}};
    // The two faults carry different codes so that the returned status shows its source: the
    // answer of pss2_ops_geterr wins over that of the execution.
    pss_sim_fail("pss2_ops_exec", 1, PSS2_ERR_NOMEM);
    pss_sim_fail("pss2_ops_geterr", 1, PSS2_ERR_VAL_SIZE);
    // 77 is a marker no transaction here would yield. Finding it unchanged afterwards proves that
    // a failed submission leaves the caller's token alone.
    uint32_t token = 77;
    EXPECT_EQ(_lsdb_list_ops(sdb, l.ops.data(), 1, &token), PSS2_ERR_VAL_SIZE);
    EXPECT_TRUE(calls_starting("pss2_sdb_ops_get_token(").empty());
    EXPECT_EQ(token, 77u);
    auto ge = calls_starting("pss2_ops_geterr(");
    ASSERT_EQ(ge.size(), 1u);
    EXPECT_TRUE(read_lsdb("volatile:db/l").view.empty());
}

TEST_F(OpsTest, ARealRefusalIsReportedByTheStore) {
    // A key larger than the LSDB allows: the store refuses the transaction
    // and tells why.
    std::string big(4096, 'k');
    List l{{0, "a", "1"}, {0, big, "2"}};
    uint32_t st = _lsdb_list_ops(sdb, l.ops.data(), 2, nullptr);
    EXPECT_NE(st, 0u);
    // The valid record "a" must be missing too, because the list commits as a whole or not at all.
    EXPECT_TRUE(read_lsdb("volatile:db/l").view.empty());
}

// Makes the nth use of one store call fail. calls_made is the length of the log afterwards,
// counting the failing call itself: a fault on the second add gives init, add_db, add, add, which
// is 4.
struct StepFault {
    const char *call;
    uint32_t nth;
    size_t calls_made;
};

class OpsFailTest : public OpsTest, public ::testing::WithParamInterface<StepFault> {};

TEST_P(OpsFailTest, AStoreFailureEndsTheSubmission) {
    List l{{0, "a", "1"}, {0, "b", "2"}};
    pss_sim_fail(GetParam().call, GetParam().nth, PSS2_ERR_TX_FULL);
    SdbTrace trace;
    EXPECT_EQ(_lsdb_list_ops(sdb, l.ops.data(), 2, nullptr), PSS2_ERR_TX_FULL);
    // An exact count also shows that nothing follows the failing call, neither the execution nor
    // pss2_ops_geterr, which is asked only after a failed execution.
    EXPECT_EQ(pss_sim_log_count(), GetParam().calls_made);
    EXPECT_EQ(trace.lines(),
              std::vector<std::string>{"_lsdb_list_ops: count 2 returning " +
                                       std::to_string(static_cast<int32_t>(PSS2_ERR_TX_FULL)) +
                                       " (" + std::string(syserr2str(PSS2_ERR_TX_FULL)) + ")"});
    EXPECT_TRUE(read_lsdb("volatile:db/l").view.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, OpsFailTest,
                         ::testing::Values(StepFault{"pss2_ops_init", 1, 1},
                                           StepFault{"pss2_ops_add_db", 1, 2},
                                           StepFault{"pss2_ops_add", 2, 4}));

// The token is queried after the execution, so this error comes from a step past the point where
// the transaction ran. A caller cannot read it as proof that nothing was written.
TEST_F(OpsTest, TokenFailureIsReturned) {
    List l{{0, "a", "1"}};
    pss_sim_fail("pss2_sdb_ops_get_token", 1, PSS2_ERR_INVAL);
    uint32_t token = 0;
    EXPECT_EQ(lsdb_list_ops(sdb, l.ops.data(), 1, &token), PSS2_ERR_INVAL);
}

TEST_F(OpsTest, OperationBufferThatCannotBeAllocated) {
    List l{{0, "a", "1"}};
    AllocFaults faults(1);
    SdbTrace trace;
    EXPECT_EQ(lsdb_list_ops(sdb, l.ops.data(), 1, nullptr), SDB_ERR_NOMEM);
    // The buffer is allocated before the first store call, so running out of memory leaves the log
    // empty. Only the outer function traces a line in this case.
    EXPECT_EQ(pss_sim_log_count(), 0u);
    EXPECT_EQ(trace.lines(),
              std::vector<std::string>{"lsdb_list_ops: count 1 token 0x0 err 0x811a000c"});
}

TEST_F(OpsTest, NullArgumentsAreRefused) {
    List l{{0, "a", "1"}};
    SdbTrace trace;
    EXPECT_EQ(_lsdb_list_ops(nullptr, l.ops.data(), 1, nullptr), SDB_ERR_REJECTED);
    // A null list is refused here because the count is 1. With a count of zero it is accepted, as
    // CountZeroStillRunsATransaction shows.
    EXPECT_EQ(_lsdb_list_ops(sdb, nullptr, 1, nullptr), SDB_ERR_REJECTED);
    EXPECT_EQ(pss_sim_log_count(), 0u);
    EXPECT_EQ(trace.count_starting("_lsdb_list_ops: invalid arguments"), 2u);
}

// ---- Lists of a replay ----

class ListTest : public SdbTest {};

// Every record gets its own key and value datum at once, both with null data and zero length, so a
// record that was never filled can still be released.
TEST_F(ListTest, AllocMakesEmptyDatums) {
    SdbTrace trace;
    lsdb_op *list = alloc_mem_for_ops(3);
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(list[i].key, nullptr);
        ASSERT_NE(list[i].val, nullptr);
        EXPECT_EQ(list[i].key->data, nullptr);
        EXPECT_EQ(list[i].key->len, 0u);
        EXPECT_EQ(list[i].val->data, nullptr);
        EXPECT_EQ(list[i].val->len, 0u);
    }
    EXPECT_EQ(trace.lines(), std::vector<std::string>{"alloc_mem_for_ops: opcount 3"});
    free_mem_for_ops(list, 3);
}

TEST_F(ListTest, AllocReleasesEverythingWhenAnyAllocationFails) {
    // 1 array + 2 datums per record.
    for (unsigned k = 1; k <= 7; ++k) {
        AllocFaults faults(k);
        SdbTrace trace;
        // Both heap readings are taken right around the call, after the helpers exist and before
        // any check runs, so that their own allocations do not enter the comparison.
        size_t before = heap_in_use();
        lsdb_op *list = alloc_mem_for_ops(3);
        size_t after = heap_in_use();
        EXPECT_EQ(list, nullptr) << k;
        EXPECT_EQ(after, before) << "allocation " << k;
        // Failing allocation k must also be the last one tried, so the function gives up at once
        // instead of going on with later records.
        EXPECT_EQ(faults.calls(), k);
        EXPECT_TRUE(trace.lines().empty());
    }
}

TEST_F(ListTest, AddStripsTheHeaderAndCopiesTheValueWhole) {
    lsdb_op *list = alloc_mem_for_ops(2);
    ASSERT_NE(list, nullptr);
    // The view key is an 8-byte header, which carries the version and the deletion flag, followed
    // by the 10 bytes of the key itself. Only those 10 may reach the list.
    std::string k = view_key(9, 0, "0123456789");  // 18 bytes
    std::string v(300, 'v');
    pss2_datum_t kd = datum(k), vd = datum(v);
    SdbTrace trace;
    ASSERT_EQ(lsdb_add2ops(list, 1, &kd, &vd), 0u);
    EXPECT_EQ(list[1].op, LSDB_OP_STORE);
    EXPECT_EQ(std::string(static_cast<char *>(list[1].key->data), list[1].key->len), "0123456789");
    EXPECT_EQ(std::string(static_cast<char *>(list[1].val->data), list[1].val->len), v);
    // The list must own copies, since the caller's buffers need not outlive the call.
    EXPECT_NE(list[1].key->data, kd.data);
    EXPECT_NE(list[1].val->data, vd.data);
    EXPECT_EQ(sdb_assert_line, 406);
    char kb[32], vb[32];
    snprintf(kb, sizeof kb, "%p", list[1].key->data);
    snprintf(vb, sizeof vb, "%p", list[1].val->data);
    EXPECT_EQ(trace.lines(),
              (std::vector<std::string>{"lsdb_add2ops: version 9 keysiz 10 del? 0",
                                        std::string("lsdb_add2ops: keybuf ") + kb + " siz 10",
                                        std::string("lsdb_add2ops: valbuf ") + vb + " siz 300"}));
    // Record 0 untouched.
    EXPECT_EQ(list[0].key->data, nullptr);
    free_mem_for_ops(list, 2);
}

TEST_F(ListTest, ADeletedRecordBecomesADeleteWithAnEmptyValue) {
    lsdb_op *list = alloc_mem_for_ops(1);
    ASSERT_NE(list, nullptr);
    std::string k1 = view_key(3, 0, "key"), v1 = "value";
    pss2_datum_t kd = datum(k1), vd = datum(v1);
    ASSERT_EQ(lsdb_add2ops(list, 0, &kd, &vd), 0u);
    // Refill the same record with a delete: the old buffers go, the value
    // is not read (its data pointer is bogus on purpose).
    std::string k2 = view_key(4, 1, "other");
    pss2_datum_t kd2 = datum(k2);
    pss2_datum_t vd2{reinterpret_cast<void *>(0x1), 1};
    // The store above may have set this variable, so it is cleared to make the check at the end
    // speak for the delete alone.
    sdb_assert_line = 0;
    // Counting starts after the first fill, so only the allocations of the refill are recorded.
    AllocFaults faults;
    ASSERT_EQ(lsdb_add2ops(list, 0, &kd2, &vd2), 0u);
    EXPECT_EQ(faults.sizes(), std::vector<size_t>{5});  // the key buffer only
    EXPECT_EQ(list[0].op, LSDB_OP_DELETE);
    EXPECT_EQ(std::string(static_cast<char *>(list[0].key->data), list[0].key->len), "other");
    EXPECT_EQ(list[0].val->data, nullptr);
    EXPECT_EQ(list[0].val->len, 0u);
    EXPECT_NE(sdb_assert_line, 406);
    free_mem_for_ops(list, 1);
}

TEST_F(ListTest, AddFailuresLeaveAListThatCanBeReleased) {
    std::string k = view_key(3, 0, "key"), v = "value";
    pss2_datum_t kd = datum(k), vd = datum(v);
    for (unsigned k_fail : {1u, 2u}) {
        lsdb_op *list = alloc_mem_for_ops(1);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(lsdb_add2ops(list, 0, &kd, &vd), 0u);  // buffers of an earlier batch
        {
            AllocFaults faults(k_fail);  // 1: key buffer, 2: value buffer
            EXPECT_EQ(lsdb_add2ops(list, 0, &kd, &vd), SDB_ERR_NOMEM);
        }
        // Both pointers must be null whichever allocation failed. With the second fault the new
        // key buffer had already been obtained, and a stale pointer to it or to the earlier
        // batch's buffers would be released again below.
        EXPECT_EQ(list[0].key->data, nullptr);
        EXPECT_EQ(list[0].val->data, nullptr);
        free_mem_for_ops(list, 1);  // no double release (checked by the sanitizers)
    }
}

TEST_F(ListTest, AShortKeyIsRefused) {
    lsdb_op *list = alloc_mem_for_ops(1);
    ASSERT_NE(list, nullptr);
    // Five bytes cannot hold the 8-byte header, so there is no key to strip out. The record stays
    // releasable after the refusal.
    std::string k = "short";
    pss2_datum_t kd = datum(k), vd = datum(k);
    EXPECT_EQ(lsdb_add2ops(list, 0, &kd, &vd), SDB_ERR_REJECTED);
    free_mem_for_ops(list, 1);
}

TEST_F(ListTest, FreeTracesEveryRecordFromTheLast) {
    lsdb_op *list = alloc_mem_for_ops(2);
    ASSERT_NE(list, nullptr);
    std::string k = view_key(1, 0, "abc"), v = "xy";
    pss2_datum_t kd = datum(k), vd = datum(v);
    ASSERT_EQ(lsdb_add2ops(list, 0, &kd, &vd), 0u);
    auto p = [](const void *ptr) {
        char b[32];
        snprintf(b, sizeof b, "%p", ptr);
        return std::string(b);
    };
    // The expected lines are built before the release, while the pointers can still be read.
    // Record 1 was never filled, so it has no buffer lines; record 0 adds one for its key, 3 bytes
    // without the header, and one for its 2-byte value.
    std::vector<std::string> want = {
        "free_mem_for_ops: opcount 2",
        "free_mem_for_ops: loc 1 key " + p(list[1].key) + " siz",
        "free_mem_for_ops: loc 1 val " + p(list[1].val) + " ",
        "free_mem_for_ops: loc 0 key " + p(list[0].key) + " siz",
        "free_mem_for_ops: " + p(list[0].key->data) + " siz 3",
        "free_mem_for_ops: loc 0 val " + p(list[0].val) + " ",
        "free_mem_for_ops: val " + p(list[0].val->data) + " siz 2",
    };
    SdbTrace trace;
    free_mem_for_ops(list, 2);
    EXPECT_EQ(trace.lines(), want);
}

TEST_F(ListTest, FreeOfAnEmptyList) {
    lsdb_op *list = alloc_mem_for_ops(0);
    // An empty list is still a non-null pointer, so null can stand for a failed allocation alone.
    ASSERT_NE(list, nullptr);
    SdbTrace trace;
    free_mem_for_ops(list, 0);
    EXPECT_EQ(trace.lines(), std::vector<std::string>{"free_mem_for_ops: opcount 0"});
}

}  // namespace
