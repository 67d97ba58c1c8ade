// rerido2vore command lines: help, and bad input answered by one clear
// line and a non-zero exit.
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include "tool_support.h"

using tool_test::ToolRun;

namespace {

class ToolCliTest : public tool_test::ToolTest {
protected:
    // The file of one exclusive database whose JSON under show is larger
    // than a buffer of stdout, so that writing it fails in the midst.
    std::string large_file() {
        const std::string dir = scratch.sub("large"), pop = scratch.file("large.pop");
        std::ofstream(pop) << "db excl db/x owner=1 keys=200 keysz=16 valsz=40\n";
        const ToolRun r = tool({"snapshot", "--dir", dir, "--population", pop});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return dir + "/x";
    }
};

// "help CMD", "CMD --help" and "CMD -h" print the same text, which ends
// with the command's exit statuses.
TEST_F(ToolCliTest, EveryCommandHasHelp) {
    // The list is written out by hand, so a new command gets its help checked only once it is
    // added here.
    for (const char *cmd : {"demo", "inspect", "show", "compare", "snapshot", "restore"}) {
        ToolRun r = tool({cmd, "--help"});
        EXPECT_EQ(r.exit_status, 0) << cmd;
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test: it gives 0 when the output opens with the usage line and npos otherwise.
        EXPECT_EQ(r.out.rfind(std::string("usage: rerido2vore ") + cmd, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("Exit status"), std::string::npos) << cmd;
        EXPECT_TRUE(r.err.empty());
        ToolRun h = tool({"help", cmd});
        EXPECT_EQ(h.exit_status, 0) << cmd;
        EXPECT_EQ(h.out, r.out) << cmd;
        ToolRun s = tool({cmd, "-h"});
        EXPECT_EQ(s.exit_status, 0) << cmd;
        EXPECT_EQ(s.out, r.out) << cmd;
    }
    // Asking for help on an unknown command counts as a usage error, as does running with no
    // arguments below, whereas a plain --help succeeds and lists the commands.
    EXPECT_EQ(tool({"help", "frobnicate"}).exit_status, 2);
    ToolRun r = tool({"--help"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("inspect"), std::string::npos);
    EXPECT_EQ(tool({}).exit_status, 2);
}

TEST_F(ToolCliTest, BadInputIsOneLineAndNonZeroExit) {
    std::string empty = scratch.sub("empty");
    std::string full = scratch.sub("full");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before any tool run looks at it.
    std::ofstream(full + "/leftover") << "x";
    std::string bad_pop = scratch.path() + "/bad.pop";
    // The quote in the middle of a"b is what makes this population unreadable. The same path also
    // serves below as a --dir argument that exists but is no directory.
    std::ofstream(bad_pop) << "seed 1\ndb excl a\"b keys=1\n";
    struct Case {
        std::vector<std::string> args;
        int exit_status;
        std::string message;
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
        {{"snapshot", "--dir", empty, "--generate", "tiny", "--population", bad_pop},
         2,
         "give one of"},
        {{"snapshot", "--dir", empty, "--generate", "tiny", "--filter-mode", "x"},
         2,
         "bad filter mode"},
        {{"snapshot", "--dir", scratch.path() + "/nowhere", "--generate", "tiny"},
         1,
         "nowhere: No such file or directory"},
        {{"snapshot", "--dir", bad_pop, "--generate", "tiny"}, 1, "bad.pop: Not a directory"},
        {{"snapshot", "--dir", empty, "--generate", "tiny", "--filter-mode", "3"},
         2,
         "bad filter mode '3' (0, 1 or 2)"},
        {{"snapshot", "--dir", empty, "--generate", "tiny", "--dump", scratch.path() + "/no/d"},
         1,
         "cannot write the dump"},
        {{"snapshot", "--dir", full, "--generate", "tiny"}, 1, "not empty"},
        {{"snapshot", "--dir", empty, "--population", bad_pop}, 1, "quote inside a bare word"},
        {{"snapshot", "--dir", empty, "--population", scratch.path() + "/none.pop"},
         1,
         "cannot read"},
        {{"snapshot", "--dir", empty, "--generate", "tiny", "--log",
          scratch.path() + "/no/such/log"},
         1,
         "cannot open module log " + scratch.path() + "/no/such/log: No such file or directory"},
        {{"restore"}, 2, "--dir is required"},
        {{"restore", "--dir"}, 2, "option '--dir' needs an argument"},
        {{"snapshot", "-x", "--dir", empty}, 2, "unknown option '-x'"},
        {{"demo", "--seed"}, 2, "option '--seed' needs an argument"},
        {{"restore", "--dir", scratch.path() + "/nowhere"},
         1,
         "nowhere: No such file or directory"},
        {{"restore", "--dir", bad_pop}, 1, "bad.pop: Not a directory"},
        {{"restore", "--dir", empty}, 1, "no metatable, nothing restored"},
    };
    // The message is only searched for as a substring, so paths and other wording around it may
    // vary, while the line count and the leading program name are held exactly.
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += a + " ";
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.exit_status, c.exit_status) << shown << "\n" << r.err;
        // A fatal assertion: the first case with no error line, or with several, ends the test and
        // the remaining cases are not run.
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
        // Opening for both reading and writing keeps the existing contents; an output-only stream
        // would truncate the file. Just the byte at offset 30 is replaced, so the metatable keeps
        // its length and the restore has to notice the changed content.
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

// Directories the user may not read or write are said to be so, with the
// system's text, as the unprivileged user sees them; a snapshot that could
// not create its metatable left nothing, so it is not called a failed
// snapshot.
TEST_F(ToolCliTest, PermissionProblemsAreSaid) {
    // The unprivileged user reaches the directories below the scratch one.
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    const std::string ro = scratch.sub("ro");
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    const std::string closed = scratch.sub("closed");
    ASSERT_EQ(chmod(closed.c_str(), 0), 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string not_said;
    } cases[] = {
        {{"snapshot", "--dir", ro, "--generate", "tiny"},
         ro + ": Permission denied, nothing recorded in " + ro + " (no metatable)",
         "holds a failed snapshot"},
        {{"snapshot", "--dir", closed, "--generate", "tiny"},
         closed + ": Permission denied",
         "not empty"},
        {{"demo", "--profile", "tiny", "--dir", closed},
         closed + ": Permission denied",
         "not empty"},
        {{"inspect", closed}, closed + ": Permission denied", "no metatable"},
    };
    for (const Case &c : cases) {
        ToolRun r = tool_test::run_tool(c.args, scratch.path(), tool_test::drop_root);
        if (r.exit_status == tool_test::kSetupFailed) {
            chmod(closed.c_str(), 0700);
            GTEST_SKIP() << "cannot run the tool as an unprivileged user";
        }
        EXPECT_EQ(r.exit_status, 1) << c.args[0] << "\n" << r.err;
        ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(c.not_said), std::string::npos) << r.err;
    }
    EXPECT_EQ(tool_test::visible_entry_count(ro), 0);
    // Listable again, so the scratch directory can be removed by any user.
    chmod(closed.c_str(), 0700);
}

// Under --json a failure is one JSON object on stdout naming the exit
// status, whether the command failed before it could build its own result
// (a bad option before or after --json, a missing directory, no metatable).
TEST_F(ToolCliTest, JsonFailuresAreOneObject) {
    std::string empty = scratch.sub("empty");
    struct Case {
        std::vector<std::string> args;
        int exit_status;
    } cases[] = {
        {{"restore", "--json", "--dir", scratch.path() + "/nowhere"}, 1},
        {{"restore", "--dir", empty, "--json"}, 1},
        {{"restore", "--dir", empty, "--bogus", "--json"}, 2},
        {{"snapshot", "--json", "--dir", empty, "--filter-mode", "9", "--generate", "tiny"}, 2},
        {{"inspect", "--json", empty}, 1},
        {{"demo", "--json", "--profile", "huge"}, 2},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += a + " ";
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.exit_status, c.exit_status) << shown << r.err;
        // One object, on one line.
        ASSERT_FALSE(r.out.empty()) << shown;
        // The first newline must also be the last character, which means exactly one line: for
        // {"a":1} and its newline the size is 8 and find gives 7. The emptiness check has to come
        // first, because for empty output size() - 1 wraps round to npos and the two sides would
        // be equal.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << shown << r.out;
        EXPECT_EQ(r.out.front(), '{') << r.out;
        EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << shown << r.out;
        // The status inside the object has to agree with the one the process really exits with,
        // which was compared above.
        EXPECT_NE(r.out.find("\"exit_status\":" + std::to_string(c.exit_status)), std::string::npos)
            << r.out;
        // The JSON object does not replace the error line: standard error still carries its single
        // line.
        EXPECT_EQ(r.err_lines().size(), 1u) << shown << r.err;
    }
    // A command that built its own result object prints no second one.
    ToolRun ok = tool({"snapshot", "--json", "--dir", empty, "--generate", "tiny"});
    // This run reuses the directory of the failing cases. A snapshot refuses a directory that is
    // not empty, so success here also depends on those runs having left nothing in it.
    EXPECT_EQ(ok.exit_status, 0) << ok.err;
    EXPECT_EQ(ok.out.find('\n'), ok.out.size() - 1) << ok.out;
}

// --json before the command is taken as after it, and every outcome under
// it is one JSON object on one line: results, failures, help and versions.
TEST_F(ToolCliTest, JsonAnywhereOnTheLineGivesOneObject) {
    std::string snap = scratch.sub("snap");
    ASSERT_EQ(tool({"snapshot", "--dir", snap, "--generate", "tiny"}).exit_status, 0);
    std::string empty = scratch.sub("empty");
    struct Case {
        std::vector<std::string> args;
        int exit_status;
        std::string field;  // a part of the object
    } cases[] = {
        {{"--json", "demo", "--profile", "tiny"}, 0, "\"verdict\":\"identical\""},
        {{"--json", "inspect", snap}, 0, "\"verdict\":\"intact\""},
        {{"--json", "--json", "inspect", empty}, 1, "no metatable"},
        {{"--json", "frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"--json"}, 2, "\"error\":\"missing command"},
        {{"--version", "--json"}, 0, "\"snapshot_format\":2"},
        {{"--json", "--version"}, 0, "\"library\":{\"file\":\"librerido2vore.so."},
        {{"--json", "--help"}, 0, "\"help\":\"usage: rerido2vore [--json] COMMAND"},
        {{"help", "demo", "--json"}, 0, "\"help\":\"usage: rerido2vore demo "},
        {{"--json", "show", "--help"}, 0, "\"help\":\"usage: rerido2vore show "},
        {{"--version", "extra", "--json"}, 2, "unexpected argument 'extra'"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += a + " ";
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.exit_status, c.exit_status) << shown << r.err;
        ASSERT_FALSE(r.out.empty()) << shown << r.err;
        EXPECT_EQ(r.out.front(), '{') << shown << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << shown << r.out;
        EXPECT_NE(r.out.find(c.field), std::string::npos) << shown << r.out;
        EXPECT_NE(r.out.find(c.exit_status == 0 ? "\"ok\":true" : "\"ok\":false"),
                  std::string::npos)
            << shown << r.out;
        EXPECT_EQ(r.err_lines().size(), c.exit_status == 0 ? 0u : 1u) << shown << r.err;
    }
}

// help and --version take what they document and refuse the rest, as every
// command does; "help help" is the help of help.
TEST_F(ToolCliTest, HelpAndVersionRefuseExtraArguments) {
    const std::string overview = tool({"--help"}).out;
    struct Case {
        std::vector<std::string> args;
        int exit_status;
        std::string out_begins;  // stdout begins so ("": stdout empty)
        std::string message;     // in the one stderr line ("": none)
    } cases[] = {
        {{"help"}, 0, overview, ""},
        {{"help", "help"}, 0, "usage: rerido2vore help [--json] [COMMAND]\n", ""},
        {{"help", "--help"}, 0, "usage: rerido2vore help [--json] [COMMAND]\n", ""},
        {{"help", "demo", "extra"}, 2, "", "unexpected argument 'extra'"},
        {{"help", "__restore-child"}, 2, "", "no help for '__restore-child'"},
        {{"--version"}, 0, "rerido2vore ", ""},
        {{"--version", "bogus"}, 2, "", "unexpected argument 'bogus'"},
        {{"--version", "extra", "--bogus"}, 2, "", "unknown option '--bogus'"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += a + " ";
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.exit_status, c.exit_status) << shown << r.err;
        if (c.out_begins.empty())
            EXPECT_EQ(r.out, "") << shown;
        else
            EXPECT_EQ(r.out.rfind(c.out_begins, 0), 0u) << shown << r.out;
        if (c.message.empty()) {
            EXPECT_EQ(r.err, "") << shown;
        } else {
            ASSERT_EQ(r.err_lines().size(), 1u) << shown << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << r.err;
        }
    }
}

// A dump on a full device says so, though the stand-in's dump answers
// "input/output error" for every failed write.
TEST_F(ToolCliTest, DumpOnAFullDeviceSaysNoSpace) {
    const std::string snap = scratch.sub("snap"), again = scratch.sub("again");
    ASSERT_EQ(tool({"snapshot", "--dir", snap, "--generate", "tiny"}).exit_status, 0);
    const std::vector<std::string> cases[] = {
        {"snapshot", "--dir", again, "--generate", "tiny", "--dump", "/dev/full"},
        {"restore", "--dir", snap, "--dump", "/dev/full"},
    };
    for (const std::vector<std::string> &args : cases) {
        ToolRun r = tool(args);
        EXPECT_EQ(r.exit_status, 1) << args[0] << r.err;
        ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find("writing the dump /dev/full failed: no space left on device: "),
                  std::string::npos)
            << r.err;
    }
}

// Output that cannot be written fails the command, as GNU tools do.
TEST_F(ToolCliTest, WriteErrorOnStdoutFails) {
    std::string empty = scratch.sub("empty");
    std::string err_path = scratch.path() + "/err";
    const std::string large = large_file();
    for (std::vector<std::string> args :
         {std::vector<std::string>{"snapshot", "--dir", empty, "--generate", "tiny", "--force"},
          std::vector<std::string>{"--help"},
          std::vector<std::string>{"show", "--limit", "1000", large},
          std::vector<std::string>{"show", "--json", "--limit", "1000", large}}) {
        pid_t pid = tool_test::start_tool(args, "/dev/full", err_path);
        int ws = 0;
        ASSERT_EQ(waitpid(pid, &ws, 0), pid);
        ASSERT_TRUE(WIFEXITED(ws));
        EXPECT_EQ(WEXITSTATUS(ws), 1) << args[0];
        EXPECT_NE(tool_test::read_file(err_path).find(
                      "write error on standard output: No space left on device"),
                  std::string::npos)
            << tool_test::read_file(err_path);
    }
}

// A closed pipe on stdout is a write error too, for every command: exit 1
// and the message, not a silent death by SIGPIPE.
TEST_F(ToolCliTest, ClosedPipeOnStdoutIsAWriteError) {
    std::string snap = scratch.sub("snap");
    ASSERT_EQ(tool({"snapshot", "--dir", snap, "--generate", "tiny"}).exit_status, 0);
    std::string empty = scratch.sub("empty");
    const std::string large = large_file();
    const std::vector<std::vector<std::string>> cases = {
        {"--version"},
        {"help", "inspect"},
        {"inspect", snap},
        {"show", snap + "/pss2_metatable"},
        {"show", "--limit", "1000", large},
        {"show", "--json", "--limit", "1000", large},
        {"snapshot", "--dir", empty, "--generate", "tiny", "--json"},
        {"demo", "--profile", "tiny"},
    };
    for (const std::vector<std::string> &args : cases) {
        ToolRun r = tool_test::run_tool(args, scratch.path(), [] {
            int fds[2];
            if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0) return false;
            close(fds[0]);
            close(fds[1]);
            // The disposition a shell gives a pipeline's programs.
            signal(SIGPIPE, SIG_DFL);
            return true;
        });
        EXPECT_EQ(r.exit_status, 1) << args[0] << "\n" << r.err;
        EXPECT_NE(r.err.find("write error on standard output: Broken pipe"), std::string::npos)
            << args[0] << "\n"
            << r.err;
    }
}

// The manual page is the help texts: a help changed without regenerating
// tools/rerido2vore.1 fails here.
TEST_F(ToolCliTest, ManPageMatchesTheHelp) {
    ToolRun r = tool({"__man"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Looks for one known section first, so that output without any command sections is reported
    // as such and not just as a mismatch.
    EXPECT_NE(r.out.find(".SS restore"), std::string::npos);
    // The comparison is byte for byte, so even a change of spacing in a help text requires the
    // page to be regenerated.
    EXPECT_EQ(r.out, tool_test::read_file(std::string(RERIDO_TOOLS_DIR) + "/rerido2vore.1"))
        << "regenerate it: rerido2vore __man > tools/rerido2vore.1";
}

}  // namespace
