// The lock of a snapshot directory: a snapshot into a directory that another
// process is snapshotting into is refused at once and leaves it exactly as
// it was; a snapshot holds the lock from before its metatable is created to
// its very end, on success as on failure; a directory that does not exist
// fails as it always did.
//
// This program interposes two store calls (pss2_open and
// pss_disable_pss1optimizations, passed on to the stand-in) to look at the
// lock from inside a running snapshot.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "sim_fixture.h"
#include "snapshot_support.h"
#include "test_support.h"

namespace {

// True when another open file of dir holds an exclusive flock on it.
bool dir_is_locked(const std::string &dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return locked;
}

// What the interposed calls saw of the watched directory's lock.
std::string g_watched;
std::string g_watched_metatable;
int g_locked_at_create = -1;
int g_locked_at_leave = -1;

}  // namespace

extern "C" pss2_db_t *pss2_open(const char *uri, uint32_t mode, uint32_t uuid, const char *baseuri,
                                const pss2_params_t *params, uint32_t *st) {
    using Fn = pss2_db_t *(*)(const char *, uint32_t, uint32_t, const char *, const pss2_params_t *,
                              uint32_t *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pss2_open"));
    if (!g_watched.empty() && uri != nullptr && mode == PSS2_OPEN_CREATE &&
        g_watched_metatable == uri)
        g_locked_at_create = dir_is_locked(g_watched);
    return real(uri, mode, uuid, baseuri, params, st);
}

extern "C" uint32_t pss_disable_pss1optimizations(void) {
    using Fn = uint32_t (*)(void);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pss_disable_pss1optimizations"));
    if (!g_watched.empty()) g_locked_at_leave = dir_is_locked(g_watched);
    return real();
}

namespace {

constexpr uint32_t kUntouched = 0xdeadbeefu;

// What "exactly as it was" compares: every entry's name, inode, size,
// modification time and bytes.
std::map<std::string, std::string> dir_state(const test_support::ScratchDir &dir) {
    std::map<std::string, std::string> out;
    for (const std::string &name : dir.files()) {
        struct stat sb;
        EXPECT_EQ(stat(dir.file(name).c_str(), &sb), 0) << name;
        out[name] = std::to_string(sb.st_ino) + " " + std::to_string(sb.st_size) + " " +
                    std::to_string(sb.st_mtim.tv_sec) + "." + std::to_string(sb.st_mtim.tv_nsec) +
                    " " + test_support::read_file(dir.file(name));
    }
    return out;
}

// A child process holding the directory's lock until it is let go.
class LockHolder {
public:
    explicit LockHolder(const std::string &dir) {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(go[1]);
            const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
            const char ok = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(2);
            char c;
            while (read(go[0], &c, 1) < 0 && errno == EINTR) {}
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        go_ = go[1];
        char ok = 'n';
        if (read(ready[0], &ok, 1) == 1) held_ = (ok == 'y');
        close(ready[0]);
    }
    ~LockHolder() { let_go(); }
    bool held() const { return held_; }
    void let_go() {
        if (pid_ <= 0) return;
        close(go_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool held_ = false;
};

class SnapshotLockTest : public SnapshotFixture {
protected:
    uint32_t snapshot(const std::string &dirarg) {
        const uint32_t verinfo[1] = {0};
        count = kUntouched;
        pss_sim_log_clear();
        const uint32_t st =
            pss2_snapshot_all_kernel2file(dirarg.c_str(), &count, nullptr, 0, verinfo);
        EXPECT_EQ(rerido::trace::g_module_log, nullptr) << "module log left open";
        lines = log_texts();
        clear_log();
        return st;
    }
    void TearDown() override {
        g_watched.clear();
        SnapshotFixture::TearDown();
    }
    uint32_t count = 0;
    std::vector<std::string> lines;
};

TEST_F(SnapshotLockTest, DirectoryLockedByAnotherProcessIsRefusedUntouched) {
    ASSERT_EQ(pss_sim_create("a/x", PSS2_TYPE_EXCL, 1, nullptr, nullptr), 0u);
    snaptest::put("a/x", "k", "v");
    ASSERT_EQ(snapshot(dir()), 0u);  // an earlier snapshot's files are there
    snaptest::put("a/x", "k", "changed");
    const auto before = dir_state(dir_);

    LockHolder other(dir());
    ASSERT_TRUE(other.held());
    for (const std::string &arg : {dir(), "nonvolatile:" + dir()}) {
        SCOPED_TRACE(arg);
        EXPECT_EQ(snapshot(arg), SDB_ERR_DIR_BUSY);
        EXPECT_EQ(count, kUntouched);
        EXPECT_EQ(pss_sim_log_count(), 0u) << test_support::join(test_support::calls());
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "pss2_snapshot_all_kernel2file: snapshot directory " + dir() +
                                 " is in use by another snapshot. ec 0x811a0021",
                             "pss2_snapshot_all_kernel2file: ec 0x811a0021 count 0"}));
        EXPECT_EQ(dir_state(dir_), before);
    }

    other.let_go();
    EXPECT_EQ(snapshot(dir()), 0u);
    EXPECT_EQ(snaptest::read_db(dir_.nv("x")).at("k"), "changed");
}

TEST_F(SnapshotLockTest, LockIsHeldFromTheMetatableToTheEndOnEveryPath) {
    struct Case {
        const char *name;
        const char *fault;
        uint32_t nth;
        uint32_t status;
    };
    // The metatable's close is the third close (after the writer's two).
    const Case cases[] = {{"success", nullptr, 0, 0},
                          {"a writer fails", "pss2_snapshot", 1, PSS2_ERR_IO},
                          {"the metatable's close fails", "pss2_close", 3, PSS2_ERR_IO}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pss_sim_reset();
        dir_.remove_files();
        ASSERT_EQ(pss_sim_create("a/x", PSS2_TYPE_EXCL, 1, nullptr, nullptr), 0u);
        if (c.fault != nullptr) pss_sim_fail(c.fault, c.nth, c.status);
        g_watched = dir();
        g_watched_metatable = snaptest::metatable_uri(dir());
        g_locked_at_create = g_locked_at_leave = -1;
        EXPECT_EQ(snapshot(dir()), c.status);
        g_watched.clear();
        EXPECT_EQ(g_locked_at_create, 1);
        EXPECT_EQ(g_locked_at_leave, 1);
        EXPECT_FALSE(dir_is_locked(dir())) << "lock kept after the snapshot";
    }
}

TEST_F(SnapshotLockTest, MissingDirectoryFailsAtTheMetatableAsBefore) {
    const std::string missing = dir() + "/none";
    EXPECT_EQ(snapshot(missing), PSS2_ERR_NOT_FOUND);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"create_nonvol_metatable: create uri " +
                                            snaptest::metatable_uri(missing) + " ec 0x80480002",
                                        "pss2_snapshot_all_kernel2file: ec 0x80480002 count 0"}));
    EXPECT_TRUE(dir_.files().empty());
}

}  // namespace
