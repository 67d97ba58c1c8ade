// rerido2vore command lines: help, and bad input answered by one clear
// line and a non-zero exit.
#include <string>
#include <vector>

#include "tool_support.h"

using tool_test::ToolRun;

namespace {

class ToolCliTest : public tool_test::ToolTest {};

TEST_F(ToolCliTest, EveryCommandHasHelp) {
    for (const char *cmd : {"demo", "inspect", "snapshot", "restore"}) {
        ToolRun r = tool({cmd, "--help"});
        EXPECT_EQ(r.exit_status, 0) << cmd;
        EXPECT_EQ(r.out.rfind(std::string("usage: rerido2vore ") + cmd, 0), 0u) << r.out;
        EXPECT_TRUE(r.err.empty());
    }
    ToolRun r = tool({"--help"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("inspect"), std::string::npos);
    EXPECT_EQ(tool({}).exit_status, 2);
}

TEST_F(ToolCliTest, BadInputIsOneLineAndNonZeroExit) {
    std::string empty = scratch.sub("empty");
    std::string full = scratch.sub("full");
    std::ofstream(full + "/leftover") << "x";
    std::string bad_pop = scratch.path() + "/bad.pop";
    std::ofstream(bad_pop) << "seed 1\ndb excl a\"b keys=1\n";
    struct Case {
        std::vector<std::string> args;
        int exit_status;
        const char *message;
    } cases[] = {
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"demo", "--colour"}, 2, "unknown option '--colour'"},
        {{"demo", "--profile", "huge"}, 2, "unknown profile"},
        {{"demo", "--seed", "-3"}, 2, "bad seed"},
        {{"demo", "--dir", full}, 1, "not empty"},
        {{"inspect"}, 2, "missing snapshot directory"},
        {{"inspect", empty, "extra"}, 2, "unexpected argument"},
        {{"inspect", "--bogus", empty}, 2, "unknown option '--bogus'"},
        {{"inspect", empty}, 1, "no metatable"},
        {{"snapshot", "--generate", "tiny"}, 2, "--dir is required"},
        {{"snapshot", "--dir", empty}, 2, "give one of --population FILE and --generate PROFILE"},
        {{"snapshot", "--dir", empty, "--generate", "tiny", "--population", bad_pop}, 2, "give one of"},
        {{"snapshot", "--dir", empty, "--generate", "tiny", "--filter-mode", "x"}, 2, "bad filter mode"},
        {{"snapshot", "--dir", scratch.path() + "/nowhere", "--generate", "tiny"}, 1, "no such directory"},
        {{"snapshot", "--dir", full, "--generate", "tiny"}, 1, "not empty"},
        {{"snapshot", "--dir", empty, "--population", bad_pop}, 1, "quote inside a bare word"},
        {{"snapshot", "--dir", empty, "--population", scratch.path() + "/none.pop"}, 1, "cannot read"},
        {{"snapshot", "--dir", empty, "--generate", "tiny", "--log", scratch.path() + "/no/such/log"}, 1,
         "cannot open module log"},
        {{"restore"}, 2, "--dir is required"},
        {{"restore", "--dir"}, 2, "option '--dir' needs an argument"},
        {{"snapshot", "-x", "--dir", empty}, 2, "unknown option '-x'"},
        {{"demo", "--seed"}, 2, "option '--seed' needs an argument"},
        {{"restore", "--dir", scratch.path() + "/nowhere"}, 1, "no such directory"},
        {{"restore", "--dir", empty}, 1, "no metatable, nothing restored"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += a + " ";
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.exit_status, c.exit_status) << shown << "\n" << r.err;
        ASSERT_EQ(r.err_lines().size(), 1u) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("rerido2vore", 0), 0u) << r.err;
    }
    // Nothing was written into the empty directory by the refused runs.
    EXPECT_EQ(tool_test::visible_entry_count(empty), 0);
}

// A failing snapshot says that the directory holds a partial snapshot; a
// restore of a damaged metatable refuses to start.
TEST_F(ToolCliTest, FailuresSayWhatIsLeftBehind) {
    std::string dir = scratch.sub("snap");
    ToolRun s = tool({"snapshot", "--generate", "tiny", "--dir", dir});
    ASSERT_EQ(s.exit_status, 0) << s.err;
    {
        std::fstream f(dir + "/pss2_metatable", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(30);
        f.put('\x7f');
    }
    ToolRun r = tool({"restore", "--dir", dir});
    EXPECT_EQ(r.exit_status, 1);
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("metatable damaged"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("0x80480007"), std::string::npos) << r.err;
}

}  // namespace
