// Replays the fuzz targets' seed corpus and every input that once made a
// fuzz target fail (fuzz/regressions/<target>/), through the same harness
// bodies as the fuzzers: each must run without a crash, a sanitizer report
// or a handle left open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "harness_container.h"
#include "harness_replay.h"
#include "harness_restore.h"
#include "reliability_support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = RERIDO_FUZZ_DIR;

std::vector<fs::path> inputs_of(const std::string &target) {
    std::vector<fs::path> out;
    for (const char *kind : {"corpus", "regressions"}) {
        std::error_code ec;
        fs::path dir = kFuzzDir / kind / target;
        for (const auto &e : fs::directory_iterator(dir, ec))
            if (e.is_regular_file() && e.path().filename().string()[0] != '.')
                out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_bytes(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using Harness = int (*)(const uint8_t *, size_t);

size_t replay_all(const std::string &target, Harness run) {
    size_t n = 0;
    for (const fs::path &p : inputs_of(target)) {
        SCOPED_TRACE(p.string());
        std::string bytes = read_bytes(p);
        run(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        EXPECT_EQ(pss_sim_open_handles(), 0);
        ++n;
    }
    return n;
}

class FuzzRegressions : public ::testing::Test {
protected:
    void TearDown() override {
        FILE *sdb_fp = sdb_debug_fp;
        sdb_debug_enabled_by_app = 0;
        libpss2_debugs_enabled = 0;
        sdb_debug_fp = nullptr;
        libpss2_dbg_fp = nullptr;
        (void)sdb_fp;  // the harness's /dev/null stream stays open for later runs
        issu_module_log_set(nullptr);
        pss_sim_reset();
        rerido::fuzz::remove_scratch_dir();
    }
    void report(const std::string &target, size_t n) {
        RecordProperty("inputs_replayed", static_cast<int>(n));
        rel::note(
            "reliability: fuzz regressions %s: %zu inputs replayed (seed corpus and "
            "regressions), crashes 0",
            target.c_str(), n);
        EXPECT_GT(n, 0u) << "no seed corpus for " << target;
    }
};

// The seeds reach the library's main paths: the harness writes what the
// input describes and the library rebuilds it.
TEST_F(FuzzRegressions, SeedsReachTheLibrary) {
    std::string excl = read_bytes(kFuzzDir / "corpus" / "restore" / "excl");
    ASSERT_FALSE(excl.empty());
    rerido::fuzz::run_restore(reinterpret_cast<const uint8_t *>(excl.data()), excl.size());
    EXPECT_EQ(pss_sim_exists("db/a"), 1) << "the restore seed did not rebuild db/a";

    std::string lsdb = read_bytes(kFuzzDir / "corpus" / "restore" / "lsdb");
    rerido::fuzz::run_restore(reinterpret_cast<const uint8_t *>(lsdb.data()), lsdb.size());
    uint32_t curr = 0, last = 0;
    EXPECT_EQ(pss_sim_lsdb_get_tokens("db/l", &curr, &last, nullptr), 0u);
    EXPECT_EQ(curr, 6u);
    EXPECT_EQ(last, 4u);

    std::string three = read_bytes(kFuzzDir / "corpus" / "view_replay" / "three_records");
    rerido::fuzz::run_view_replay(reinterpret_cast<const uint8_t *>(three.data()), three.size());
    EXPECT_EQ(pss_sim_lsdb_get_tokens(rerido::fuzz::kReplayLsdb, &curr, &last, nullptr), 0u);
    EXPECT_EQ(curr, 5u);
    EXPECT_EQ(last, 3u);
}

TEST_F(FuzzRegressions, ContainerReader) {
    report("container_reader", replay_all("container_reader", rerido::fuzz::run_container_reader));
}

// The restore target through its oracle: a restore that answers 0 rebuilt
// what the files describe. A mismatch is reported here as a failure rather
// than the fuzzer's abort.
TEST_F(FuzzRegressions, Restore) {
    size_t n = 0;
    for (const fs::path &p : inputs_of("restore")) {
        SCOPED_TRACE(p.string());
        std::string bytes = read_bytes(p);
        const rerido::fuzz::RestoreRun run = rerido::fuzz::restore_described(
            reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        EXPECT_EQ(pss_sim_open_handles(), 0);
        EXPECT_EQ(rerido::fuzz::restore_mismatch(run), "");
        EXPECT_EQ(pss_sim_open_handles(), 0);
        ++n;
    }
    report("restore", n);
}

// The oracle compares entry by entry: a rebuilt database that differs from
// its file in one value, one entry too many or one missing, or an LSDB whose
// special view or tokens differ, is reported, naming the database.
TEST_F(FuzzRegressions, RestoreOracleSeesEveryDifference) {
    using rerido::fuzz::restore_described;
    using rerido::fuzz::restore_mismatch;
    struct Case {
        const char *seed;
        const char *db;
        std::function<void()> tamper;
    };
    auto put = [](const char *uri, const std::string &k, const std::string &v) {
        ASSERT_EQ(pss_sim_put(uri, k.data(), static_cast<uint32_t>(k.size()), v.data(),
                              static_cast<uint32_t>(v.size())),
                  0u);
    };
    const Case cases[] = {
        {"excl", "db/a", [&] { put("db/a", "k1", "other"); }},
        {"excl", "db/a", [&] { put("db/a", "k3", "extra"); }},
        {"excl_and_view", "db/v", [&] { put("db/v", "k1", "hides the base"); }},
        {"lpss_nonvolatile", "/lpss/db2", [&] { put("/lpss/db2", "lk", "lv2"); }},
        {"type7", "db/t7", [&] { put("db/t7", "m2", "n"); }},
        {"lsdb", "db/l", [&] { put("db/l_LSDB_", "base1", "c"); }},
        {"lsdb", "db/l", [&] { ASSERT_EQ(pss_sim_lsdb_set_tokens("db/l", 6, 5), 0u); }},
        {"lsdb", "db/l",
         [&] { ASSERT_EQ(pss_sim_lsdb_add_version("db/l", "b", 1, 7, 1, nullptr, 0), 0u); }},
        {"lsdb_gap_and_rewrites", "db/g2",
         [&] { ASSERT_EQ(pss_sim_lsdb_add_version("db/g2", "b", 1, 10, 0, "w", 1), 0u); }},
        {"lpss_flat_variant", "/dev/shm/lpv", [&] { put("/dev/shm/lpv", "lk2", "x"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seed);
        std::string bytes = read_bytes(kFuzzDir / "corpus" / "restore" / c.seed);
        ASSERT_FALSE(bytes.empty());
        const rerido::fuzz::RestoreRun run =
            restore_described(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        ASSERT_EQ(run.status, 0u);
        ASSERT_EQ(restore_mismatch(run), "");
        c.tamper();
        const std::string m = restore_mismatch(run);
        EXPECT_EQ(m.rfind(c.db, 0), 0u) << m;
        EXPECT_EQ(pss_sim_open_handles(), 0);
    }
    // A flat file left for pss2_all_ff2volatile is judged as well.
    std::string bytes =
        read_bytes(kFuzzDir / "corpus" / "restore" / "flat_files_without_metatable");
    const rerido::fuzz::RestoreRun run =
        restore_described(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    ASSERT_EQ(run.status, 0u);
    ASSERT_EQ(restore_mismatch(run), "");
    put("/dev/shm/lp9", "k", "changed");
    EXPECT_NE(restore_mismatch(run).find("/dev/shm/lp9"), std::string::npos);
}

TEST_F(FuzzRegressions, ViewReplay) {
    report("view_replay", replay_all("view_replay", rerido::fuzz::run_view_replay));
}

}  // namespace
