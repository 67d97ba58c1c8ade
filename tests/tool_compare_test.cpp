// rerido2vore compare: the carried set decided from the source, the first
// difference down to its key, and a snapshot directory as the target.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dump_compare.h"
#include "pss_sim.h"
#include "pss_store.h"
#include "upgrade_run.h"
#include "tool_support.h"

using namespace rerido::tool;
using tool_test::ToolRun;

namespace {

const char kSource[] =
    "pss_sim dump 1\n"
    "database \"a/x\"\n  type 0x3 code 3 uuid 1\n  params 2048 65000 26 0 0 2000\n  entries 2 "
    "bytes 4\n"
    "    \"k1\" \"v\"\n    \"k2\" \"v\"\n"
    "database \"g\"\n  type 0x5 code 5 uuid 4\n  params 2048 65000 26 0 0 2000\n  entries 0 bytes "
    "0\n"
    "end\n";

class ToolCompareTest : public tool_test::ToolTest {
protected:
    std::string write(const std::string &name, const std::string &text) {
        std::string p = scratch.path() + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // Dumps the store of this process to NAME.before, snapshots it into a
    // directory of its own, restores that into an empty store and dumps the
    // result to NAME.after; the store is left empty. false when a step fails.
    bool dump_snapshot_restore(const std::string &name, std::string *before, std::string *after) {
        *before = scratch.path() + "/" + name + ".before";
        *after = scratch.path() + "/" + name + ".after";
        const std::string dir = scratch.sub(name);
        const uint32_t verinfo[1] = {0};
        int32_t count = 0;
        const bool ok =
            pss_sim_dump(before->c_str()) == 0 &&
            pss2_snapshot_all_kernel2file(dir.c_str(), nullptr, nullptr, 0, verinfo) == 0 &&
            (pss_sim_reset(), pss2_snapshot_all_file2kernel(dir.c_str(), &count) == 0) &&
            pss_sim_dump(after->c_str()) == 0;
        pss_sim_reset();
        return ok;
    }
    // The source with one text replaced.
    static std::string edited(const std::string &from, const std::string &to) {
        std::string s = kSource;
        s.replace(s.find(from), from.size(), to);
        return s;
    }
};

// The GSDB of the source is not carried: its absence is no difference, its
// presence in the target is one. Each difference inside the carried
// database is named by its key.
TEST_F(ToolCompareTest, FirstDifferenceIsNamedByDatabaseAndKey) {
    const std::string source = write("source", kSource);
    const std::string without_gsdb = edited(
        "database \"g\"\n  type 0x5 code 5 uuid 4\n  params 2048 65000 26 0 0 2000\n  entries 0 "
        "bytes 0\n",
        "");
    struct Case {
        const char *name;
        std::string target;
        const char *uri, *key, *what;  // uri null: identical
    } cases[] = {
        {"identical", without_gsdb, nullptr, "", ""},
        {"value", edited("\"k2\" \"v\"", "\"k2\" \"w\""), "a/x", "\"k2\"", "value differs"},
        {"lost key", edited("    \"k1\" \"v\"\n", ""), "a/x", "\"k1\"", "missing after restore"},
        {"extra key", edited("    \"k2\" \"v\"\n", "    \"k2\" \"v\"\n    \"k3\" \"v\"\n"), "a/x",
         "\"k3\"", "not in the source"},
        {"uuid", edited("uuid 1", "uuid 9"), "a/x", "", "type differs"},
        {"uncarried present", kSource, "g", "", "not carried, present after restore"},
    };
    for (const Case &c : cases) {
        const std::string target = write(std::string("target ") + c.name, c.target);
        const CarriedComparison cmp =
            compare_carried(source, target, rerido::population::CarryRules());
        EXPECT_EQ(cmp.error, "") << c.name;
        EXPECT_EQ(cmp.compared, 1u) << c.name;
        EXPECT_EQ(cmp.identical(), c.uri == nullptr) << c.name;
        if (c.uri == nullptr) continue;
        EXPECT_EQ(cmp.first.uri, c.uri) << c.name;
        EXPECT_EQ(cmp.first.key, c.key) << c.name;
        EXPECT_EQ(cmp.first.what, c.what) << c.name;
    }
    // The carried set follows the snapshot's filter: with a.x filtered out
    // nothing is carried, and a target holding it differs.
    rerido::population::CarryRules rules;
    rules.has_pattern = true;
    rules.pattern = "a/";
    rules.filter_mode = 1;
    const CarriedComparison cmp = compare_carried(source, write("filtered", without_gsdb), rules);
    EXPECT_EQ(cmp.compared, 0u);
    EXPECT_EQ(cmp.first.what, "not carried, present after restore");
}

// The restore gives an LSDB's base database its LSDB's owner (the base
// snapshot keeps none), and an exclusive database the snapshot's limited
// parameter record: a faithful restore of a store made through the store's
// own calls compares identical, and another owner still differs.
TEST_F(ToolCompareTest, TheBaseOfAnLsdbComesBackWithItsLsdbsOwner) {
    pss_sim_reset();
    uint32_t st = 0;
    pss2_params_t big = PSS2_PARAMS_DEFAULT_INIT;
    big.maxkeysz = 4000;
    pss2_db_t *base = pss2_open("volatile:l/db_LSDB_", PSS2_OPEN_CREATE, 9, nullptr, &big, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_EQ(pss2_close(base), 0u);
    pss2_db_t *sdb = pss2_sdb_create("volatile:l/db", "volatile:l/db_LSDB_", 5, 1, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_EQ(pss2_close(sdb), 0u);
    ASSERT_EQ(pss_sim_create("a/x", PSS2_TYPE_EXCL, 3, nullptr, &big), 0u);
    std::string before, after;
    ASSERT_TRUE(dump_snapshot_restore("lsdb", &before, &after));

    const CarriedComparison cmp = compare_carried(before, after, rerido::population::CarryRules());
    EXPECT_EQ(cmp.error, "");
    EXPECT_EQ(cmp.compared, 3u);
    EXPECT_TRUE(cmp.identical()) << cmp.first.uri << ": " << cmp.first.what;
    std::string text;
    ASSERT_TRUE(rerido::population::read_text_file(after, &text, nullptr));
    const std::string changed =
        text.replace(text.find("uuid 5", text.find("database \"l/db_LSDB_\"")), 6, "uuid 9");
    const CarriedComparison other =
        compare_carried(before, write("other owner", changed), rerido::population::CarryRules());
    EXPECT_FALSE(other.identical());
    EXPECT_EQ(other.first.uri, "l/db_LSDB_");
}

// Each LPSS pass records the owner its list gives (the fast list's, the
// registry entry's), and the restore rebuilds the database with it; the
// DME registry is an LPSS database like any other, carried when the LPSS
// registry lists it. A faithful restore of such a store compares identical.
TEST_F(ToolCompareTest, LpssDatabasesComeBackWithTheOwnerTheirListGives) {
    pss_sim_reset();
    const char *fast = fast_snapshot_for_lpss_uri_table[0].uris[0];
    ASSERT_NE(fast_snapshot_for_lpss_uri_table[0].owner, 1u);
    ASSERT_EQ(pss_sim_create(fast, PSS2_TYPE_LPSS, 1, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_create("/l/reg", PSS2_TYPE_LPSS, 7, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_lpss_register("vum_lpss_registry_db", "/l/reg", 0, 42), 0u);
    ASSERT_EQ(pss_sim_lpss_register("dme_lpss_registry_db", "/l/other", 0, 5), 0u);
    ASSERT_EQ(pss_sim_lpss_register("vum_lpss_registry_db", "dme_lpss_registry_db", 0, 5), 0u);
    std::string before, after;
    ASSERT_TRUE(dump_snapshot_restore("lpss", &before, &after));

    const CarriedComparison cmp = compare_carried(before, after, rerido::population::CarryRules());
    EXPECT_EQ(cmp.error, "");
    EXPECT_EQ(cmp.compared, 3u);
    EXPECT_TRUE(cmp.identical()) << cmp.first.uri << ": " << cmp.first.what;
}

// By hand as an operator runs it: the two dumps of snapshot --dump and
// restore --dump, and the dump against the directory itself, are
// identical; a changed directory is not; a dump that is none is refused.
TEST_F(ToolCompareTest, ComparesDumpsAndSnapshotDirectoriesThroughTheProgram) {
    const std::string dir = scratch.sub("snap"), before = scratch.path() + "/before.dump",
                      after = scratch.path() + "/after.dump";
    ASSERT_EQ(
        tool({"snapshot", "--generate", "tiny", "--seed", "3", "--dir", dir, "--dump", before})
            .exit_status,
        0);
    ASSERT_EQ(tool({"restore", "--dir", dir, "--dump", after}).exit_status, 0);
    for (const std::string &target : {after, dir}) {
        ToolRun r = tool({"compare", before, target});
        EXPECT_EQ(r.exit_status, 0) << target << ": " << r.out << r.err;
        EXPECT_NE(r.out.find("verdict: identical\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    ToolRun j = tool({"compare", "--json", before, dir});
    EXPECT_NE(j.out.find("\"ok\":true"), std::string::npos) << j.out;

    ASSERT_EQ(unlink((dir + "/ntp_db_0001").c_str()), 0);
    ToolRun broken = tool({"compare", before, dir});
    EXPECT_EQ(broken.exit_status, 1) << broken.out;
    EXPECT_EQ(broken.err_lines().size(), 1u) << broken.err;

    ToolRun bad = tool({"compare", write("text", "no dump\n"), after});
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_NE(bad.err.find("not a complete dump"), std::string::npos) << bad.err;
    EXPECT_EQ(tool({"compare", before}).exit_status, 2);
    EXPECT_EQ(tool({"compare", "--filter-mode", "3", before, after}).exit_status, 2);
}

// A directory without a metatable is not a snapshot: compare refuses it
// as restore does, instead of calling every database missing after the
// restore.
TEST_F(ToolCompareTest, DirectoryWithoutMetatableIsNotASnapshot) {
    const std::string snap = scratch.sub("snap"), dump = scratch.path() + "/before.dump";
    ASSERT_EQ(tool({"snapshot", "--generate", "tiny", "--dir", snap, "--dump", dump}).exit_status,
              0);
    const std::string cut = scratch.sub("cut");
    for (const auto &e : std::filesystem::directory_iterator(snap))
        if (e.path().filename() != "pss2_metatable")
            std::filesystem::copy_file(e.path(), cut + "/" + e.path().filename().string());
    for (const std::string &dir : {scratch.sub("empty"), cut}) {
        EXPECT_NE(restore_dir_problem(dir).find(dir + "/pss2_metatable: no metatable"),
                  std::string::npos)
            << dir;
        for (bool json : {false, true}) {
            std::vector<std::string> args = {"compare", dump, dir};
            if (json) args.push_back("--json");
            ToolRun r = tool(args);
            EXPECT_EQ(r.exit_status, 1) << dir << r.out;
            ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
            EXPECT_NE(r.err.find("no metatable, nothing restored (not a snapshot directory"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("differ"), std::string::npos) << r.err;
            if (json) {
                EXPECT_EQ(
                    r.out.rfind("{\"command\":\"compare\",\"ok\":false,\"exit_status\":1,", 0), 0u)
                    << r.out;
                EXPECT_NE(r.out.find("no metatable"), std::string::npos) << r.out;
            } else {
                EXPECT_EQ(r.out, "");
            }
        }
    }
    EXPECT_EQ(restore_dir_problem(snap), "");
}

}  // namespace
