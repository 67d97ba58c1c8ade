// LSDB histories the writer carries exactly or refuses at snapshot time:
// one key written twice in one version, versions with gaps or at or below
// the last commit token, versions no replay can commit, and more writes of
// one version than one replay batch applies.
#include <algorithm>

#include "infra/pss/shared/sdb_gsync_versions.h"
#include "sdb_test_support.h"

using namespace sdbt;

namespace {

constexpr uint32_t kUuid = 9;
const std::string kSrc = "volatile:db/h";
using History = std::vector<std::tuple<std::string, uint32_t, bool, std::string>>;

Entries sorted(Entries e) {
    std::sort(e.begin(), e.end());
    return e;
}

class HistoryTest : public SdbTest {
protected:
    ScratchDir dir;
    uint32_t write() { return _sdb_write_snapshot(kSrc.c_str(), dir.nv().c_str(), kUuid); }
    // A restore of the directory into a fresh store.
    uint32_t restore() {
        pss_sim_reset();
        return sdb_read_snapshot(kSrc.c_str(), dir.nv().c_str(), kUuid);
    }
    Entries view_records() { return read_entries(dir.nv("h")); }
    std::string dump(const char *name) {
        std::string path = dir.file(name);
        EXPECT_EQ(pss_sim_dump(path.c_str()), 0u);
        return read_file(path);
    }
    // Every refusal fails the snapshot before the base snapshot and without
    // the count record, so neither the restore nor a direct view replay of
    // what it left answers 0.
    void expect_refused(uint32_t st, uint32_t want, const std::string &what) {
        EXPECT_EQ(st, want) << what;
        EXPECT_FALSE(file_exists(dir.file("h_LSDB_"))) << what;
        Entries left = view_records();
        EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const auto &e) {
            return e.first == z(rerido::sdb::kNrKeysKey);
        })) << what;
        EXPECT_NE(restore(), 0u) << what;
        pss_sim_reset();
        pss2_params_t p = big_params();
        ASSERT_EQ(pss_sim_create("db/h_LSDB_", PSS2_TYPE_EXCL, kUuid, nullptr, &p), 0u);
        EXPECT_NE(gsync_read_lsdb_view(kSrc.c_str(), dir.nv().c_str(), kUuid), 0u) << what;
    }
    // The view snapshot as the writer leaves it for the given records.
    static Entries snapshot_of(uint32_t curr, uint32_t last, const Entries &records) {
        Entries e = {{z(rerido::sdb::kCurrTokenKey), be32(curr)},
                     {z(rerido::sdb::kLastCommitKey), be32(last)},
                     {z(rerido::sdb::kNrKeysKey), be32(static_cast<uint32_t>(records.size()))}};
        e.insert(e.end(), records.begin(), records.end());
        return sorted(e);
    }
};

// A history the store's control call can make but a transaction cannot:
// several entries of one key in one version. The writer keeps the last, as
// a committed transaction shows it; n counts the records written, and the
// restore gives that net effect back.
TEST_F(HistoryTest, OneKeyTwiceInOneVersionKeepsTheLastEntry) {
    const std::string del1(1, '\0');  // a deletion's value: the version's first byte
    struct Case {
        const char *what;
        History history;
        Entries records;
        SpecialView restored;
        size_t deletes;  // records removed to keep the last entry
    } cases[] = {
        {"a delete, then a store",
         {{"k", 5, true, ""}, {"k", 5, false, "new"}},
         {{view_key(5, 0, "k"), "new"}},
         {{"k", {{5, false, "new"}}}},
         1},
        {"two stores",
         {{"k", 5, false, "a"}, {"k", 5, false, "b"}},
         {{view_key(5, 0, "k"), "b"}},
         {{"k", {{5, false, "b"}}}},
         0},
        {"a store, then a delete",
         {{"k", 5, false, "a"}, {"k", 5, true, ""}},
         {{view_key(5, 1, "k"), del1}},
         {{"k", {{5, true, ""}}}},
         1},
        {"three entries of one version between others",
         {{"k", 4, false, "a"},
          {"k", 5, true, ""},
          {"k", 5, false, "b"},
          {"k", 5, true, ""},
          {"k", 6, false, "c"},
          {"j", 5, false, "j"}},
         {{view_key(4, 0, "k"), "a"},
          {view_key(5, 1, "k"), del1},
          {view_key(6, 0, "k"), "c"},
          {view_key(5, 0, "j"), "j"}},
         {{"k", {{4, false, "a"}, {5, true, ""}, {6, false, "c"}}}, {"j", {{5, false, "j"}}}},
         2},
    };
    for (const Case &c : cases) {
        pss_sim_reset();
        make_lsdb("db/h", kUuid, {{"b", "1"}}, c.history, 6, 3);
        pss_sim_log_clear();
        ASSERT_EQ(write(), 0u) << c.what;
        EXPECT_EQ(view_records(), snapshot_of(6, 3, c.records)) << c.what;
        EXPECT_EQ(calls_starting("pss2_delete(").size(), c.deletes) << c.what;
        ASSERT_EQ(restore(), 0u) << c.what;
        LsdbState s = read_lsdb(kSrc);
        EXPECT_EQ(s.view, c.restored) << c.what;
        EXPECT_EQ(s.curr, 6u) << c.what;
        EXPECT_EQ(s.last, 3u) << c.what;
    }
}

// Histories the gsync machinery makes by setting tokens between
// transactions, or with versions at or below the last commit token, come
// back as they were: versions, values, deletions and tokens.
TEST_F(HistoryTest, VersionsComeBackWithTheirOwnNumbers) {
    struct Case {
        const char *what;
        History history;
        uint32_t curr, last;
    } cases[] = {
        {"at and below the last commit",
         {{"k", 3, false, "a"}, {"j", 4, true, ""}, {"k", 5, false, "b"}},
         5,
         4},
        {"far apart",
         {{"k", 2, false, "a"}, {"j", 1000, false, "b"}, {"k", 70000, true, ""}},
         70000,
         1},
        {"the highest version", {{"k", 0xffffffffu, false, "top"}}, 0xffffffffu, 0xfffffff0u},
    };
    for (const Case &c : cases) {
        pss_sim_reset();
        make_lsdb("db/h", kUuid, {{"b", "1"}}, c.history, c.curr, c.last);
        std::string before = dump("before");
        ASSERT_EQ(write(), 0u) << c.what;
        ASSERT_EQ(restore(), 0u) << c.what;
        EXPECT_EQ(dump("after"), before) << c.what;
    }
}

// The fixture of a gap made through the library's own operation lists: the
// current token set forward between two lists.
TEST_F(HistoryTest, AGapBetweenTwoOperationListsComesBack) {
    make_lsdb("db/h", kUuid, {{"b", "1"}}, {}, 6, 6);
    uint32_t st = 0, curr = 0, last = 0;
    pss2_db_t *h = pss2_sdb_open(kSrc.c_str(), 0, 1, 0, &curr, &last, &st);
    ASSERT_EQ(st, 0u);
    const std::string a = "a", b = "b", one = "1", two = "2";
    pss2_datum_t ka = datum(a), kb = datum(b), va = datum(one), vb = datum(two);
    lsdb_op first[] = {{LSDB_OP_STORE, &ka, &va}};
    lsdb_op second[] = {{LSDB_OP_STORE, &kb, &vb}, {LSDB_OP_DELETE, &ka, &va}};
    uint32_t t1 = 0, t2 = 0;
    EXPECT_EQ(lsdb_list_ops(h, first, 1, &t1), 0u);
    EXPECT_EQ(lsdb_set_curr_token(h, 8, 6), 0u);
    EXPECT_EQ(lsdb_list_ops(h, second, 2, &t2), 0u);
    pss2_close(h);
    ASSERT_EQ(t1, 7u);
    ASSERT_EQ(t2, 9u);
    std::string before = dump("before");
    ASSERT_EQ(write(), 0u);
    ASSERT_EQ(restore(), 0u);
    EXPECT_EQ(dump("after"), before);
    EXPECT_EQ(read_lsdb(kSrc).view["a"], (std::vector<Ver>{{7, false, "1"}, {9, true, ""}}));
}

// A delete, then a store of the same key in one list: the transaction
// commits the store, and the snapshot carries exactly that.
TEST_F(HistoryTest, ADeleteThenAStoreInOneListComesBack) {
    make_lsdb("db/h", kUuid, {{"b", "1"}}, {{"k", 4, false, "old"}}, 4, 3);
    uint32_t st = 0, curr = 0, last = 0;
    pss2_db_t *h = pss2_sdb_open(kSrc.c_str(), 0, 1, 0, &curr, &last, &st);
    ASSERT_EQ(st, 0u);
    const std::string k = "k", j = "j", v = "new", w = "w1", w2 = "w2";
    pss2_datum_t kk = datum(k), kj = datum(j), vv = datum(v), vw = datum(w), vw2 = datum(w2);
    lsdb_op ops[] = {{LSDB_OP_DELETE, &kk, &vv},
                     {LSDB_OP_STORE, &kj, &vw},
                     {LSDB_OP_STORE, &kk, &vv},
                     {LSDB_OP_STORE, &kj, &vw2}};
    EXPECT_EQ(lsdb_list_ops(h, ops, 4, nullptr), 0u);
    pss2_close(h);
    std::string before = dump("before");
    ASSERT_EQ(write(), 0u);
    ASSERT_EQ(restore(), 0u);
    EXPECT_EQ(dump("after"), before);
    LsdbState s = read_lsdb(kSrc);
    EXPECT_EQ(s.view["k"], (std::vector<Ver>{{4, false, "old"}, {5, false, "new"}}));
    EXPECT_EQ(s.view["j"], (std::vector<Ver>{{5, false, "w2"}}));
}

// n keys written in version 5, key names sorting in their order.
History many_keys(int n, uint32_t version = 5) {
    History h;
    char key[16];
    for (int i = 0; i < n; ++i) {
        snprintf(key, sizeof key, "k%05d", i);
        h.emplace_back(key, version, false, "v");
    }
    return h;
}

TEST_F(HistoryTest, HistoriesNoReplayCanRebuildAreRefused) {
    History interleaved;  // every key holds versions 5 and 6, so they interleave
    for (const auto &e : many_keys(8193)) {
        interleaved.push_back(e);
        interleaved.emplace_back(std::get<0>(e), 6, false, "w");
    }
    struct Case {
        const char *what;
        History history;
        uint32_t status;
        std::string line;
    } cases[] = {
        {"version 0",
         {{"a", 3, false, "x"}, {"k", 0, false, "v"}},
         SDB_ERR_REJECTED,
         "gsync_write_lsdb_view: volatile:db/h holds a write of version 0, which no replay can "
         "commit"},
        {"a key's versions falling",
         {{"k", 9, false, "v"}, {"k", 7, false, "w"}},
         SDB_ERR_REJECTED,
         "gsync_write_lsdb_view: volatile:db/h holds versions of one key out of order (7 after "
         "9), which no replay can rebuild"},
        {"8193 writes of one version", many_keys(8193), SDB_ERR_TOO_MANY_OPS,
         "gsync_write_lsdb_view: volatile:db/h holds more than 8192 writes of version 5, more "
         "than one replay batch applies"},
        {"8193 writes of one version among another's", interleaved, SDB_ERR_TOO_MANY_OPS,
         "gsync_write_lsdb_view: volatile:db/h holds more than 8192 writes of version 5, more "
         "than one replay batch applies"},
    };
    for (const Case &c : cases) {
        pss_sim_reset();
        make_lsdb("db/h", kUuid, {{"b", "1"}}, c.history, 9, 2);
        dir.remove_files();
        SdbTrace trace;
        uint32_t st = write();
        EXPECT_TRUE(trace.has(c.line)) << c.what << "\n" << join(trace.lines());
        expect_refused(st, c.status, c.what);
    }
}

// The limit is on the records written: entries a later one of the same
// key and version replaces do not count.
TEST_F(HistoryTest, OneBatchOfWritesAtTheLimitIsCarried) {
    History rewritten = many_keys(8192);
    rewritten.emplace_back("k00000", 5, true, "");
    for (const History &h : {many_keys(8192), rewritten}) {
        pss_sim_reset();
        make_lsdb("db/h", kUuid, {}, h, 5, 4);
        ASSERT_EQ(write(), 0u);
        ASSERT_EQ(restore(), 0u);
        LsdbState s = read_lsdb(kSrc);
        EXPECT_EQ(s.view.size(), 8192u);
        EXPECT_EQ(s.view["k00001"], (std::vector<Ver>{{5, false, "v"}}));
    }
}

// Lowers the most slots the version table may take for a scope.
class VersionSlots {
public:
    explicit VersionSlots(uint32_t max) : saved_(rerido::sdb::g_version_slots_max) {
        rerido::sdb::g_version_slots_max = max;
    }
    ~VersionSlots() { rerido::sdb::g_version_slots_max = saved_; }

private:
    uint32_t saved_;
};

// With more versions than the table holds, the versions it could not take
// are counted exactly by a walk over the written view snapshot.
TEST_F(HistoryTest, PastTheTableTheViewSnapshotIsCounted) {
    VersionSlots slots(8);  // four versions
    for (int keys : {8192, 8193}) {
        History h;
        for (uint32_t v = 1; v <= 6; ++v) h.emplace_back("a" + std::to_string(v), v, false, "x");
        History big = many_keys(keys, 100);  // after the "a" keys, so uncounted
        h.insert(h.end(), big.begin(), big.end());
        pss_sim_reset();
        make_lsdb("db/h", kUuid, {{"b", "1"}}, h, 100, 0);
        dir.remove_files();
        SdbTrace trace;
        uint32_t st = write();
        EXPECT_TRUE(
            trace.has("gsync_write_lsdb_view: volatile:db/h holds more versions than "
                      "counted while writing; counting them in " +
                      dir.nv("h")))
            << join(trace.lines());
        if (keys == 8193) {
            EXPECT_TRUE(
                trace.has("gsync_write_lsdb_view: volatile:db/h holds more than 8192 "
                          "writes of version 100, more than one replay batch applies"));
            expect_refused(st, SDB_ERR_TOO_MANY_OPS, "8193 past the table");
        } else {
            EXPECT_EQ(st, 0u);
            std::string before = dump("before");
            ASSERT_EQ(restore(), 0u);
            EXPECT_EQ(dump("after"), before);
        }
    }
}

// The table counts exactly while it takes versions, grows on the engine's
// heap no further than its cap, and an allocation it cannot get only ends
// its taking of new versions.
TEST_F(HistoryTest, TheVersionTableStaysWithinItsCap) {
    using rerido::sdb::VersionCounts;
    {
        AllocFaults faults;
        VersionCounts counts;
        const uint32_t held = rerido::sdb::g_version_slots_max / 2;
        for (uint32_t v = 1; v <= held; ++v) ASSERT_EQ(counts.add(v * 7919u), 1u) << v;
        EXPECT_FALSE(counts.incomplete());
        EXPECT_EQ(counts.add(7919u), 2u);
        EXPECT_EQ(counts.add((held + 1) * 7919u), 0u);
        EXPECT_TRUE(counts.incomplete());
        EXPECT_EQ(counts.add(held * 7919u), 2u);  // held versions still count
        ASSERT_FALSE(faults.sizes().empty());
        EXPECT_LE(*std::max_element(faults.sizes().begin(), faults.sizes().end()),
                  size_t{rerido::sdb::g_version_slots_max} * 8);
    }
    {
        AllocFaults faults(1);  // the first growth
        VersionCounts counts;
        uint32_t v = 1;
        while (counts.add(v) != 0) ++v;
        EXPECT_EQ(faults.calls(), 1u);
        EXPECT_TRUE(counts.incomplete());
        EXPECT_EQ(counts.add(1), 2u);
        EXPECT_EQ(counts.add(v - 1), 2u);
    }
}

}  // namespace
