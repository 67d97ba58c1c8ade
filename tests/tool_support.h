// Helpers of the rerido2vore tool tests: running the built program with
// its output captured, and scratch directories for it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_mark.h"
#include "pss_sim.h"
#include "pss_store.h"
#include "test_support.h"

namespace tool_test {

using test_support::read_file;

// The tool next to this build's tests: the path the build gives, else
// ../tools/rerido2vore from this test program.
inline std::string tool_path() {
    if (const char *env = std::getenv("RERIDO2VORE_TOOL")) return env;
#ifdef RERIDO2VORE_TOOL_PATH
    return RERIDO2VORE_TOOL_PATH;
#else
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "rerido2vore";
    std::string self(buf, static_cast<size_t>(n));
    std::string dir = self.substr(0, self.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/tools/rerido2vore";
#endif
}

struct ToolRun {
    int exit_status = -1;
    std::string out;
    std::string err;
    // Lines of stderr that are not empty.
    std::vector<std::string> err_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(err);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) lines.push_back(l);
        return lines;
    }
};

// Exit status of a child whose in_child setup failed before the tool ran.
inline constexpr int kSetupFailed = 125;

// Starts the tool with args in a child, its stdout and stderr on the files
// named (created or emptied), with TMPDIR set to tmpdir when it is not
// empty; in_child, when given, runs in the child just before the tool is
// started (its stdout and stderr already in place) and returns false when
// the child cannot be set up; returns the child's pid.
inline pid_t start_tool(const std::vector<std::string> &args, const std::string &out_path,
                        const std::string &err_path, const std::string &tmpdir = "",
                        const std::function<bool()> &in_child = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!tmpdir.empty()) setenv("TMPDIR", tmpdir.c_str(), 1);
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0) _exit(126);
        dup2(o, 1);
        dup2(e, 2);
        if (in_child && !in_child()) _exit(kSetupFailed);
        std::vector<char *> argv;
        std::string prog = tool_path();
        argv.push_back(const_cast<char *>(prog.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Runs the tool with args; stdout and stderr go to files that are read back
// (no pipes to drain, so large outputs cannot block).
inline ToolRun run_tool(const std::vector<std::string> &args, const std::string &scratch,
                        const std::function<bool()> &in_child = {}) {
    ToolRun r;
    std::string out_path = scratch + "/.stdout", err_path = scratch + "/.stderr";
    pid_t pid = start_tool(args, out_path, err_path, "", in_child);
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.exit_status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

// For in_child: a process running as root drops to the unprivileged user
// "nobody" (65534), so file permissions hold for it; any other user stays.
inline bool drop_root() {
    if (geteuid() != 0) return true;
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

// A scratch directory holding the tool's captured output and, below it,
// snapshot directories; removed with everything in it.
class Scratch : public test_support::ScratchDir {
public:
    // The subdirectory name, made if it is not there yet.
    std::string sub(const std::string &name) const {
        std::string p = file(name);
        mkdir(p.c_str(), 0700);
        return p;
    }
};

// Number of entries directly inside dir whose names do not begin with '.';
// -1 when dir cannot be opened.
inline int visible_entry_count(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Stores one record into dir's existing metatable. The status of the store
// call that failed, 0 on success.
inline uint32_t store_metatable_record(const std::string &dir, const void *key, uint32_t key_len,
                                       const void *value, uint32_t value_len) {
    std::string mt = "nonvolatile:" + dir + "/pss2_metatable";
    uint32_t st = 0;
    pss2_db_t *h = pss2_open(mt.c_str(), PSS2_OPEN_WRITE, 0, nullptr, nullptr, &st);
    if (st != 0) return st;
    pss2_datum_t k{const_cast<void *>(key), key_len};
    pss2_datum_t v{const_cast<void *>(value), value_len};
    st = pss2_store(h, &k, &v);
    uint32_t cst = pss2_close(h);
    return st != 0 ? st : cst;
}

// Stores the failure mark that a failed snapshot leaves, with its status
// and the database in progress, as the snapshot driver stores it.
inline uint32_t mark_snapshot_failed(const std::string &dir, uint32_t status, const char *uri,
                                     uint32_t raw_type = 3) {
    uint8_t value[rerido::kFailureMarkValueSize];
    rerido::encode_failure_mark(value, status, raw_type, uri);
    return store_metatable_record(dir, rerido::kFailureMarkKey, rerido::kFailureMarkKeyLen, value,
                                  sizeof value);
}

// Every tool test leaves the stand-in of the test process as it found it.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        pss_sim_reset();
        ASSERT_FALSE(scratch.path().empty());
        struct stat sb;
        ASSERT_EQ(stat(tool_path().c_str(), &sb), 0) << "tool not built: " << tool_path();
    }
    void TearDown() override { EXPECT_EQ(pss_sim_open_handles(), 0); }
    ToolRun tool(const std::vector<std::string> &args) { return run_tool(args, scratch.path()); }
    Scratch scratch;
};

}  // namespace tool_test
