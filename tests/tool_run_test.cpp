// The tool's library without the program: its option parser, its file
// chores and temporary-directory guard, and the progress a run reports.
#include <fstream>
#include <string>
#include <vector>

#include <rerido2vore/status.h>

#include "command_line.h"
#include "dump_compare.h"
#include "population.h"
#include "pss_sim.h"
#include "run_progress.h"
#include "snapshot_inspect.h"
#include "tool_common.h"
#include "tool_support.h"
#include "upgrade_run.h"

using namespace rerido::tool;

namespace {

class ToolRunTest : public tool_test::ToolTest {};

int g_help_shown = 0;
void count_help(FILE *) {
    ++g_help_shown;
}

// One table of command lines through the parser every command uses.
TEST_F(ToolRunTest, OneParserForEveryCommand) {
    struct Case {
        std::vector<std::string> args;
        int rc;  // -1: the command runs
        std::vector<std::string> operands;
        std::string seed;  // what --seed received
        bool json;
        int help;
    } cases[] = {
        {{"x", "--seed", "7", "DIR"}, -1, {"DIR"}, "7", false, 0},
        {{"x", "DIR", "--json", "--seed=9"}, -1, {"DIR"}, "9", true, 0},
        {{"x", "-h", "--bogus"}, 0, {}, "", false, 1},
        {{"x", "--seed", "1", "--help"}, 0, {}, "1", false, 1},
        {{"x", "--bogus"}, 2, {}, "", false, 0},
        {{"x", "-q"}, 2, {}, "", false, 0},
        {{"x", "--seed"}, 2, {}, "", false, 0},
        {{"x", "--seed", "bad"}, 2, {}, "bad", false, 0},
        {{"x", "--", "--json"}, -1, {"--json"}, "", false, 0},
    };
    for (const Case &c : cases) {
        std::vector<char *> argv;
        std::vector<std::string> args = c.args;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string seed;
        ParsedCommandLine p;
        g_help_shown = 0;
        set_json_output(false);
        int rc = parse_command_line(
            "x", static_cast<int>(args.size()), argv.data(), {{"seed", true, 1000}},
            [&](int id, const char *arg) {
                EXPECT_EQ(id, 1000);
                seed = arg;
                return seed == "bad" ? std::string("bad seed") : std::string();
            },
            count_help, &p);
        std::string shown = ::testing::PrintToString(c.args);
        EXPECT_EQ(rc, c.rc) << shown;
        EXPECT_EQ(g_help_shown, c.help) << shown;
        EXPECT_EQ(seed, c.seed) << shown;
        EXPECT_EQ(p.json, c.json) << shown;
        EXPECT_EQ(json_output(), c.json) << shown;
        if (rc < 0) {
            EXPECT_EQ(p.operands, c.operands) << shown;
        }
    }
    set_json_output(false);
}

TEST_F(ToolRunTest, FileChoresSayWhatIsWrong) {
    std::string file = scratch.path() + "/f";
    std::ofstream(file) << "kept";
    EXPECT_EQ(directory_problem(scratch.path()), "");
    EXPECT_EQ(directory_problem(file), "Not a directory");
    EXPECT_EQ(directory_problem(scratch.path() + "/none"), "No such file or directory");
    EXPECT_EQ(directory_problem(file + "/below"), "Not a directory");
    EXPECT_EQ(directory_problem(""), "No such file or directory");
    // Trying a path leaves an existing file as it was and a new one absent.
    EXPECT_EQ(writable_file_problem(file), "");
    EXPECT_EQ(tool_test::read_file(file), "kept");
    EXPECT_EQ(writable_file_problem(scratch.path() + "/new"), "");
    EXPECT_EQ(tool_test::visible_entry_count(scratch.path()), 1);
    EXPECT_EQ(writable_file_problem(scratch.path() + "/none/d"), "No such file or directory");
    EXPECT_EQ(writable_file_problem(scratch.path()), "Is a directory");
}

// The guard removes its directory and the files in it, but never more than
// one level: a directory that holds a subdirectory is left standing.
TEST_F(ToolRunTest, TempDirGuardRemovesOneLevelOnly) {
    std::string tmp = scratch.sub("tmp");
    setenv("TMPDIR", tmp.c_str(), 1);
    std::string kept, nested;
    {
        TempDir gone, keep, sub;
        ASSERT_TRUE(gone.make("t"));
        ASSERT_TRUE(keep.make("t"));
        ASSERT_TRUE(sub.make("t"));
        std::ofstream(gone.path() + "/a") << "x";
        keep.keep();
        EXPECT_FALSE(keep.removable());
        kept = keep.path();
        nested = sub.path();
        mkdir((nested + "/inner").c_str(), 0700);
        std::ofstream(nested + "/inner/b") << "x";
    }
    unsetenv("TMPDIR");
    EXPECT_TRUE(is_directory(kept));
    EXPECT_TRUE(is_directory(nested + "/inner"));
    EXPECT_EQ(tool_test::visible_entry_count(tmp), 2);
}

// The progress counts the databases the module log starts, and on a failed
// run stands at the database the failure is reported for.
TEST_F(ToolRunTest, ProgressFollowsTheModuleLog) {
    std::string err;
    rerido::population::Population pop;
    ASSERT_TRUE(rerido::population::make_profile("tiny", 1, &pop, &err)) << err;
    struct Case {
        const char *fail_call;  // nullptr: no fault
        uint32_t nth;
    } cases[] = {{nullptr, 0}, {"pss2_open", 6}};
    for (const Case &c : cases) {
        pss_sim_reset();
        rerido::population::Summary sum;
        ASSERT_EQ(rerido::population::populate(pop, &sum, &err), 0u) << err;
        std::string dir = scratch.sub(c.fail_call ? "failed" : "ok");
        RunProgress prog("snapshot", sum.all.databases, dir, true);
        SideOptions side;
        side.dir = dir;
        side.on_log_line = [&](const std::string &l) { prog.line(l); };
        if (c.fail_call != nullptr) pss_sim_fail(c.fail_call, c.nth, PSS2_ERR_IO);
        SideResult r;
        ASSERT_TRUE(run_snapshot_side(side, &r)) << r.setup_error;
        pss_sim_fail_clear();
        if (c.fail_call == nullptr) {
            ASSERT_EQ(r.status, 0u);
            // Every recorded database is counted, and none twice; the LPSS
            // databases a snapshot leaves alone write no line of their own.
            EXPECT_GE(prog.started(), static_cast<uint64_t>(r.count));
            EXPECT_LE(prog.started(), sum.all.databases);
            EXPECT_NE(prog.text().find(" of " + std::to_string(sum.all.databases) + " databases, "),
                      std::string::npos)
                << prog.text();
        } else {
            ASSERT_NE(r.status, 0u);
            ASSERT_FALSE(r.failed_database.empty()) << r.module_log;
            EXPECT_EQ(prog.current(), r.failed_database) << r.module_log;
        }
    }
}

// The dump and the comparison give their counts themselves: a dump tells
// each database of the store and its bytes, a comparison the carried
// databases it has compared and the bytes of both dumps it has read.
TEST_F(ToolRunTest, DumpAndCompareProgressCountDatabasesAndBytes) {
    std::string err;
    rerido::population::Population pop;
    ASSERT_TRUE(rerido::population::make_profile("tiny", 1, &pop, &err)) << err;
    pss_sim_reset();
    rerido::population::Summary sum;
    ASSERT_EQ(rerido::population::populate(pop, &sum, &err), 0u) << err;
    const std::string before = scratch.path() + "/before.dump",
                      after = scratch.path() + "/after.dump";
    RunProgress dump("dump", "written");
    EXPECT_EQ(dump.text(), "dump: 0 databases, " + human_bytes(0) + " written");
    ASSERT_EQ(pss_sim_dump_progress(before.c_str(), RunProgress::dump_counts, &dump), 0u);
    // Every database of the store (LSDB bases too); all of the file but its
    // "end" line.
    const std::string before_text = tool_test::read_file(before);
    const uint64_t before_size = before_text.size();
    size_t dbs = 0;
    for (size_t at = 0; (at = before_text.find("\ndatabase \"", at)) != std::string::npos; ++at)
        ++dbs;
    ASSERT_GT(dbs, sum.all.databases / 2);
    const std::string n = std::to_string(dbs);
    EXPECT_EQ(dump.text(), "dump: " + n + " of " + n + " databases, " +
                               human_bytes(before_size - 4) + " written");

    SideOptions side;
    side.dir = scratch.sub("snap");
    SideResult r;
    ASSERT_TRUE(run_snapshot_side(side, &r)) << r.setup_error;
    ASSERT_EQ(r.status, 0u);
    pss_sim_reset();
    side.dump_path = after;
    ASSERT_TRUE(run_restore_side(side, &r)) << r.setup_error;
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.dump_status, 0u);

    struct Told {
        uint64_t done, total, bytes;
    };
    std::vector<Told> told;
    RunProgress compare("compare", "read");
    const CarriedComparison cmp = compare_carried(before, after, rerido::population::CarryRules(),
                                                  [&](uint64_t d, uint64_t t, uint64_t b) {
                                                      told.push_back({d, t, b});
                                                      compare.counts(d, t, b);
                                                  });
    ASSERT_TRUE(cmp.identical()) << cmp.error;
    ASSERT_GT(cmp.compared, 0u);
    ASSERT_FALSE(told.empty());
    // Nothing is compared before the carried set is known; counts only grow.
    EXPECT_EQ(told.front().done, 0u);
    for (size_t i = 1; i < told.size(); ++i) {
        EXPECT_GE(told[i].done, told[i - 1].done);
        EXPECT_GE(told[i].bytes, told[i - 1].bytes);
    }
    // The source is read twice (its carried set, then its digests) and the
    // target once, each walk without its first and last lines.
    const uint64_t after_size = tool_test::read_file(after).size();
    const uint64_t frame = std::string("pss_sim dump 1\nend\n").size();
    const uint64_t read = 2 * before_size + after_size - 2 * frame;
    const std::string c = std::to_string(cmp.compared);
    EXPECT_EQ(compare.text(),
              "compare: " + c + " of " + c + " databases, " + human_bytes(read) + " read");
    EXPECT_EQ(told.back().bytes, read);
}

// What a failed snapshot left is read from the directory: a failed
// snapshot only where the metatable carries the failure mark.
TEST_F(ToolRunTest, FailedSnapshotLeftoverIsReadFromTheDirectory) {
    const std::string marked = scratch.sub("marked"), unmarked = scratch.sub("unmarked");
    for (const std::string &dir : {marked, unmarked})
        ASSERT_EQ(tool({"snapshot", "--dir", dir, "--generate", "tiny"}).exit_status, 0);
    ASSERT_EQ(tool_test::mark_snapshot_failed(marked, PSS2_ERR_NO_SPACE, "volatile:/db/a"), 0u);
    const std::string empty = scratch.sub("empty");
    struct Case {
        std::string dir;
        std::string text;
    } cases[] = {
        {marked, marked + " holds a failed snapshot"},
        {unmarked, unmarked + " holds a metatable without the failure mark"},
        {empty, "nothing recorded in " + empty + " (no metatable)"},
    };
    for (const Case &c : cases)
        EXPECT_NE(failed_snapshot_leftover(c.dir).find(c.text), std::string::npos)
            << failed_snapshot_leftover(c.dir);
}

}  // namespace
