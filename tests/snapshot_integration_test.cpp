// The whole upgrade snapshot over a store that holds every kind of
// database: the files of the directory, every metatable entry byte for
// byte, the count and the LSDB view records, for each filter mode and for
// target versions on both sides of 8.1(0).
#include <cstring>

#include "sim_fixture.h"
#include "snapshot_support.h"

using snaptest::be32;
using snaptest::meta_key;
using snaptest::meta_rec;

namespace {

constexpr const char kReg[] = "vum_lpss_registry_db";
constexpr const char kDme[] = "dme_lpss_registry_db";
constexpr uint32_t kNewSource = 21;  // 9.3(2)
constexpr uint32_t kOldSource = 22;  // 7.0(3)I7(5)

std::string fast(int n) {
    return "/dev/shm/ipfib_vobj_vdc_" + std::to_string(n) + "_lpss";
}
std::string fast_file(int n) {
    return "ipfib_vobj_vdc_" + std::to_string(n) + "_lpss";
}

// One database of the walk: what the metatable must say of it and which
// files it must produce.
struct Expect {
    std::string uri;
    std::string rec;
    std::vector<std::string> files;
};

class IntegrationTest : public SnapshotFixture {
protected:
    void SetUp() override {
        SnapshotFixture::SetUp();
        populate();
    }

    void create(const std::string &uri, uint32_t type, uint32_t uuid, const char *base = nullptr) {
        ASSERT_EQ(pss_sim_create(uri.c_str(), type, uuid, base, nullptr), 0u) << uri;
    }
    void version(const std::string &uri, const std::string &key, uint32_t ver, bool deleted,
                 const std::string &val) {
        ASSERT_EQ(pss_sim_lsdb_add_version(uri.c_str(), key.data(),
                                           static_cast<uint32_t>(key.size()), ver, deleted ? 1 : 0,
                                           val.data(), static_cast<uint32_t>(val.size())),
                  0u);
    }

    void populate() {
        create("sys/ex1", PSS2_TYPE_EXCL, 101);
        snaptest::put("sys/ex1", "k1", "v1");
        snaptest::put("sys/ex1", "k2", "v2");
        create("app/ex2", 0x10003, 102);  // a flag above the code: recorded raw
        snaptest::put("app/ex2", "only", std::string(100, 'x'));
        create("app/deep/ex3", PSS2_TYPE_EXCL, 103);
        create("app/v1", PSS2_TYPE_VIEW, 104, "sys/ex1");
        snaptest::put("app/v1", "own", "view-entry");
        create("sys/v2", PSS2_TYPE_VIEW, 105, "app/ex2");

        create("app/l1", PSS2_TYPE_LSDB, 201);
        snaptest::put("app/l1_LSDB_", "basekey", "baseval");
        version("app/l1", "ka", 3, false, "va3");
        version("app/l1", "ka", 4, true, "");
        version("app/l1", "ka", 5, false, "va5");
        version("app/l1", "kb", 258, false, "vb");
        ASSERT_EQ(pss_sim_lsdb_set_tokens("app/l1", 7, 5), 0u);
        create("sys/l2", PSS2_TYPE_LSDB, 202);
        create("app/l3_SKEYVIEW_", PSS2_TYPE_LSDB, 203);

        create("sys/g1", PSS2_TYPE_GSDB, 301);
        create("app/six", PSS2_TYPE_OPAQUE6, 302);
        create("sys/seven", PSS2_TYPE_MKSDB, 303);
        snaptest::put("sys/seven", "s", "t");

        // LPSS: two of the fast list, three in the registry (one DME-listed,
        // one global), and one of the fast list listed there as well.
        for (int n : {1, 3}) create(fast(n), PSS2_TYPE_LPSS, 378);
        create("/lpss/r_dme", PSS2_TYPE_LPSS, 401);
        create("/lpss/r_plain", PSS2_TYPE_LPSS, 402);
        create("/lpss/r_glob", 0x10009, 403);
        for (const char *u : {"/lpss/r_dme", "/lpss/r_plain", "/lpss/r_glob"})
            snaptest::put(u, "lk", u);
        ASSERT_EQ(pss_sim_lpss_register(kReg, "/lpss/r_dme", 0, 401), 0u);
        ASSERT_EQ(pss_sim_lpss_register(kReg, "/lpss/r_plain", 0, 402), 0u);
        ASSERT_EQ(pss_sim_lpss_register(kReg, "/lpss/r_glob", 0x10000, 403), 0u);
        ASSERT_EQ(pss_sim_lpss_register(kReg, fast(1).c_str(), 0, 378), 0u);
        ASSERT_EQ(pss_sim_lpss_register(kDme, "/lpss/r_dme", 0, 401), 0u);

        pss_sim_set_version(kNewSource, "9.3(2)");
        pss_sim_set_version(kOldSource, "7.0(3)I7(5)");
    }

    // The databases of the walk, in the order of their URIs.
    std::vector<Expect> walk_dbs() const {
        const std::string none;
        return {
            {"app/deep/ex3", meta_rec(3, 103, "", 2), {"ex3"}},
            {"app/ex2", meta_rec(0x10003, 102, "", 2), {"ex2"}},
            {"app/l1", meta_rec(4, 201, "", 2), {"l1", "l1_LSDB_"}},
            {"app/l3_SKEYVIEW_", meta_rec(4, 203, "", 2), {}},
            {"app/six", meta_rec(6, 302, "", 2), {}},
            {"app/v1", meta_rec(2, 104, "sys/ex1", 2), {"v1"}},
            {"sys/ex1", meta_rec(3, 101, "", 2), {"ex1"}},
            // sys/g1: a GSDB is neither written nor recorded.
            {"sys/l2", meta_rec(4, 202, "", 2), {"l2", "l2_LSDB_"}},
            // The store names a type-7 file itself; this is the stand-in's name.
            {"sys/seven", meta_rec(7, 303, "", 2), {"mksdb.sys%2Fseven"}},
            {"sys/v2", meta_rec(2, 105, "app/ex2", 2), {"v2"}},
        };
    }

    std::vector<Expect> lpss_dbs(bool flat_ok) const {
        if (flat_ok)
            return {
                {fast(1), meta_rec(9, 378, "", 1), {fast_file(1)}},
                {fast(3), meta_rec(9, 378, "", 1), {fast_file(3)}},
                {"/lpss/r_dme", meta_rec(9, 401, "", 1), {"r_dme"}},
                {"/lpss/r_plain", meta_rec(9, 402, "", 2), {"r_plain"}},
            };
        // No fast pass: the fast-list database that the registry lists is
        // written from there as a nonvolatile file, the other one not at all.
        return {
            {fast(1), meta_rec(9, 378, "", 2), {fast_file(1)}},
            {"/lpss/r_dme", meta_rec(9, 401, "", 2), {"r_dme"}},
            {"/lpss/r_plain", meta_rec(9, 402, "", 2), {"r_plain"}},
        };
    }

    // The LSDB app/l1's view snapshot, record by record.
    std::map<std::string, std::string> l1_view_records() const {
        auto rk = [](uint32_t ver, uint32_t flags, const std::string &key) {
            return be32(ver) + be32(flags) + key;
        };
        return {
            {std::string("lsdb_curr_token_lsdb", 21), be32(7)},
            {std::string("lsdb_last_commit_lsdb", 22), be32(5)},
            {rk(3, 0, "ka"), "va3"},
            {rk(4, 1, "ka"), std::string(1, '\0')},  // deleted: the version's first byte
            {rk(5, 0, "ka"), "va5"},
            {rk(258, 0, "kb"), "vb"},
            {std::string("lsdb_nr_keys_spcl_view_lsdb", 28), be32(4)},
        };
    }
};

struct Scenario {
    const char *name;
    const char *pattern;
    int32_t mode;
    uint32_t source;
    bool flat_ok;
};

TEST_F(IntegrationTest, EveryKindInEveryFilterModeAndVersion) {
    const Scenario scenarios[] = {
        {"all, no target version", nullptr, 0, 0, true},
        {"all, target 9.3(2)", nullptr, 0, kNewSource, true},
        {"all, target 7.0(3)I7(5)", nullptr, 0, kOldSource, false},
        {"all but app/", "app/", 1, kNewSource, true},
        {"only app/", "app/", 2, kOldSource, false},
        {"unknown mode with a pattern: all", "sys/", 9, 0, true},
    };
    for (const Scenario &sc : scenarios) {
        SCOPED_TRACE(sc.name);
        dir_.remove_files();
        clear_log();

        uint32_t count = 0xdeadbeefu;
        const uint32_t verinfo[1] = {sc.source};
        ASSERT_EQ(pss2_snapshot_all_kernel2file(("nonvolatile:" + dir()).c_str(), &count,
                                                sc.pattern, sc.mode, verinfo),
                  0u);
        EXPECT_EQ(pss_sim_open_handles(), 0);

        std::map<std::string, std::string> want_entries;
        std::set<std::string> want_files = {"pss2_metatable"};
        bool l1_written = false;
        std::vector<Expect> expected = lpss_dbs(sc.flat_ok);
        for (const Expect &e : walk_dbs()) {
            const bool begins = sc.pattern != nullptr && e.uri.rfind(sc.pattern, 0) == 0;
            if (sc.mode == 1 && begins) continue;
            if (sc.mode == 2 && sc.pattern != nullptr && !begins) continue;
            expected.push_back(e);
            l1_written |= e.uri == "app/l1";
        }
        for (const Expect &e : expected) {
            want_entries[meta_key(e.uri)] = e.rec;
            want_files.insert(e.files.begin(), e.files.end());
        }

        EXPECT_EQ(count, expected.size());
        EXPECT_EQ(snaptest::read_db(snaptest::metatable_uri(dir())), want_entries);

        // The files: exactly the expected ones.
        std::set<std::string> files = dir_.files();
        EXPECT_EQ(files, want_files);
        // Every file is complete.
        for (const std::string &f : files)
            EXPECT_EQ(pss_sim_verify_file((dir() + "/" + f).c_str(), nullptr), 0u) << f;

        if (l1_written) {
            EXPECT_EQ(snaptest::read_db("nonvolatile:" + dir() + "/l1"), l1_view_records());
            EXPECT_EQ(snaptest::read_db("nonvolatile:" + dir() + "/l1_LSDB_"),
                      (std::map<std::string, std::string>{{"basekey", "baseval"}}));
            EXPECT_EQ(snaptest::read_db("nonvolatile:" + dir() + "/v1"),
                      (std::map<std::string, std::string>{{"own", "view-entry"}}));
        }
        if (files.count("ex1") != 0) {
            EXPECT_EQ(snaptest::read_db("nonvolatile:" + dir() + "/ex1"),
                      (std::map<std::string, std::string>{{"k1", "v1"}, {"k2", "v2"}}));
        }

        // The final line and the store's settings.
        auto lines = log_texts();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(),
                  "pss2_snapshot_all_kernel2file: ec 0x0 count " + std::to_string(expected.size()));
        pss_sim_settings s;
        pss_sim_get_settings(&s);
        EXPECT_EQ(s.pss1_optimizations, 0);
        EXPECT_EQ(s.buffer_checks, 1);
    }
}

}  // namespace
