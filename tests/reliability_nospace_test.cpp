// A full device and a file-size limit, met by a real snapshot: the snapshot
// answers the no-space status 0x80480014, leaves a directory marked as
// failed whose restore answers non-zero, and the tool says "no space left on
// device" and names the database it was writing.
//
// The file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored) needs no privileges,
// so it always runs; it is set in a forked child so it never reaches the
// test program. The full device is a small tmpfs mounted in a user and mount
// namespace of a forked child, where the machine allows one.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <rerido2vore/status.h>

#include "child_process.h"
#include "reliability_failed_dir.h"
#include "reliability_support.h"
#include "sim_fixture.h"
#include "tool_support.h"

namespace {

using namespace rel;

// One small database before and one after a database of about 80 KB, which
// neither the file-size limit nor the small device lets through.
constexpr char kPopulation[] =
    "seed 1\n"
    "db excl a/small owner=1 keys=3\n"
    "db excl b/big owner=2 keys=400 valsz=200\n"
    "db excl c/later owner=3 keys=3\n";
constexpr char kBigDb[] = "b/big";
constexpr rlim_t kFileSizeLimit = 16 * 1024;
constexpr char kDeviceSize[] = "size=64k";

// Runs body in a forked child and returns what it wrote to out (the child
// shares nothing else with the test). The child ends with _exit.
std::string in_child(const std::function<void(std::string *out)> &body) {
    rerido::test::ChildProcess child([&](int fd) {
        std::string out;
        body(&out);
        ssize_t ignored = write(fd, out.data(), out.size());
        (void)ignored;
        return 0;
    });
    std::string text = child.output();
    const int ws = child.wait();
    if (ws == -1) return "fork failed";
    if (!WIFEXITED(ws)) text += "\nchild ended by signal " + std::to_string(WTERMSIG(ws));
    return text;
}

// In a child: the file-size limit for everything it writes from now on,
// with the signal ignored so the write fails with EFBIG instead.
void limit_file_size() {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {kFileSizeLimit, kFileSizeLimit};
    setrlimit(RLIMIT_FSIZE, &lim);
}

// In a child: the population, then the library's snapshot into dir. The
// status as "snapshot=0x...".
std::string snapshot_population(const std::string &dir) {
    pop::Population p;
    std::string err;
    if (!pop::parse_population(kPopulation, &p, &err)) return "population: " + err;
    pss_sim_reset();
    if (pop::populate(p, nullptr, &err) != 0) return "populate: " + err;
    pss_sim_set_version(kVersionSource, kTargetVersion);
    return "snapshot=" + hex_status(snapshot(dir));
}

// What a failed snapshot left, as lines "key=value": the restore's status in
// a fresh store, and the failure mark inspect reads.
std::string what_was_left(const std::string &dir) {
    pss_sim_reset();
    std::string out = "restore=" + hex_status(restore(dir)) + "\n";
    rerido::tool::InspectFindings found = rerido::tool::inspect_snapshot_dir(dir);
    out += std::string("inspect_ok=") + (found.ok() ? "1" : "0") + "\n";
    if (found.failure)
        out += "mark=" + hex_status(found.failure->status) + " " + found.failure->uri + "\n";
    return out;
}

bool has_line(const std::string &text, const std::string &line) {
    return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

class NoSpace : public SimFixture {
protected:
    TracesOn traces_;
    tool_test::Scratch scratch_;
};

TEST_F(NoSpace, FileSizeLimitFailsTheSnapshotAsNoSpace) {
    const std::string dir = scratch_.sub("snap");
    std::string child = in_child([&](std::string *out) {
        limit_file_size();
        *out = snapshot_population(dir);
    });
    EXPECT_EQ(child, "snapshot=" + hex_status(PSS2_ERR_NO_SPACE)) << "under a file-size limit";

    // The directory it left, here without the limit.
    ASSERT_NE(dir_entries(dir), std::vector<std::string>{}) << "the snapshot wrote nothing";
    std::string left = what_was_left(dir);
    EXPECT_TRUE(has_line(left, "restore=" + hex_status(SDB_ERR_SNAPSHOT_FAILED))) << left;
    EXPECT_TRUE(has_line(left, "inspect_ok=0")) << left;
    EXPECT_TRUE(has_line(left, "mark=" + hex_status(PSS2_ERR_NO_SPACE) + " " + kBigDb)) << left;
    EXPECT_EQ(pss_sim_open_handles(), 0);
}

// The tool under the same limit: one line that says no space and names the
// database, and an inspection that says the same of what it left.
TEST_F(NoSpace, ToolSaysNoSpaceAndNamesTheDatabase) {
    const std::string dir = scratch_.sub("snap");
    const std::string pop_file = scratch_.file("big.pop");
    ASSERT_TRUE(write_file(pop_file, kPopulation));
    std::string child = in_child([&](std::string *out) {
        limit_file_size();
        tool_test::ToolRun t = tool_test::run_tool(
            {"snapshot", "--population", pop_file, "--dir", dir}, scratch_.sub("out"));
        *out = std::to_string(t.exit_status) + "\n" + t.err;
    });
    EXPECT_EQ(child.substr(0, 2), "1\n") << child;
    EXPECT_NE(child.find("no space left on device: 0x80480014"), std::string::npos) << child;
    EXPECT_NE(child.find(std::string(" while writing ") + kBigDb + ";"), std::string::npos)
        << child;

    tool_test::ToolRun in = tool_test::run_tool({"inspect", dir}, scratch_.sub("out"));
    EXPECT_EQ(in.exit_status, 1);
    EXPECT_NE(in.err.find("snapshot failed: no space left on device"), std::string::npos) << in.err;
    EXPECT_NE(in.err.find(std::string(" while writing ") + kBigDb), std::string::npos) << in.err;
}

// In a child: a user and mount namespace with a small tmpfs on dir. Empty
// when it is there, else why not.
std::string mount_small_device(const std::string &dir) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return std::string("no user and mount namespace here: ") + std::strerror(errno);
    auto put = [](const char *path, const std::string &text) {
        FILE *f = fopen(path, "w");
        bool ok = f != nullptr && fputs(text.c_str(), f) >= 0;
        if (f != nullptr) ok = fclose(f) == 0 && ok;
        return ok;
    };
    put("/proc/self/setgroups", "deny");
    if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return "cannot map the user into the namespace";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, kDeviceSize) != 0)
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return "";
}

TEST_F(NoSpace, FullDeviceFailsTheSnapshotAsNoSpace) {
    const std::string dir = scratch_.sub("device");
    std::string child = in_child([&](std::string *out) {
        std::string why = mount_small_device(dir);
        if (!why.empty()) {
            *out = "skip: " + why;
            return;
        }
        *out = snapshot_population(dir) + "\n";
        // The mount is seen only in this namespace: what the snapshot left
        // is looked at here too.
        *out += what_was_left(dir);
    });
    if (child.rfind("skip: ", 0) == 0) GTEST_SKIP() << child.substr(6);
    EXPECT_TRUE(has_line(child, "snapshot=" + hex_status(PSS2_ERR_NO_SPACE))) << child;
    EXPECT_FALSE(has_line(child, "restore=0x0")) << child;
    EXPECT_TRUE(has_line(child, "inspect_ok=0")) << child;
}

}  // namespace
