// Crash test: a child process snapshotting a large population is killed
// with SIGKILL at random moments. Whatever moment the kill hits:
//  - every file of its directory is either complete (byte for byte the file
//    of a finished snapshot) or refused as damaged when opened, and the
//    metatable, created first and closed last, is refused as long as the
//    snapshot had not finished;
//  - a restore of that directory fails loudly and rebuilds nothing (unless
//    the kill came after the metatable was closed: then every file is
//    complete and the restore rebuilds every database identically);
//  - an earlier finished snapshot in another directory is untouched and
//    restores identically.
//
// Bounded for CI; knobs for long runs (environment):
//   RERIDO_CRASH_KILLS    kills (default 24)
//   RERIDO_CRASH_SEED     seed of the kill moments (default from the clock;
//                         printed, so a failing run can be repeated)
//   RERIDO_CRASH_PROFILE  population profile (default "small": 58 files,
//                         5 MB, so CI stays at seconds; "default" is about
//                         50 MB, "large" a few hundred MB)
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include "child_process.h"
#include "reliability_support.h"
#include "sim_fixture.h"

namespace {

using namespace rel;

long env_long(const char *name, long fallback) {
    const char *v = getenv(name);
    return v != nullptr && v[0] != '\0' ? std::strtol(v, nullptr, 0) : fallback;
}

// What a restoring child reports back through its output.
struct RestoreReport {
    uint32_t status = 0;
    uint32_t databases = 0;  // in the volatile store after the restore
    uint32_t open_handles = 0;
    uint32_t equal = 0;  // carried databases equal to the original
};

// Writes all of buf or nothing useful; the reader sees a short report.
void write_all(int fd, const void *buf, size_t n) {
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

class CrashTest : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        profile_ =
            getenv("RERIDO_CRASH_PROFILE") != nullptr ? getenv("RERIDO_CRASH_PROFILE") : "small";
        world_ = make_world(profile_.c_str(), 5);
        populate(world_);
        pss_sim_log_enable(0);  // a long run; the call log is not read here
        original_ = carried_dump(world_, dump_store());
    }

    // Restores dir in a child process (the parent's store keeps the
    // population for the next kill) and reports the outcome.
    RestoreReport restore_in_child(const std::string &dir) {
        rerido::test::ChildProcess child([&](int out) {
            pss_sim_reset();
            pss_sim_log_enable(0);
            RestoreReport r;
            r.status = restore(dir);
            std::string dump = dump_store();
            r.databases = static_cast<uint32_t>(dump_database_count(dump));
            r.open_handles = static_cast<uint32_t>(pss_sim_open_handles());
            r.equal = carried_dump(world_, dump) == original_;
            write_all(out, &r, sizeof r);
            return 0;
        });
        RestoreReport rep;
        const std::string report = child.output();
        if (report.size() == sizeof rep)
            std::memcpy(&rep, report.data(), sizeof rep);
        else
            ADD_FAILURE() << "the restoring child died";
        child.wait();
        return rep;
    }

    std::string profile_;
    World world_;
    std::string original_;
};

TEST_F(CrashTest, KilledSnapshotsAreRefusedAndNeverRestoredAsSuccess) {
    const long kills = env_long("RERIDO_CRASH_KILLS", 24);
    const unsigned long seed = static_cast<unsigned long>(
        env_long("RERIDO_CRASH_SEED", static_cast<long>(time(nullptr) % 1000000)));
    note(
        "reliability: crash test seed %lu (RERIDO_CRASH_SEED=%lu repeats it), %ld kills, "
        "profile %s",
        seed, seed, kills, profile_.c_str());
    RecordProperty("crash_seed", std::to_string(seed));

    ScratchDir root;
    // An earlier, finished snapshot in another directory.
    const std::string finished = root.file("finished");
    ASSERT_EQ(mkdir(finished.c_str(), 0700), 0);
    uint32_t finished_count = 0;
    ASSERT_EQ(snapshot(finished, &finished_count), 0u);
    const std::map<std::string, std::string> finished_files = dir_contents(finished);
    ASSERT_GT(finished_files.size(), 10u);

    // How long a whole snapshot takes in a child, from its start signal to
    // its exit: the kills fall anywhere in it (and a little after).
    double full_seconds = 0;
    {
        const std::string d = root.file("timing");
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        rerido::test::ChildProcess child([&](int) { return snapshot(d) == 0 ? 0 : 1; });
        ASSERT_TRUE(child.started());
        auto t0 = std::chrono::steady_clock::now();
        const int ws = child.wait();
        full_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
        clear_dir(d);
        rmdir(d.c_str());
    }
    note("reliability: a whole snapshot of the profile takes %.3f s in a child", full_seconds);

    std::mt19937_64 rng(seed);
    const long window_us = static_cast<long>(full_seconds * 1.1e6) + 1;
    int killed = 0, finished_first = 0, before_metatable = 0, damaged_refused = 0,
        complete_kept = 0, survived = 0, killed_after_metatable = 0, temporaries_left = 0;
    for (long i = 0; i < kills; ++i) {
        const long delay_us = static_cast<long>(rng() % static_cast<unsigned long>(window_us));
        const std::string d = root.file("kill" + std::to_string(i));
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        SCOPED_TRACE("kill " + std::to_string(i) + " after " + std::to_string(delay_us) + " us");

        rerido::test::ChildProcess child([&](int) { return snapshot(d) == 0 ? 0 : 1; });
        ASSERT_TRUE(child.started());
        struct timespec ts = {delay_us / 1000000, (delay_us % 1000000) * 1000};
        nanosleep(&ts, nullptr);
        const int ws = child.kill_and_wait(SIGKILL);
        ASSERT_NE(ws, -1);
        const bool done = WIFEXITED(ws);
        if (done) {
            ASSERT_EQ(WEXITSTATUS(ws), 0) << "the snapshot failed on its own";
            ++finished_first;
        } else {
            ASSERT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL);
            ++killed;
        }

        bool ok = true;
        auto check = [&](bool cond, const std::string &msg) {
            if (!cond) {
                ok = false;
                ADD_FAILURE() << msg;
            }
        };
        // Every file: complete, or refused as damaged.
        std::map<std::string, std::string> files = dir_contents(d);
        // A kill between creating a file under its temporary name and
        // renaming it into place leaves that temporary file: its name begins
        // with '.', so no restore reads it. One writer runs at a time.
        int temporary = 0;
        for (auto it = files.begin(); it != files.end();) {
            if (it->first[0] == '.') {
                ++temporary;
                it = files.erase(it);
            } else {
                ++it;
            }
        }
        check(temporary <= 1, std::to_string(temporary) + " temporary files at one moment");
        int damaged = 0;
        for (const auto &[name, bytes] : files) {
            uint32_t v = pss_sim_verify_file((d + "/" + name).c_str(), nullptr);
            auto ref = finished_files.find(name);
            if (v == 0) {
                check(ref != finished_files.end() && ref->second == bytes,
                      name + " opens as intact but is not the finished snapshot's file");
                ++complete_kept;
            } else {
                check(v == PSS2_ERR_DAMAGED,
                      name + " refused with " + syserr2str(v) + ", not as damaged");
                ++damaged;
            }
        }
        damaged_refused += damaged;
        temporaries_left += temporary;
        // The metatable is closed last: once it is complete the snapshot
        // is (a kill may still land in the final settings of the driver).
        const bool has_metatable = files.count("pss2_metatable") != 0;
        const bool metatable_complete =
            has_metatable && pss_sim_verify_file((d + "/pss2_metatable").c_str(), nullptr) == 0;
        if (done) check(metatable_complete, "a finished snapshot without a complete metatable");
        if (metatable_complete) {
            if (!done) ++killed_after_metatable;
            check(damaged == 0, "a snapshot with a complete metatable holds a damaged file");
            check(files.size() == finished_files.size(),
                  "a snapshot with a complete metatable lacks files");
        } else if (has_metatable) {
            uint32_t st = 0;
            const std::string uri = "nonvolatile:" + d + "/pss2_metatable";
            pss2_db_t *h = pss2_open(uri.c_str(), PSS2_OPEN_READ, 0, nullptr, nullptr, &st);
            check(st == PSS2_ERR_DAMAGED,
                  "opening the metatable answers " + std::string(syserr2str(st)));
            if (st == 0) pss2_close(h);
            // At most the metatable and the one file being written.
            check(damaged <= 2, std::to_string(damaged) + " damaged files at one moment");
        } else {
            ++before_metatable;
            check(files.empty(), "files written before the metatable" +
                                     (files.empty() ? std::string() : ": " + files.begin()->first));
        }

        // The restore of that directory.
        RestoreReport rep = restore_in_child(d);
        check(rep.open_handles == 0, "the restore left handles open");
        if (metatable_complete) {
            check(rep.status == 0 && rep.equal == 1,
                  "a snapshot with a complete metatable does not restore identically");
        } else if (has_metatable) {
            check(
                rep.status == PSS2_ERR_DAMAGED,
                std::string("the restore of a killed snapshot answers ") + syserr2str(rep.status));
            check(rep.databases == 0, "the restore of a killed snapshot rebuilt " +
                                          std::to_string(rep.databases) + " database(s)");
        } else {
            check(rep.databases == 0, "the restore of an empty directory rebuilt databases");
        }
        if (ok) ++survived;
        clear_dir(d);
        rmdir(d.c_str());
        ASSERT_EQ(pss_sim_open_handles(), 0);
    }

    // The earlier snapshot is untouched and restores identically.
    EXPECT_EQ(dir_contents(finished), finished_files) << "the finished snapshot changed";
    RestoreReport rep = restore_in_child(finished);
    EXPECT_EQ(rep.status, 0u);
    EXPECT_EQ(rep.equal, 1u) << "the finished snapshot no longer restores identically";

    report_figure("crash_kills", kills, "children killed with SIGKILL at random moments");
    report_figure("crash_killed_mid_snapshot", killed, "kills that hit a running snapshot");
    report_figure("crash_finished_before_kill", finished_first, "snapshots that finished first");
    report_figure("crash_killed_after_metatable", killed_after_metatable,
                  "kills after the metatable was closed (in the driver's last settings): "
                  "complete, restored identically");
    report_figure("crash_killed_before_metatable", before_metatable,
                  "kills before the metatable existed (empty directory)");
    report_figure("crash_temporary_files_left", temporaries_left,
                  "temporary files of a writer killed before its rename, never read by a restore");
    report_figure("crash_damaged_files_refused", damaged_refused,
                  "unfinished files, each refused as damaged");
    report_figure("crash_complete_files", complete_kept,
                  "files found complete, each equal to the finished snapshot's");
    report_figure(
        "crash_kills_survived", survived,
        "kills after which every check held (refused, restore failed loudly, nothing rebuilt)");
    EXPECT_EQ(survived, kills);
}

}  // namespace
