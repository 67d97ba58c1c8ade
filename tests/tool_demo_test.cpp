// rerido2vore demo and the hand-run sides: a whole upgrade ends
// "identical".
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>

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
    EXPECT_NE(r.out.find("restore   pss2_snapshot_all_file2kernel (fresh process): status 0x0"),
              std::string::npos);
    EXPECT_TRUE(r.err.empty()) << r.err;
    // The temporary directory is gone.
    EXPECT_EQ(tool_test::visible_entry_count(tmp), 0);
}

TEST_F(ToolDemoTest, KeptDirectoryHoldsLogsDumpsAndAnIntactSnapshot) {
    std::string dir = scratch.path() + "/demo";
    ToolRun r = tool({"demo", "--profile", "tiny", "--dir", dir, "--json"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\"verdict\":\"identical\""), std::string::npos) << r.out;
    for (const char *f : {"snapshot.log", "snapshot.trace", "before.dump", "restore.log",
                          "restore.trace", "after.dump"})
        EXPECT_FALSE(tool_test::read_file(dir + "/" + f).empty()) << f;
    // Both drivers wrote their closing line to their own module log.
    EXPECT_NE(tool_test::read_file(dir + "/snapshot.log")
                  .find("pss2_snapshot_all_kernel2file: ec 0x0 count"),
              std::string::npos);
    EXPECT_NE(tool_test::read_file(dir + "/restore.log")
                  .find("pss2_snapshot_all_file2kernel: ec 0x0 count"),
              std::string::npos);
    ToolRun i = tool({"inspect", dir});
    EXPECT_EQ(i.exit_status, 0) << i.err;
    // The same directory again is refused: stale files would be restored.
    ToolRun again = tool({"demo", "--profile", "tiny", "--dir", dir});
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_NE(again.err.find("not empty"), std::string::npos) << again.err;
}

// A run that fails on a file size limit (the snapshot, or the dump after
// it) keeps its temporary directory, and its JSON says so and gives the
// verdict the text gives.
TEST_F(ToolDemoTest, FailedRunSaysTheSameInJsonAsInText) {
    for (rlim_t limit : {rlim_t{64} << 10, rlim_t{3000} << 10}) {
        auto limited = [limit] {
            struct rlimit rl = {limit, limit};
            // Ignored, SIGXFSZ leaves the write to fail with EFBIG.
            return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &rl) == 0;
        };
        std::string verdict[2];
        for (int json = 0; json < 2; ++json) {
            const std::string tmp =
                scratch.sub("tmp" + std::to_string(limit) + "-" + std::to_string(json));
            std::vector<std::string> args = {"demo", "--profile", "small"};
            if (json) args.push_back("--json");
            setenv("TMPDIR", tmp.c_str(), 1);
            ToolRun r = tool_test::run_tool(args, scratch.path(), limited);
            unsetenv("TMPDIR");
            ASSERT_EQ(r.exit_status, 1) << limit << "\n" << r.err;
            EXPECT_EQ(tool_test::visible_entry_count(tmp), 1) << limit;
            EXPECT_NE(r.err.find("; kept " + tmp + "/rerido2vore-demo."), std::string::npos)
                << r.err;
            const std::string mark = json ? "\"verdict\":\"" : "\nverdict: ";
            const size_t at = r.out.find(mark);
            ASSERT_NE(at, std::string::npos) << r.out;
            verdict[json] = r.out.substr(
                at + mark.size(), r.out.find_first_of("\"\n", at + mark.size()) - at - mark.size());
            if (json) {
                EXPECT_NE(r.out.find("\"kept\":true"), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << r.out;
            }
        }
        EXPECT_EQ(verdict[0], "not compared") << limit;
        EXPECT_EQ(verdict[1], verdict[0]) << limit;
    }
}

// snapshot and restore run by hand, from a population file, give the same
// carried databases; the dump comparison is the tool's own, through demo's
// rules, so here the restored dump is checked against a second restore.
TEST_F(ToolDemoTest, HandRunSidesFromAPopulationFile) {
    std::string dir = scratch.sub("snap");
    std::string pop = scratch.path() + "/pop.txt";
    std::ofstream(pop)
        << "seed 9\n"
           "db excl cfg/a owner=7 keys=20 keysz=12 valsz=30\n"
           "db view v/b owner=7 base=cfg/a keys=3 keysz=12 valsz=30\n"
           "put cfg/a \"k\\x01\" \"v\\x00w\"\n"
           "db lsdb /db/s owner=9 keys=4 keysz=10 valsz=20 last=41 versions=3 viewkeys=5\n"
           "db lpss-fast /dev/shm/ipfib_vobj_vdc_4_lpss keys=5\n";
    ToolRun s =
        tool({"snapshot", "--population", pop, "--dir", dir, "--target-version", "8.1(0)", "--log",
              scratch.path() + "/s.log", "--dump", scratch.path() + "/before.dump"});
    ASSERT_EQ(s.exit_status, 0) << s.err;
    EXPECT_NE(s.out.find("4 databases recorded"), std::string::npos) << s.out;
    EXPECT_NE(tool_test::read_file(scratch.path() + "/s.log").find("to_ver [8.1(0)]"),
              std::string::npos);
    ToolRun r1 =
        tool({"restore", "--dir", dir, "--dump", scratch.path() + "/after.dump", "--json"});
    ASSERT_EQ(r1.exit_status, 0) << r1.err;
    EXPECT_NE(r1.out.find("\"ok\":true"), std::string::npos);
    std::string before = tool_test::read_file(scratch.path() + "/before.dump");
    std::string after = tool_test::read_file(scratch.path() + "/after.dump");
    // Every database of this population is carried, so the whole dumps match.
    EXPECT_EQ(after, before);
}

// Starts demo with its temporary directory under tmp, waits until its
// snapshot has begun, stops it there and sends it the signals while it is
// stopped, so they all arrive inside the run however loaded the machine is;
// returns the exit status, stdout and stderr. Signals of one kind would
// merge while pending, so two signals are two kinds. A demo that ended
// before it could be stopped is run again.
ToolRun interrupt_demo(const std::string &tmp, const std::string &scratch,
                       const std::vector<int> &signals, bool json = false) {
    ToolRun r;
    std::string out_path = scratch + "/.stdout", err_path = scratch + "/.stderr";
    std::vector<std::string> args = {"demo", "--profile", "small"};
    if (json) args.push_back("--json");
    for (int attempt = 0; attempt < 5; ++attempt) {
        pid_t pid = tool_test::start_tool(args, out_path, err_path, tmp);
        // The snapshot's module log appears when the library call begins.
        for (int i = 0; i < 2000; ++i) {
            bool started = false;
            std::error_code ec;
            for (const auto &d : std::filesystem::directory_iterator(tmp, ec))
                started = started || std::filesystem::exists(d.path() / "snapshot.log");
            if (started) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(pid, SIGSTOP);
        int ws = 0;
        waitpid(pid, &ws, WUNTRACED);
        if (!WIFSTOPPED(ws)) {
            std::filesystem::remove_all(tmp);
            std::filesystem::create_directory(tmp);
            continue;
        }
        for (int sig : signals) kill(pid, sig);
        kill(pid, SIGCONT);
        waitpid(pid, &ws, 0);
        r.exit_status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        r.out = tool_test::read_file(out_path);
        r.err = tool_test::read_file(err_path);
        return r;
    }
    ADD_FAILURE() << "demo ended five times before it could be stopped";
    return r;
}

// One signal: the step that runs finishes, the temporary directory goes.
// Two: the tool stops at once and says where the directory was left.
TEST_F(ToolDemoTest, InterruptRemovesTheTemporaryDirectoryOrSaysWhereItIs) {
    std::string tmp = scratch.sub("tmp");
    for (int sig : {SIGINT, SIGTERM}) {
        ToolRun r = interrupt_demo(tmp, scratch.path(), {sig});
        EXPECT_EQ(r.exit_status, 128 + sig) << r.err;
        EXPECT_NE(r.err.find(sig == SIGINT
                                 ? "interrupted by SIGINT; removed " + tmp + "/rerido2vore-demo."
                                 : "interrupted by SIGTERM; removed "),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(tool_test::visible_entry_count(tmp), 0) << r.err;
    }
    ToolRun r = interrupt_demo(tmp, scratch.path(), {SIGINT, SIGTERM});
    // Which of the two handlers runs last, and so ends the program, is the
    // kernel's choice.
    EXPECT_TRUE(r.exit_status == 128 + SIGINT || r.exit_status == 128 + SIGTERM) << r.err;
    EXPECT_NE(r.err.find("stopped at once; " + tmp + "/rerido2vore-demo."), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" left in place"), std::string::npos) << r.err;
    EXPECT_EQ(tool_test::visible_entry_count(tmp), 1);
}

// Under --json an interrupted demo prints one failure object too, also when
// a second signal stops it at once: that object says it was interrupted
// and names the directory left.
TEST_F(ToolDemoTest, InterruptedDemoUnderJsonPrintsOneObject) {
    std::string tmp = scratch.sub("tmp");
    for (const std::vector<int> &signals : {std::vector<int>{SIGINT}, {SIGINT, SIGTERM}}) {
        ToolRun r = interrupt_demo(tmp, scratch.path(), signals, true);
        const bool twice = signals.size() == 2;
        ASSERT_TRUE(r.exit_status == 128 + SIGINT || r.exit_status == 128 + SIGTERM) << r.err;
        ASSERT_FALSE(r.out.empty()) << r.err;
        EXPECT_EQ(r.out.front(), '{') << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        EXPECT_NE(r.out.find("\"ok\":false,\"exit_status\":" + std::to_string(r.exit_status)),
                  std::string::npos)
            << r.out;
        if (twice) {
            EXPECT_NE(r.out.find("\"interrupted\":true"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\"left\":\"" + tmp + "/rerido2vore-demo."), std::string::npos)
                << r.out;
        }
        EXPECT_EQ(tool_test::visible_entry_count(tmp), twice ? 1 : 0) << r.err;
        std::filesystem::remove_all(tmp);
        std::filesystem::create_directory(tmp);
    }
}

}  // namespace
