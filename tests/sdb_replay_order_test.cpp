// View replay batching and numbering when the store delivers versions in
// any order. A sorted store always delivers view records by ascending
// version, so this program stands between the engine and the store's
// pss2_getkey and rewrites the version of each view record it delivers
// from a script.
#include <dlfcn.h>

#include "sdb_test_support.h"

using namespace sdbt;

namespace {

std::vector<uint32_t> g_script;  // versions to deliver, in order
size_t g_next = 0;
std::string g_key;  // the rewritten key handed out

using GetkeyFn = pss2_datum_t (*)(pss2_db_t *, uint32_t *);

GetkeyFn real_getkey() {
    static GetkeyFn fn = reinterpret_cast<GetkeyFn>(dlsym(RTLD_NEXT, "pss2_getkey"));
    return fn;
}

}  // namespace

extern "C" pss2_datum_t pss2_getkey(pss2_db_t *h, uint32_t *st) {
    pss2_datum_t k = real_getkey()(h, st);
    // View records of the test snapshots start with a zero byte; the
    // special records with 'l'.
    if (*st != 0 || g_next >= g_script.size() || k.len < 8 ||
        static_cast<const char *>(k.data)[0] != '\0')
        return k;
    g_key.assign(static_cast<const char *>(k.data), k.len);
    rerido::put_be32(g_key.data(), g_script[g_next++]);
    return pss2_datum_t{g_key.data(), k.len};
}

namespace {

class ReplayOrderTest : public SdbTest {
protected:
    ScratchDir dir;
    void SetUp() override {
        SdbTest::SetUp();
        pss2_params_t p = big_params();
        ASSERT_EQ(pss_sim_create("db/o_LSDB_", PSS2_TYPE_EXCL, 1, nullptr, &p), 0u);
        g_script.clear();
        g_next = 0;
    }
    // Records keyed r0, r1, ... in order; the script gives their versions.
    // Gives the replay's status.
    uint32_t run(const std::vector<uint32_t> &versions, uint32_t last) {
        Entries recs;
        for (size_t i = 0; i < versions.size(); ++i)
            recs.emplace_back(view_key(1, 0, "r" + std::to_string(i)), "v" + std::to_string(i));
        EXPECT_EQ(write_view_snapshot(dir.nv("o"), last + 3, last,
                                      static_cast<uint32_t>(versions.size()), recs),
                  0u);
        pss_sim_log_clear();
        g_script = versions;
        g_next = 0;
        uint32_t st = gsync_read_lsdb_view("volatile:db/o", dir.nv().c_str(), 1);
        g_script.clear();
        return st;
    }
    static std::vector<size_t> batches() {
        std::vector<size_t> out;
        size_t n = 0;
        bool open = false;
        for (const std::string &c : calls()) {
            if (starts_with(c, "pss2_ops_init(")) {
                open = true;
                n = 0;
            } else if (starts_with(c, "pss2_ops_add(")) {
                ++n;
            } else if (starts_with(c, "pss2_ops_exec(") && open) {
                out.push_back(n);
                open = false;
            }
        }
        return out;
    }
};

// Each batch commits under its own version, whatever the last commit token
// (2 here) and however far apart the versions lie; a batch whose version
// does not rise above the one before (or is 0) is refused, after the
// batches before it, rather than rebuilt under another number.
TEST_F(ReplayOrderTest, EachBatchKeepsItsVersionOrIsRefused) {
    struct Case {
        std::vector<uint32_t> versions;
        uint32_t status;
        std::vector<size_t> batches;  // applied
        const char *refusal;          // trace line of a refusal
    } cases[] = {
        {{7, 7, 8, 9, 9}, 0, {2, 1, 2}, nullptr},
        {{9, 9, 9}, 0, {3}, nullptr},
        {{3}, 0, {1}, nullptr},
        {{1, 2, 40, 41}, 0, {1, 1, 1, 1}, nullptr},
        {{7, 8, 7}, SDB_ERR_REJECTED, {1, 1}, "holds version 7 after version 8"},
        {{5, 4, 4, 5}, SDB_ERR_REJECTED, {1}, "holds version 4 after version 5"},
        {{0, 1}, SDB_ERR_REJECTED, {}, "holds version 0 after version 0"},
        {{4, 4, 0}, SDB_ERR_REJECTED, {2}, "holds version 0 after version 4"},
    };
    for (const Case &c : cases) {
        pss_sim_reset();
        pss2_params_t p = big_params();
        ASSERT_EQ(pss_sim_create("db/o_LSDB_", PSS2_TYPE_EXCL, 1, nullptr, &p), 0u);
        SdbTrace trace;
        std::string what = "versions " + ::testing::PrintToString(c.versions);
        EXPECT_EQ(run(c.versions, 2), c.status) << what;
        EXPECT_EQ(batches(), c.batches) << what;
        // Records keep their delivery order within and across batches.
        std::vector<std::string> keys;
        for (const std::string &a : calls_starting("pss2_ops_add("))
            keys.push_back(a.substr(a.find(", \"") + 3, 2));
        for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], "r" + std::to_string(i));
        LsdbState s = read_lsdb("volatile:db/o");
        ASSERT_EQ(s.st, 0u);
        size_t applied = keys.size();
        EXPECT_EQ(s.view.size(), applied) << what;
        for (size_t i = 0; i < applied; ++i)
            EXPECT_EQ(s.view["r" + std::to_string(i)],
                      (std::vector<Ver>{{c.versions[i], false, "v" + std::to_string(i)}}))
                << what << " record " << i;
        if (c.status == 0) {
            EXPECT_EQ(s.curr, 5u) << what;
            EXPECT_EQ(s.last, 2u) << what;
        } else {
            EXPECT_TRUE(trace.has("gsync_read_lsdb_view: view snapshot " + dir.nv("o") + " " +
                                  c.refusal + ", which cannot be replayed"))
                << what << "\n"
                << join(trace.lines());
        }
    }
}

}  // namespace
