// rerido2vore demo and the hand-run sides: a whole upgrade ends
// "identical".
#include <string>

#include "tool_support.h"

using tool_test::ToolRun;

namespace {

class ToolDemoTest : public tool_test::ToolTest {};

TEST_F(ToolDemoTest, SmallDemoEndsIdenticalAndCleansUp) {
    std::string tmp = scratch.sub("tmp");
    setenv("TMPDIR", tmp.c_str(), 1);
    ToolRun r = tool({"demo", "--profile", "small", "--seed", "5"});
    unsetenv("TMPDIR");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ASSERT_GE(r.out.size(), 20u);
    EXPECT_EQ(r.out.substr(r.out.size() - 20), "\nverdict: identical\n") << r.out;
    EXPECT_NE(r.out.find("restore   pss2_snapshot_all_file2kernel (fresh process): status 0x0"), std::string::npos);
    EXPECT_TRUE(r.err.empty()) << r.err;
    // The temporary directory is gone.
    EXPECT_EQ(tool_test::visible_entry_count(tmp), 0);
}

TEST_F(ToolDemoTest, KeptDirectoryHoldsLogsDumpsAndAnIntactSnapshot) {
    std::string dir = scratch.path() + "/demo";
    ToolRun r = tool({"demo", "--profile", "tiny", "--dir", dir, "--json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\"verdict\":\"identical\""), std::string::npos) << r.out;
    for (const char *f : {"snapshot.log", "snapshot.trace", "before.dump", "restore.log", "restore.trace", "after.dump"})
        EXPECT_FALSE(tool_test::read_file(dir + "/" + f).empty()) << f;
    // Both drivers wrote their closing line to their own module log.
    EXPECT_NE(tool_test::read_file(dir + "/snapshot.log").find("pss2_snapshot_all_kernel2file: ec 0x0 count"),
              std::string::npos);
    EXPECT_NE(tool_test::read_file(dir + "/restore.log").find("pss2_snapshot_all_file2kernel: ec 0x0 count"),
              std::string::npos);
    ToolRun i = tool({"inspect", dir});
    EXPECT_EQ(i.exit_status, 0) << i.err;
    // The same directory again is refused: stale files would be restored.
    ToolRun again = tool({"demo", "--profile", "tiny", "--dir", dir});
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_NE(again.err.find("not empty"), std::string::npos) << again.err;
}

// snapshot and restore run by hand, from a population file, give the same
// carried databases; the dump comparison is the tool's own, through demo's
// rules, so here the restored dump is checked against a second restore.
TEST_F(ToolDemoTest, HandRunSidesFromAPopulationFile) {
    std::string dir = scratch.sub("snap");
    std::string pop = scratch.path() + "/pop.txt";
    std::ofstream(pop) << "seed 9\n"
                          "db excl cfg/a owner=7 keys=20 keysz=12 valsz=30\n"
                          "db view v/b owner=7 base=cfg/a keys=3 keysz=12 valsz=30\n"
                          "put cfg/a \"k\\x01\" \"v\\x00w\"\n"
                          "db lsdb /db/s owner=9 keys=4 keysz=10 valsz=20 last=41 versions=3 viewkeys=5\n"
                          "db lpss-fast /dev/shm/ipfib_vobj_vdc_4_lpss keys=5\n";
    ToolRun s = tool({"snapshot", "--population", pop, "--dir", dir, "--target-version", "8.1(0)", "--log",
                  scratch.path() + "/s.log", "--dump", scratch.path() + "/before.dump"});
    ASSERT_EQ(s.exit_status, 0) << s.err;
    EXPECT_NE(s.out.find("4 databases recorded"), std::string::npos) << s.out;
    EXPECT_NE(tool_test::read_file(scratch.path() + "/s.log").find("to_ver [8.1(0)]"), std::string::npos);
    ToolRun r1 = tool({"restore", "--dir", dir, "--dump", scratch.path() + "/after.dump", "--json"});
    ASSERT_EQ(r1.exit_status, 0) << r1.err;
    EXPECT_NE(r1.out.find("\"ok\":true"), std::string::npos);
    std::string before = tool_test::read_file(scratch.path() + "/before.dump");
    std::string after = tool_test::read_file(scratch.path() + "/after.dump");
    // Every database of this population is carried, so the whole dumps match.
    EXPECT_EQ(after, before);
}

}  // namespace
