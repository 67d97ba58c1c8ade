// rerido2vore demo: a whole upgrade on a generated population. The old
// software's side runs here; the new software's side runs in a fresh
// process of this program, which knows nothing but the snapshot directory;
// the two canonical dumps, restricted to the databases a restore carries,
// give the verdict.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "carried_set.h"
#include "command_line.h"
#include "commands.h"
#include "dump_compare.h"
#include "interrupt.h"
#include "population.h"
#include "population_report.h"
#include "pss_sim.h"
#include "run_progress.h"
#include "tool_common.h"
#include "upgrade_run.h"

namespace rerido::tool {

namespace {

const char kCmd[] = "demo";

// The format takes two strings in this order, the profile names and then the exit status text. Any
// other percent sign in the text must be doubled.
void help(FILE *out) {
    std::fprintf(
        out,
        "usage: rerido2vore demo [--dir DIR] [--profile PROFILE] [--seed N] [--keep] [--json]\n"
        "\n"
        "Runs a whole upgrade on the platform stand-in. As the old software it generates\n"
        "a population of every kind of database, opens the module log and the SDB trace\n"
        "on files in the directory, runs pss2_snapshot_all_kernel2file and dumps the\n"
        "store. As the new software a fresh process of this program runs\n"
        "pss2_snapshot_all_file2kernel on the directory and dumps what it rebuilt. The\n"
        "verdict is \"identical\" when every database the upgrade carries came back\n"
        "unchanged (GSDBs, type-6, _SKEYVIEW_ and global LPSS databases and the LPSS\n"
        "registry are not carried).\n"
        "\n"
        "  --dir DIR          snapshot directory, created when missing, must be empty;\n"
        "                     default: a fresh temporary directory, removed at the end\n"
        "  --profile PROFILE  %s (default: default)\n"
        "  --seed N           seed of the generated contents (default 1)\n"
        "  --keep             keep the temporary directory\n"
        "  --json             machine-readable output, failures included\n"
        "  -h, --help         this text\n"
        "\n"
        "Files in the directory besides the snapshot: snapshot.log, snapshot.trace,\n"
        "before.dump (old software), restore.log, restore.trace, after.dump (new).\n"
        "A first SIGINT or SIGTERM lets the running step finish, then removes the\n"
        "temporary directory; a second one stops at once and leaves it.\n"
        "\n%s",
        population::profile_names(),
        exit_status_help("a side failed or the verdict is not \"identical\"; 130 or 143\n"
                         "interrupted by SIGINT or SIGTERM")
            .c_str());
}

// What the restore process reported. The numbers count only when ran is true; otherwise error says
// why there are none, or is empty when the process was not started because the snapshot had
// failed.
struct ChildResult {
    // True once the whole result line was read, even when that line reports a failed restore.
    bool ran = false;
    uint32_t status = 0;
    long long count = 0;
    double seconds = 0.0;
    uint32_t dump_status = 0;
    // Stays -1 until the process has been waited for; used only to explain a missing result.
    int exit_status = -1;
    std::string error;
};

// Runs the restore side in a fresh process of this program and reads its
// one result line from a pipe.
ChildResult run_restore_process(const std::string &dir, const std::string &log,
                                const std::string &trace, const std::string &dump) {
    // The child's stdout becomes the pipe and carries the result line, while its stderr stays the
    // one of this process, so its progress and errors still reach the user.
    ChildResult res;
    int fds[2];
    if (pipe(fds) != 0) {
        res.error = std::string("pipe: ") + std::strerror(errno);
        return res;
    }
    // Text still buffered would be copied into the child by fork. Flushing first leaves one copy
    // and puts it ahead of anything the child writes.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid > 0) set_interrupt_child(pid);
    if (pid < 0) {
        res.error = std::string("fork: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return res;
    }
    if (pid == 0) {
        close(fds[0]);
        // From here the child's printed result goes into the pipe. A failure leaves through _exit,
        // which skips the exit handlers and stdio buffers inherited from the parent; 127 is the
        // shell's status for a command that could not be run.
        if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
        close(fds[1]);
        // execv needs the null pointer at the end. The c_str() pointers borrow from the
        // parameters, which stay alive until the new program replaces this copy.
        const char *args[] = {"rerido2vore", kRestoreChildCmd, "--dir",   dir.c_str(),
                              "--log",       log.c_str(),      "--trace", trace.c_str(),
                              "--dump",      dump.c_str(),     nullptr};
        // /proc/self/exe is the running program itself, so neither PATH nor the name demo was
        // started under matters. execv returns only on failure, and the message then goes to
        // stderr because stdout is the pipe.
        execv("/proc/self/exe", const_cast<char *const *>(args));
        std::fprintf(stderr, "rerido2vore demo: cannot run /proc/self/exe: %s\n",
                     std::strerror(errno));
        _exit(127);
    }
    // The parent must give up its own write end, or read would not see the end of the pipe after
    // the child exits and the loop below would hang.
    close(fds[1]);
    std::string out;
    char buf[512];
    // The line may arrive in pieces, so they are collected until the end of the pipe. A read
    // broken off by a signal is tried again; any other error ends the loop, and the text so far is
    // judged by the parse below.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(fds[0]);
    int ws = 0;
    // Waiting comes after the pipe is drained, so a child cannot be stuck writing to a full pipe
    // while the parent waits for it. A signal during the wait only repeats it.
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {}
    // Once reaped, the pid may be given to an unrelated process, so it must not stay registered.
    set_interrupt_child(0);
    // A normal exit gives its own code; a death by signal gives 128 plus the signal, so SIGKILL
    // (9) shows as 137.
    res.exit_status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + (WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
    unsigned st = 0, dst = 0;
    // All four fields must be read, as in "status=0x0 count=12 seconds=0.5 dump=0x0". A line cut
    // off after the seconds gives 3 and counts as no result, though count and seconds are then
    // already filled in. The format has to match what the child command prints.
    if (std::sscanf(out.c_str(), "status=0x%x count=%lld seconds=%lf dump=0x%x", &st, &res.count,
                    &res.seconds, &dst) == 4) {
        res.ran = true;
        res.status = st;
        res.dump_status = dst;
    } else {
        res.error = "the restore process ended without a result (exit status " +
                    std::to_string(res.exit_status) + ")";
    }
    return res;
}

// After a step: when a signal came during it, the temporary directory goes
// and the command ends; -1 to go on.
int stop_if_interrupted(TempDir &temp, const std::string &dir) {
    // Signals are acted on between steps, where no step is half done. The return is the usual 128
    // plus signal, 130 for SIGINT (2) and 143 for SIGTERM (15).
    int sig = interrupted();
    if (sig == 0) return -1;
    progress_clear();
    // Asked before remove(), since the message must tell whether the directory went or was one to
    // be left.
    const bool removed = temp.removable();
    temp.remove();
    error_line(kCmd, std::string("interrupted by ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                         (removed ? "; removed " + dir : "; " + dir + " left in place"));
    return 128 + sig;
}

}  // namespace

// The steps run in a fixed order: populate the store, snapshot and dump it, restore in a child,
// compare the dumps, report. From the snapshot on, a step that fails with a status does not return
// at once; later steps are skipped and the report still shows how far the run came.
int cmd_demo(int argc, char **argv) {
    std::string dir_opt, profile = "default";
    uint64_t seed = 1;
    bool keep = false;
    enum { kOptDir = 1000, kOptProfile, kOptSeed, kOptKeep };
    ParsedCommandLine p;
    int rc = parse_command_line(
        kCmd, argc, argv,
        {{"dir", true, kOptDir},
         {"profile", true, kOptProfile},
         {"seed", true, kOptSeed},
         {"keep", false, kOptKeep}},
        [&](int id, const char *arg) -> std::string {
            switch (id) {
                case kOptDir: dir_opt = arg; break;
                case kOptProfile: profile = arg; break;
                case kOptSeed:
                    if (!parse_number(arg, UINT64_MAX, &seed))
                        return std::string("bad seed '") + arg + "'";
                    break;
                case kOptKeep: keep = true; break;
            }
            return "";
        },
        help, &p);
    if (rc >= 0) return rc;
    const bool json = p.json;
    if (!p.operands.empty())
        return usage_error(kCmd, "unexpected argument '" + p.operands[0] + "'");

    population::Population pop;
    std::string err;
    // Checked before any directory is made, so a bad profile name is a usage error that leaves
    // nothing on disk.
    if (!population::make_profile(profile, seed, &pop, &err)) return usage_error(kCmd, err);

    // The snapshot directory: a temporary one is removed when demo ends
    // well or is interrupted, and kept when it is asked for or explains a
    // failure.
    std::string dir;
    TempDir temp;
    const bool is_temp = dir_opt.empty();
    if (is_temp) {
        if (!temp.make("rerido2vore-demo")) {
            error_line(kCmd,
                       std::string("cannot create a temporary directory: ") + std::strerror(errno));
            return kExitFailed;
        }
        dir = temp.path();
        // Marked before any step runs, so an interrupted run leaves the directory in place as
        // well.
        if (keep) temp.keep();
    } else {
        dir = dir_of_arg(dir_opt);
        if (dir.empty()) return usage_error(kCmd, "empty --dir");
        // mkdir makes only the last part of the path, so the parent must exist. Mode 0700 keeps
        // the dumps and snapshot files to the owner.
        if (!is_directory(dir) && mkdir(dir.c_str(), 0700) != 0) {
            error_line(kCmd, dir + ": cannot create directory: " + std::strerror(errno));
            return kExitFailed;
        }
        // Tested ahead of the emptiness check, so a directory that cannot be read gets its own
        // reason and not a wrong "not empty".
        if (const std::string why = directory_read_problem(dir); !why.empty()) {
            error_line(kCmd, dir + ": " + why);
            return kExitFailed;
        }
        if (!directory_is_empty(dir)) {
            error_line(
                kCmd,
                dir + ": directory is not empty (stale snapshot files would be restored too)");
            return kExitFailed;
        }
    }
    // From here a first signal is only noted, and stop_if_interrupted picks it up after the
    // running step.
    catch_interrupts(kCmd);
    set_interrupt_leftover(dir);
    const std::string before_dump = dir + "/before.dump", after_dump = dir + "/after.dump";

    // Old software.
    pss_sim_reset();
    progress("demo: generating the %s population", profile.c_str());
    double t0 = now_seconds();
    population::Summary sum;
    uint32_t st = population::populate(pop, &sum, &err);
    double gen_seconds = now_seconds() - t0;
    if (st != 0) {
        error_line(kCmd, "generating the population failed: " + err);
        return kExitFailed;
    }
    if ((rc = stop_if_interrupted(temp, dir)) >= 0) return rc;
    // Progress counts every generated database, carried or not; the rates further down use the
    // carried bytes alone.
    RunProgress snap_progress("snapshot", sum.all.databases, dir, true);
    SideOptions snap;
    snap.on_log_line = [&](const std::string &l) { snap_progress.line(l); };
    snap.dir = dir;
    snap.log_path = dir + "/snapshot.log";
    snap.trace_path = dir + "/snapshot.trace";
    snap.dump_path = before_dump;
    SideResult sr;
    // False means the side could not be set up. A snapshot that ran and failed returns true with
    // sr.status set, and goes on to the report.
    if (!run_snapshot_side(snap, &sr)) {
        error_line(kCmd, sr.setup_error);
        return kExitFailed;
    }
    if ((rc = stop_if_interrupted(temp, dir)) >= 0) return rc;

    // New software, in a fresh process.
    ChildResult rr;
    // Only the snapshot's own status decides this: with a failed before.dump the restore still
    // runs, but the comparison is skipped. When it is not run, rr keeps its defaults and is
    // reported as not run.
    if (sr.status == 0) {
        // The fresh process shows the restore's progress and its dump's.
        rr = run_restore_process(dir, dir + "/restore.log", dir + "/restore.trace", after_dump);
        if ((rc = stop_if_interrupted(temp, dir)) >= 0) return rc;
    }

    // Verdict over the carried databases.
    std::vector<DumpDifference> diffs;
    std::string compare_error;
    size_t compared = 0;
    // Comparing makes sense only with both sides done and both dumps written. Otherwise diffs
    // stays empty and compared 0, which is why an empty diffs alone does not mean identical.
    if (sr.status == 0 && sr.dump_status == 0 && rr.ran && rr.status == 0 && rr.dump_status == 0) {
        // The default rules below mean no filter and flat files allowed, in line with the snapshot
        // above, for which no filter was set.
        RunProgress compare_progress("compare", "read");
        // What the upgrade carries, decided from the source store's dump by
        // the one definition of the carried set.
        const CarriedComparison cmp =
            compare_carried(before_dump, after_dump, population::CarryRules(),
                            [&](uint64_t done, uint64_t total, uint64_t bytes) {
                                compare_progress.counts(done, total, bytes);
                            });
        compare_error = cmp.error;
        compared = cmp.compared;
        diffs = cmp.diffs;
    }
    progress_clear();
    bool identical = sr.status == 0 && sr.dump_status == 0 && rr.ran && rr.status == 0 &&
                     rr.dump_status == 0 && compare_error.empty() && diffs.empty();
    // The numerator of both sides' rates, so snapshot and restore can be held against each other.
    const uint64_t bytes = sum.carried.bytes;

    // The first failed step in the order of the run names the failure, since the later ones only
    // follow from it. It stays empty exactly when identical is true.
    std::string failure;
    if (sr.status != 0)
        failure = "pss2_snapshot_all_kernel2file failed: " + status_text(sr.status);
    else if (sr.dump_status != 0)
        failure = "writing " + before_dump + " failed: " + dump_failure_text(sr);
    else if (!rr.ran)
        failure = rr.error;
    else if (rr.status != 0)
        failure = "pss2_snapshot_all_file2kernel failed: " + status_text(rr.status);
    else if (rr.dump_status != 0)
        failure = "writing " + after_dump + " failed: " + status_text(rr.dump_status);
    else if (!compare_error.empty())
        failure = compare_error;
    else if (!diffs.empty())
        failure = std::to_string(diffs.size()) + " carried databases differ after the restore";
    // A failed run keeps its files: they are what explains it.
    if (!failure.empty()) temp.keep();
    // Comes after keep(), so a signal at this point removes the directory of a good run but not
    // that of a failed one, and before the output, so an interrupted run prints no verdict.
    if ((rc = stop_if_interrupted(temp, dir)) >= 0) return rc;
    // Also true for a directory given with --dir, which demo does not remove.
    const bool kept = !temp.removable();
    // The one verdict both outputs give.
    const std::string verdict =
        identical
            ? "identical"
            : (diffs.empty() ? "not compared" : std::to_string(diffs.size()) + " databases differ");

    if (json) {
        Json j;
        j.begin_object();
        j.str("profile", profile).num("seed", seed).str("dir", dir).boolean("kept", kept);
        json_population(j, "population", sum);
        j.real("generate_seconds", gen_seconds);
        j.begin_object("snapshot")
            .num("status", sr.status)
            .str("status_text", status_text(sr.status));
        // A negative count means that none was obtained: null here, "no count" in the text output.
        if (sr.count >= 0)
            j.num_signed("count", sr.count);
        else
            j.null("count");
        j.real("seconds", sr.seconds);
        // Left out for a failed side. 50,000,000 bytes in 2 seconds give 25 MB/s; a time of zero
        // gives 0 rather than a division by zero.
        if (sr.status == 0) j.real("mb_per_s", sr.seconds > 0 ? bytes / sr.seconds / 1e6 : 0);
        j.end_object();
        j.begin_object("restore").boolean("ran", rr.ran);
        // Without a result the object holds "ran": false alone, so defaults are not mistaken for a
        // status of 0.
        if (rr.ran) {
            j.num("status", rr.status)
                .str("status_text", status_text(rr.status))
                .num_signed("count", rr.count)
                .real("seconds", rr.seconds);
            if (rr.status == 0) j.real("mb_per_s", rr.seconds > 0 ? bytes / rr.seconds / 1e6 : 0);
        }
        j.end_object();
        j.num("compared", compared);
        j.begin_array("differences");
        for (const DumpDifference &d : diffs)
            j.begin_object().str("uri", d.uri).str("what", d.what).end_object();
        j.end_array();
        // Follows failure and not diffs, so it is false as well when a step failed and nothing was
        // compared.
        j.boolean("ok", failure.empty());
        // JSON gives one of three fixed words, "identical", "not compared" or "different"; the
        // counted form, such as "3 databases differ", is for the text output.
        j.str("verdict", diffs.empty() ? verdict : "different");
        j.end_object();
        print_result_object(j.text());
    } else {
        // uint64_t may be unsigned long, so the seed is cast to the type %llu expects.
        std::printf("rerido2vore demo: profile %s, seed %llu, directory %s\n\n", profile.c_str(),
                    static_cast<unsigned long long>(seed), dir.c_str());
        std::printf("population of the old software (generated in %s)\n",
                    format_seconds(gen_seconds).c_str());
        print_population_table(sum, stdout);
        // A failed side's rate would measure nothing that was done.
        auto rate = [&](uint32_t status, double seconds) {
            // The separator is part of the result, so a failed side's line ends cleanly after its
            // time.
            return status == 0 ? ", " + format_rate(bytes, seconds) : std::string();
        };
        std::printf(
            "\nsnapshot  pss2_snapshot_all_kernel2file: status %s, %s databases recorded, %s%s\n",
            status_text(sr.status).c_str(),
            sr.count >= 0 ? std::to_string(sr.count).c_str() : "no count",
            format_seconds(sr.seconds).c_str(), rate(sr.status, sr.seconds).c_str());
        if (rr.ran)
            std::printf(
                "restore   pss2_snapshot_all_file2kernel (fresh process): status %s, count %lld, "
                "%s%s\n",
                status_text(rr.status).c_str(), rr.count, format_seconds(rr.seconds).c_str(),
                rate(rr.status, rr.seconds).c_str());
        else
            std::printf("restore   not run\n");
        // Nothing compared leaves the line out, and the verdict below then says "not compared".
        if (compared > 0)
            std::printf(
                "compared  %zu carried databases and their bases (%s of keys and values) in "
                "before.dump and after.dump\n",
                compared, human_bytes(bytes).c_str());
        for (const DumpDifference &d : diffs)
            std::printf("  %s: %s\n", d.what.c_str(), d.uri.c_str());
        std::printf("\nverdict: %s\n", verdict.c_str());
    }

    if (failure.empty()) return kExitOk;
    // The path is added only when the user would not expect the directory to remain: not for one
    // given with --dir, nor when --keep asked for it.
    error_line(kCmd, failure + (is_temp && !keep ? "; kept " + dir + " for inspection" : ""));
    return kExitFailed;
}

}  // namespace rerido::tool
