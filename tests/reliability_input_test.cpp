// Outside input through both drivers: URIs of 254, 255 and 300 characters,
// URIs holding '%' and "..", registry keys that would make unsafe file
// names, and counts and lengths at their limits. Each case either carries
// its databases whole (snapshot and restore succeed and the restored
// databases equal the originals), or is refused with a clear status and a
// failure line in the module log; never a crash, never a success that
// lost or mixed up a database.
#include <fcntl.h>
#include <unistd.h>

#include "reliability_failed_dir.h"
#include "reliability_support.h"
#include "sim_fixture.h"

namespace {

using namespace rel;

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// Cases run, for the figures printed at the end.
int g_carried = 0;
int g_refused = 0;
// Refused snapshots whose directory was restored (each answering non-zero,
// inspect failing it), and those that left it empty.
int g_refused_restored = 0;
int g_refused_empty = 0;

class InputFigures : public ::testing::Environment {
public:
    void TearDown() override {
        if (g_carried + g_refused == 0) return;  // a listing run, or filtered out
        const ::testing::UnitTest *u = ::testing::UnitTest::GetInstance();
        // One test per process under ctest: name it; "all" otherwise.
        std::string test;
        int ran = 0;
        for (int i = 0; i < u->total_test_suite_count(); ++i)
            for (int j = 0; j < u->GetTestSuite(i)->total_test_count(); ++j)
                if (u->GetTestSuite(i)->GetTestInfo(j)->should_run()) {
                    test = u->GetTestSuite(i)->GetTestInfo(j)->name();
                    ++ran;
                }
        if (ran != 1) test = "all";
        char line[512];
        snprintf(line, sizeof line,
                 "reliability: input_cases %s: %d carried whole, %d refused with a status (none "
                 "crashed, no handle left open); refused snapshots: %d directories restored, each "
                 "non-zero and failed by inspect, %d left empty",
                 test.c_str(), g_carried, g_refused, g_refused_restored, g_refused_empty);
        printf("%s\n", line);
        std::string owner = "OutsideInput.cases." + test;
        keep_figure_line(line, owner);
    }
};
const auto *const kInputFigures = ::testing::AddGlobalTestEnvironment(new InputFigures);

class OutsideInput : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        pss_sim_log_enable(0);
        log_path_ = logs_.file("module.log");
        // The snapshot directory has a parent of its own, so that a file
        // written next to it (through "..") shows.
        snap_path_ = parent_.file("snap");
        ASSERT_EQ(mkdir(snap_path_.c_str(), 0700), 0);
    }
    void TearDown() override {
        clear_dir(snap_path_);
        rmdir(snap_path_.c_str());
        SimFixture::TearDown();
    }

    // The snapshot driver into the scratch directory, its module log kept.
    uint32_t run_snapshot(uint32_t *count = nullptr) {
        clear_dir(snap_.path());
        write_file(log_path_, "");
        EXPECT_EQ(issu_module_log_open(log_path_.c_str()), 0u);
        const uint32_t verinfo[1] = {0};
        uint32_t c = 0;
        uint32_t st = pss2_snapshot_all_kernel2file(snap_.path().c_str(), &c, nullptr, 0, verinfo);
        if (count != nullptr) *count = c;
        if (st != 0) check_refused_dir(st);
        return st;
    }
    // What a refused snapshot left: an empty directory, or one whose
    // restore (into a fresh store, which it leaves behind) answers non-zero
    // and which inspect fails.
    void check_refused_dir(uint32_t st) {
        bool exempt = false;
        std::string bad = check_failed_snapshot_dir(snap_.path(), {}, &exempt);
        (exempt ? g_refused_empty : g_refused_restored)++;
        EXPECT_TRUE(bad.empty()) << "the snapshot answered " << hex_status(st) << ", but " << bad
                                 << "\n"
                                 << module_log();
    }
    // The restore driver over the scratch directory, into an empty store.
    uint32_t run_restore(int32_t *count = nullptr) {
        pss_sim_reset();
        pss_sim_log_enable(0);
        write_file(log_path_, "");
        EXPECT_EQ(issu_module_log_open(log_path_.c_str()), 0u);
        int32_t c = 0;
        uint32_t st = pss2_snapshot_all_file2kernel(snap_.path().c_str(), &c);
        if (count != nullptr) *count = c;
        return st;
    }
    std::string module_log() const { return read_file(log_path_); }

    // The dump blocks of the named databases.
    static std::string blocks_of(const std::vector<std::string> &uris) {
        std::map<std::string, std::string> b = dump_blocks(dump_store());
        std::string out;
        for (const std::string &u : uris) {
            auto it = b.find(dump_header(u));
            out += dump_header(u) + "\n" + (it == b.end() ? std::string("  absent\n") : it->second);
        }
        return out;
    }

    // Snapshot, then restore: either both succeed and the databases come
    // back equal, or the snapshot is refused with a failure line. Returns
    // the snapshot's status.
    uint32_t carried_or_refused(const std::string &what, const std::vector<std::string> &uris) {
        const std::string before = blocks_of(uris);
        uint32_t st = run_snapshot();
        std::string log = module_log();
        EXPECT_EQ(pss_sim_open_handles(), 0) << what;
        (st == 0 ? g_carried : g_refused)++;
        if (st != 0) {
            EXPECT_NE(log.find("failed"), std::string::npos)
                << what << ": refused with " << syserr2str(st) << " but no failure line:\n"
                << log;
            return st;
        }
        uint32_t rst = run_restore();
        EXPECT_EQ(rst, 0u) << what << ": the snapshot succeeded, its restore answers "
                           << syserr2str(rst) << "\n"
                           << module_log();
        EXPECT_EQ(blocks_of(uris), before) << what << ": reported success, but not carried whole";
        EXPECT_EQ(pss_sim_open_handles(), 0) << what;
        return st;
    }

    // A metatable written directly, with the given entries.
    void write_metatable(const std::vector<std::pair<std::string, std::string>> &entries) {
        pss2_params_t p = PSS2_PARAMS_DEFAULT_INIT;
        p.maxkeysz = 4096;
        p.maxvalsz = 4096;
        const std::string uri = "nonvolatile:" + snap_.path() + "/pss2_metatable";
        uint32_t st = 0;
        pss2_db_t *h = pss2_open(uri.c_str(), PSS2_OPEN_CREATE, 0, nullptr, &p, &st);
        ASSERT_EQ(st, 0u);
        for (const auto &[k, v] : entries) {
            pss2_datum_t key{const_cast<char *>(k.data()), static_cast<uint32_t>(k.size())};
            pss2_datum_t val{const_cast<char *>(v.data()), static_cast<uint32_t>(v.size())};
            ASSERT_EQ(pss2_store(h, &key, &val), 0u);
        }
        ASSERT_EQ(pss2_close(h), 0u);
    }

    static std::string record(uint32_t type, uint32_t uuid, const std::string &base,
                              uint32_t kind) {
        std::string r(PSS2_METATABLE_REC_SIZE, '\0');
        auto put = [&](size_t off, uint32_t v) {
            for (int i = 0; i < 4; ++i) r[off + i] = static_cast<char>(v >> (24 - 8 * i));
        };
        put(PSS2_METATABLE_OFF_TYPE, type);
        put(PSS2_METATABLE_OFF_UUID, uuid);
        r.replace(PSS2_METATABLE_OFF_BASEURI, std::min<size_t>(base.size(), 255),
                  base.substr(0, 255));
        put(PSS2_METATABLE_OFF_FILEKIND, kind);
        return r;
    }
    static std::string cstr(const std::string &s) { return s + std::string(1, '\0'); }

    // The scratch directory of the snapshots, inside parent_.
    struct SnapDir {
        const OutsideInput *self;
        const std::string &path() const { return self->snap_path_; }
    };
    ScratchDir parent_, logs_;
    std::string snap_path_;
    SnapDir snap_{this};
    std::string log_path_;
    TracesOn traces_;
};

void put(const std::string &uri, const std::string &k, const std::string &v) {
    ASSERT_EQ(pss_sim_put(uri.c_str(), k.data(), static_cast<uint32_t>(k.size()), v.data(),
                          static_cast<uint32_t>(v.size())),
              0u)
        << uri;
}

// Parameters a snapshot keeps as they are (maxndkey is always 26 in its
// files), so that a carried database compares equal.
const pss2_params_t kKeptParams = {2048u, 65000u, 26u, 0u, 0u, 2000u};

void make_excl(const std::string &uri, uint32_t uuid = 9) {
    ASSERT_EQ(pss_sim_create(uri.c_str(), PSS2_TYPE_EXCL, uuid, nullptr, &kKeptParams), 0u) << uri;
    put(uri, "k", "v of " + uri.substr(0, 20));
}

// ---- URI lengths ----

TEST_F(OutsideInput, LongExclusiveUrisAreCarriedOrRefused) {
    int refused = 0, carried = 0;
    for (size_t len : {200u, 245u, 246u, 254u, 255u, 300u}) {
        for (bool short_last : {false, true}) {
            pss_sim_reset();
            pss_sim_log_enable(0);
            std::string uri =
                short_last ? repeat('d', len - 2) + "/x" : "d/" + repeat('e', len - 2);
            make_excl(uri);
            uint32_t st = carried_or_refused("exclusive uri of " + std::to_string(len), {uri});
            (st == 0 ? carried : refused)++;
            // Up to 245 characters "volatile:%s" fits its 254 and the key
            // its 255: carried.
            if (len <= 245) {
                EXPECT_EQ(st, 0u) << len;
            }
        }
    }
    report_figure("input_long_exclusive_carried", carried, "long exclusive URIs carried whole");
    report_figure("input_long_exclusive_refused", refused,
                  "long exclusive URIs refused with a status");
}

// The source name "volatile:<uri>" has room for 254 characters. A
// database whose cut name would be the name of another database must never
// be saved from that other one's contents (and the other rebuilt from it):
// once it was, and both sides reported success.
TEST_F(OutsideInput, ACutSourceNameNeverReadsAnotherDatabase) {
    // 254 characters, whose file name (its last component) is its own.
    const std::string longer = "c/" + repeat('q', 241) + "/tail123456";
    const std::string shorter = longer.substr(0, 245);  // what "volatile:" + longer keeps
    ASSERT_EQ(longer.size(), 254u);
    make_excl(shorter, 1);
    put(shorter, "who", "the shorter one");
    make_excl(longer, 2);
    put(longer, "who", "the longer one");
    uint32_t st = carried_or_refused("a 254-character uri whose cut name is another database",
                                     {shorter, longer});
    note("reliability: a cut source name naming another database: %s",
         st == 0 ? "carried" : syserr2str(st));
    if (st == 0) {
        std::string v(64, '\0');
        uint32_t n = 0;
        EXPECT_EQ(pss_sim_get(shorter.c_str(), "who", 3, v.data(), 64, &n), 0u);
        EXPECT_EQ(v.substr(0, n), "the shorter one");
    }
}

TEST_F(OutsideInput, LongViewBaseUriIsRefused) {
    const std::string base = "b/" + repeat('b', 298);  // 300 characters
    make_excl(base);
    ASSERT_EQ(pss_sim_create("v/view", PSS2_TYPE_VIEW, 9, base.c_str(), nullptr), 0u);
    put("v/view", "own", "entry");
    uint32_t st = carried_or_refused("a view over a base of 300 characters", {base, "v/view"});
    EXPECT_NE(st, 0u);
}

TEST_F(OutsideInput, LsdbUriLengthLimitOfTheEngine) {
    // The engine takes sources of at most 248 characters, and refuses a
    // name it would have to cut: "volatile:" and 238 characters are
    // carried; 239 (its base database "..._LSDB_" needs 254 characters) and
    // 240 (a source of 249) are refused with the rejected-argument status.
    // A short base name keeps the snapshot's file names within their 253.
    std::string deep;
    while (deep.size() < 300) deep += "a/";
    for (size_t len : {238u, 239u, 240u}) {
        pss_sim_reset();
        pss_sim_log_enable(0);
        std::string uri = deep.substr(0, len - 1) + "x";
        if (uri[len - 2] != '/') uri[len - 2] = '/';
        ASSERT_EQ(uri.size(), len);
        ASSERT_EQ(pss_sim_create(uri.c_str(), PSS2_TYPE_LSDB, 3, nullptr, nullptr), 0u);
        ASSERT_EQ(pss_sim_lsdb_add_version(uri.c_str(), "k", 1, 2, 0, "v", 1), 0u);
        ASSERT_EQ(pss_sim_lsdb_set_tokens(uri.c_str(), 2, 1), 0u);
        uint32_t st =
            carried_or_refused("lsdb uri of " + std::to_string(len), {uri, uri + "_LSDB_"});
        EXPECT_EQ(st, len == 238 ? 0u : SDB_ERR_REJECTED) << len << ": " << syserr2str(st);
    }
    // Long base names would cut the view snapshot's and the base snapshot's
    // names (to the same text, at these lengths): refused, never cut.
    for (size_t len : {230u, 254u, 300u}) {
        pss_sim_reset();
        pss_sim_log_enable(0);
        std::string uri = "s/" + repeat('l', len - 2);
        ASSERT_EQ(pss_sim_create(uri.c_str(), PSS2_TYPE_LSDB, 3, nullptr, nullptr), 0u);
        ASSERT_EQ(pss_sim_lsdb_add_version(uri.c_str(), "k", 1, 2, 0, "v", 1), 0u);
        ASSERT_EQ(pss_sim_lsdb_set_tokens(uri.c_str(), 2, 1), 0u);
        EXPECT_NE(carried_or_refused("lsdb uri of " + std::to_string(len), {uri, uri + "_LSDB_"}),
                  0u);
    }
}

// ---- '%' and ".." ----

TEST_F(OutsideInput, PercentInUrisIsCarriedAndLoggedLiterally) {
    const std::string excl = "p/100%s%n%x%%";
    const std::string lsdb = "p/%n%n%n_sdb";
    make_excl(excl);
    ASSERT_EQ(pss_sim_create(lsdb.c_str(), PSS2_TYPE_LSDB, 3, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_lsdb_add_version(lsdb.c_str(), "k%s", 3, 2, 0, "%n", 2), 0u);
    ASSERT_EQ(pss_sim_lsdb_set_tokens(lsdb.c_str(), 2, 1), 0u);
    EXPECT_EQ(carried_or_refused("'%' in uris", {excl, lsdb, lsdb + "_LSDB_"}), 0u);
    // The restore's module log names both URIs as they are.
    std::string log = module_log();
    EXPECT_NE(log.find(excl), std::string::npos) << log;
    EXPECT_NE(log.find(lsdb), std::string::npos) << log;
}

// A last component of "..", "." or nothing would name the snapshot
// directory's parent or the directory itself as the file.
TEST_F(OutsideInput, DotDotAndEmptyLastComponentsAreRefused) {
    ScratchDir parent_watch;
    for (const std::string &uri :
         {std::string("x/.."), std::string("x/."), std::string("x/"), std::string("..")}) {
        pss_sim_reset();
        pss_sim_log_enable(0);
        make_excl(uri);
        const std::vector<std::string> parent_before = dir_entries(snap_.path() + "/..");
        uint32_t st = carried_or_refused("exclusive uri '" + uri + "'", {uri});
        EXPECT_NE(st, 0u) << uri;
        EXPECT_EQ(dir_entries(snap_.path() + "/.."), parent_before)
            << uri << ": something was written outside the snapshot directory";
    }
    for (const std::string &uri : {std::string("y/.."), std::string("y/")}) {
        pss_sim_reset();
        pss_sim_log_enable(0);
        ASSERT_EQ(pss_sim_create(uri.c_str(), PSS2_TYPE_LSDB, 3, nullptr, nullptr), 0u);
        EXPECT_NE(carried_or_refused("lsdb uri '" + uri + "'", {uri}), 0u) << uri;
    }
}

// Only the last component names the file: "../" further up is harmless.
TEST_F(OutsideInput, DotDotInsideAUriStaysInTheDirectory) {
    const std::string uri = "z/../../../tmp/evil";
    make_excl(uri);
    EXPECT_EQ(carried_or_refused("'..' inside a uri", {uri}), 0u);
    std::vector<std::string> names = dir_entries(snap_.path());
    EXPECT_NE(std::find(names.begin(), names.end(), "evil"), names.end());
}

// ---- LPSS registry keys ----

TEST_F(OutsideInput, RegistryKeysThatMakeUnsafeFileNamesAreRefused) {
    for (const std::string &key : {std::string("/var/lpss/.."), std::string("/var/lpss/."),
                                   std::string("/var/lpss/"), std::string("..")}) {
        pss_sim_reset();
        pss_sim_log_enable(0);
        ASSERT_EQ(pss_sim_create(key.c_str(), PSS2_TYPE_LPSS, 5, nullptr, nullptr), 0u) << key;
        ASSERT_EQ(pss_sim_lpss_register("vum_lpss_registry_db", key.c_str(), 0, 5), 0u);
        const std::vector<std::string> parent_before = dir_entries(snap_.path() + "/..");
        uint32_t st = run_snapshot();
        EXPECT_NE(st, 0u) << "registry key '" << key << "' was snapshotted";
        EXPECT_EQ(dir_entries(snap_.path() + "/.."), parent_before) << key;
        EXPECT_EQ(pss_sim_open_handles(), 0);
    }
}

TEST_F(OutsideInput, RegistryKeyLengthLimit) {
    // A key of 219 bytes is snapshotted; one of 220 has no LPSS database
    // name: the snapshot refuses it by name rather than leave it out.
    // Short database names, so that the files' names fit whole.
    const std::string ok = "/var/" + repeat('k', 205) + "/lpss_db1";
    const std::string too_long = "/var/" + repeat('m', 206) + "/lpss_db2";
    ASSERT_EQ(ok.size(), 219u);
    for (const std::string &key : {ok, too_long}) {
        ASSERT_EQ(pss_sim_create(key.c_str(), PSS2_TYPE_LPSS, 5, nullptr, nullptr), 0u);
        put(key, "lk", "lv");
        ASSERT_EQ(pss_sim_lpss_register("vum_lpss_registry_db", key.c_str(), 0, 5), 0u);
    }
    uint32_t count = 0;
    ASSERT_EQ(run_snapshot(&count), SDB_ERR_REJECTED) << module_log();
    EXPECT_NE(module_log().find("key size(220) is too big for lpss dbname"), std::string::npos);
    EXPECT_NE(module_log().find("lpss database " + too_long + " has a registry key of 220 bytes"),
              std::string::npos);
    uint32_t mst = 0;
    std::map<std::string, std::string> entries = metatable_entries(snap_.path(), &mst);
    EXPECT_EQ(entries.count(ok + std::string(1, '\0')), 1u);
    EXPECT_EQ(entries.count(too_long + std::string(1, '\0')), 0u);
    run_restore();
    EXPECT_FALSE(pss_sim_exists(too_long.c_str()));
    EXPECT_EQ(pss_sim_open_handles(), 0);
}

// The LPSS step formats its destinations in 220 bytes (219 characters),
// the restore its sources in 256: a registry database whose destination
// needed more than 219 characters was written under a cut name that the
// restore never found, while the snapshot reported success.
TEST_F(OutsideInput, LpssDestinationIsNeverWrittenUnderACutName) {
    const std::string key = "/var/lpss/" + repeat('k', 209);  // 219 bytes: within the key limit
    ASSERT_EQ(pss_sim_create(key.c_str(), PSS2_TYPE_LPSS, 5, nullptr, nullptr), 0u);
    put(key, "lk", "lv");
    ASSERT_EQ(pss_sim_lpss_register("vum_lpss_registry_db", key.c_str(), 0, 5), 0u);
    uint32_t st =
        carried_or_refused("an LPSS database whose destination needs " +
                               std::to_string(snap_.path().size() + 1 + 209 + 12) + " characters",
                           {key});
    (void)st;
}

// ---- lengths and counts at their limits ----

TEST_F(OutsideInput, KeyAndValueLengthsAtTheSnapshotLimits) {
    pss2_params_t wide = PSS2_PARAMS_DEFAULT_INIT;
    wide.maxkeysz = 4096;
    wide.maxvalsz = 70000;
    struct Case {
        size_t klen, vlen;
        bool fits;  // within 2048 / 65000, the limits of the destination
    } cases[] = {{2048, 10, true}, {2049, 10, false}, {10, 65000, true}, {10, 65001, false}};
    for (const Case &c : cases) {
        pss_sim_reset();
        pss_sim_log_enable(0);
        ASSERT_EQ(pss_sim_create("lim/db", PSS2_TYPE_EXCL, 4, nullptr, &wide), 0u);
        put("lim/db", repeat('k', c.klen), repeat('v', c.vlen));
        const std::string what =
            "key " + std::to_string(c.klen) + " value " + std::to_string(c.vlen);
        uint32_t st = run_snapshot();
        EXPECT_EQ(pss_sim_open_handles(), 0);
        if (c.fits) {
            ASSERT_EQ(st, 0u) << what << "\n" << module_log();
            ASSERT_EQ(run_restore(), 0u) << what;
            uint32_t n = 0;
            std::string v(c.vlen + 1, '\0');
            std::string k = repeat('k', c.klen);
            EXPECT_EQ(pss_sim_get("lim/db", k.data(), static_cast<uint32_t>(k.size()), v.data(),
                                  static_cast<uint32_t>(v.size()), &n),
                      0u);
            EXPECT_EQ(n, c.vlen) << what;
        } else {
            // Never cut to fit: refused with the store's size status.
            EXPECT_TRUE(st == PSS2_ERR_KEY_SIZE || st == PSS2_ERR_VAL_SIZE)
                << what << ": " << syserr2str(st);
        }
    }
}

TEST_F(OutsideInput, ViewRecordLengthsAtTheViewSnapshotLimits) {
    struct Case {
        size_t klen, vlen;
        bool fits;  // view key + 8 within 512, value within 4096
    } cases[] = {{504, 4096, true}, {505, 1, false}, {1, 4097, false}};
    pss2_params_t wide = PSS2_PARAMS_DEFAULT_INIT;
    wide.maxkeysz = 1024;
    wide.maxvalsz = 8192;
    for (const Case &c : cases) {
        pss_sim_reset();
        pss_sim_log_enable(0);
        ASSERT_EQ(pss_sim_create("lim/sdb", PSS2_TYPE_LSDB, 4, nullptr, &wide), 0u);
        std::string k = repeat('k', c.klen), v = repeat('v', c.vlen);
        ASSERT_EQ(pss_sim_lsdb_add_version("lim/sdb", k.data(), static_cast<uint32_t>(k.size()), 3,
                                           0, v.data(), static_cast<uint32_t>(v.size())),
                  0u);
        ASSERT_EQ(pss_sim_lsdb_set_tokens("lim/sdb", 3, 2), 0u);
        uint32_t st = carried_or_refused(
            "view key " + std::to_string(c.klen) + " value " + std::to_string(c.vlen),
            {"lim/sdb", "lim/sdb_LSDB_"});
        if (c.fits) {
            EXPECT_EQ(st, 0u);
        } else {
            EXPECT_TRUE(st == PSS2_ERR_KEY_SIZE || st == PSS2_ERR_VAL_SIZE) << syserr2str(st);
        }
    }
}

// One version of 8192 writes is one submission; 8193 could never be
// replayed, so the snapshot refuses it (0x811a0016).
TEST_F(OutsideInput, OneVersionAtTheSubmissionLimit) {
    for (uint32_t writes : {8192u, 8193u}) {
        pss_sim_reset();
        pss_sim_log_enable(0);
        ASSERT_EQ(pss_sim_create("big/sdb", PSS2_TYPE_LSDB, 4, nullptr, nullptr), 0u);
        char key[16];
        for (uint32_t i = 0; i < writes; ++i) {
            int n = snprintf(key, sizeof key, "k%05u", i);
            ASSERT_EQ(
                pss_sim_lsdb_add_version("big/sdb", key, static_cast<uint32_t>(n), 9, 0, "v", 1),
                0u);
        }
        ASSERT_EQ(pss_sim_lsdb_set_tokens("big/sdb", 9, 8), 0u);
        const std::string before = blocks_of({"big/sdb", "big/sdb_LSDB_"});
        if (writes == 8193) {
            EXPECT_EQ(run_snapshot(), SDB_ERR_TOO_MANY_OPS);
            EXPECT_EQ(pss_sim_open_handles(), 0);
            continue;
        }
        ASSERT_EQ(run_snapshot(), 0u);
        EXPECT_EQ(run_restore(), 0u);
        EXPECT_EQ(pss_sim_open_handles(), 0);
        EXPECT_EQ(blocks_of({"big/sdb", "big/sdb_LSDB_"}), before);
    }
}

// ---- the restore driver over crafted metatables ----

TEST_F(OutsideInput, CraftedMetatableEntriesAreRefused) {
    struct Case {
        const char *what;
        std::string key, value;
        uint32_t status;  // 0: any non-zero status
    } cases[] = {
        {"a record shorter than 268 bytes", cstr("m/a"), record(3, 1, "", 2).substr(0, 267),
         SDB_ERR_REJECTED},
        {"an empty record", cstr("m/a"), "", SDB_ERR_REJECTED},
        {"a key without its NUL", "m/a", record(3, 1, "", 2), SDB_ERR_REJECTED},
        {"an exclusive database named '..'", cstr("m/.."), record(3, 1, "", 2), 0},
        {"an LPSS database named '..'", cstr("/var/lpss/.."), record(9, 1, "", 1), 0},
        {"an LPSS database with an empty name", cstr("/var/lpss/"), record(9, 1, "", 2), 0},
        {"a view over a base that was not rebuilt", cstr("m/v"), record(2, 1, "m/none", 2), 0},
        {"an unknown type word with the global flag", cstr("m/g"), record(0x10004, 1, "", 2), 0},
    };
    for (const Case &c : cases) {
        clear_dir(snap_.path());
        write_metatable({{c.key, c.value}});
        const std::vector<std::string> parent_before = dir_entries(snap_.path() + "/..");
        int32_t count = -1;
        uint32_t st = run_restore(&count);
        ++g_refused;
        if (c.status != 0) {
            EXPECT_EQ(st, c.status) << c.what << ": " << syserr2str(st);
        } else {
            EXPECT_NE(st, 0u) << c.what;
        }
        EXPECT_EQ(count, 0) << c.what;
        EXPECT_EQ(pss_sim_open_handles(), 0) << c.what;
        EXPECT_EQ(dir_entries(snap_.path() + "/.."), parent_before) << c.what;
    }
}

// A view snapshot's count is outside input: a huge one neither sizes the
// list beyond its bound nor fails a replay of fewer records.
TEST_F(OutsideInput, HugeViewSnapshotCount) {
    ASSERT_EQ(pss_sim_create("h/sdb", PSS2_TYPE_LSDB, 4, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_lsdb_add_version("h/sdb", "a", 1, 3, 0, "x", 1), 0u);
    ASSERT_EQ(pss_sim_lsdb_set_tokens("h/sdb", 3, 2), 0u);
    ASSERT_EQ(run_snapshot(), 0u);
    // Replace the count record by 0xffffffff.
    const std::string uri = "nonvolatile:" + snap_.path() + "/sdb";
    uint32_t st = 0;
    pss2_db_t *h = pss2_open(uri.c_str(), PSS2_OPEN_WRITE, 0, nullptr, nullptr, &st);
    ASSERT_EQ(st, 0u);
    const char key[] = "lsdb_nr_keys_spcl_view_lsdb";
    const unsigned char all[4] = {0xff, 0xff, 0xff, 0xff};
    pss2_datum_t k{const_cast<char *>(key), sizeof key};
    pss2_datum_t v{const_cast<unsigned char *>(all), 4};
    ASSERT_EQ(pss2_store(h, &k, &v), 0u);
    ASSERT_EQ(pss2_close(h), 0u);
    EXPECT_EQ(run_restore(), 0u) << module_log();
    uint32_t curr = 0, last = 0;
    EXPECT_EQ(pss_sim_lsdb_get_tokens("h/sdb", &curr, &last, nullptr), 0u);
    EXPECT_EQ(curr, 3u);
    EXPECT_EQ(last, 2u);
    EXPECT_EQ(pss_sim_open_handles(), 0);
}

}  // namespace
