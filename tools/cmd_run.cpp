// rerido2vore snapshot / restore: one side of an upgrade by hand; and the
// hidden restore side of demo. Each command reads its options, checks what
// can be checked before the driver runs, runs the side (upgrade_run) and
// prints its outcome.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include <rerido2vore/status.h>

#include "command_line.h"
#include "commands.h"
#include "population.h"
#include "population_report.h"
#include "pss_sim.h"
#include "run_progress.h"
#include "snapshot_files.h"
#include "snapshot_inspect.h"
#include "tool_common.h"
#include "interrupt.h"
#include "upgrade_run.h"

namespace rerido::tool {

namespace {

// The two conversions in the text take the profile names and the exit status text, in that order.
// The string from exit_status_help is a temporary; it lives until the fprintf call is over, which
// is long enough for its c_str.
void snapshot_help(FILE *out) {
    std::fprintf(
        out,
        "usage: rerido2vore snapshot --dir DIR (--population FILE | --generate PROFILE [--seed "
        "N])\n"
        "                            [--filter-mode 0|1|2] [--pattern TEXT] [--target-version "
        "TEXT]\n"
        "                            [--log FILE] [--trace FILE] [--dump FILE] [--force] [--json]\n"
        "\n"
        "As the old software: fills the volatile store with a population and runs\n"
        "pss2_snapshot_all_kernel2file into the snapshot directory DIR, which must exist\n"
        "and be empty (stale files of an earlier snapshot would be restored too).\n"
        "\n"
        "  --dir DIR              snapshot directory (a path, or nonvolatile:PATH)\n"
        "  --population FILE      population file (format: tools/population.h, example:\n"
        "                         tools/example.pop)\n"
        "  --generate PROFILE     generated population: %s\n"
        "  --seed N               seed of the generated contents (default 1)\n"
        "  --filter-mode N        0 all, 1 those not beginning with the pattern, 2 only those\n"
        "                         beginning with it (default 0)\n"
        "  --pattern TEXT         URI prefix of the filter\n"
        "  --target-version TEXT  version of the software upgraded to, e.g. 8.1(0); without\n"
        "                         it no target version is known (flat files allowed)\n"
        "  --log FILE             module log of the snapshot (appended)\n"
        "  --trace FILE           SDB trace of the snapshot (appended)\n"
        "  --dump FILE            canonical dump of the volatile store after the snapshot\n"
        "  --force                allow a directory that is not empty\n"
        "  --json                 machine-readable output, failures included\n"
        "  -h, --help             this text\n"
        "\n%s",
        population::profile_names(),
        exit_status_help(
            "the population, the directory, the snapshot or the dump failed (a failed\n"
            "snapshot leaves its directory marked as failed)")
            .c_str());
}

// Serves cmd_restore and cmd_restore_child, since both read their options through parse_restore.
void restore_help(FILE *out) {
    std::fprintf(
        out,
        "usage: rerido2vore restore --dir DIR [--dump FILE] [--log FILE] [--trace FILE] [--json]\n"
        "\n"
        "As the new software: runs pss2_snapshot_all_file2kernel on the snapshot directory\n"
        "DIR in an empty volatile store and writes the canonical dump of what it rebuilt.\n"
        "\n"
        "  --dir DIR      snapshot directory (a path, or nonvolatile:PATH)\n"
        "  --dump FILE    canonical dump of the volatile store after the restore\n"
        "  --log FILE     module log of the restore (appended)\n"
        "  --trace FILE   SDB trace of the restore (appended)\n"
        "  --json         machine-readable output, failures included\n"
        "  -h, --help     this text\n"
        "\n%s",
        exit_status_help("no snapshot directory, no intact metatable, the restore or the dump\n"
                         "failed")
            .c_str());
}

// One numbering for both commands: kOptDir is 1000 and the rest count up to kOptForce at 1010. The
// values must stay distinct, because cmd_snapshot offers each id to side_option first and then to
// its own switch.
enum OptId {
    kOptDir = 1000,
    kOptPopulation,
    kOptGenerate,
    kOptSeed,
    kOptFilterMode,
    kOptPattern,
    kOptTargetVersion,
    kOptLog,
    kOptTrace,
    kOptDump,
    kOptForce,
};

// The options both sides take: the snapshot directory and the outlets.
const std::vector<OptionSpec> kSideOpts = {{"dir", true, kOptDir},
                                           {"log", true, kOptLog},
                                           {"trace", true, kOptTrace},
                                           {"dump", true, kOptDump}};

// true when id was one of the options both sides take.
bool side_option(int id, const char *arg, SideOptions *side) {
    // Each case overwrites the field, so an option given twice keeps its last value. The false of
    // the default case is what lets cmd_snapshot go on to its own options.
    switch (id) {
        case kOptDir: side->dir = arg; return true;
        case kOptLog: side->log_path = arg; return true;
        case kOptTrace: side->trace_path = arg; return true;
        case kOptDump: side->dump_path = arg; return true;
        default: return false;
    }
}

// What is wrong with the command line once its options are read: an
// argument left over, or no --dir. Empty when nothing is.
std::string side_args_problem(const ParsedCommandLine &p, const SideOptions &side) {
    // The leftover argument is named first. For "restore /tmp/snap" the message is about the
    // unexpected '/tmp/snap', which points closer to the mistake than a missing --dir would.
    if (!p.operands.empty()) return "unexpected argument '" + p.operands[0] + "'";
    // The test is for an empty string, so --dir with an empty argument counts as not given.
    if (side.dir.empty()) return "--dir is required";
    return "";
}

// The output files, tried before the driver runs: a dump that cannot be
// written would otherwise fail only after a whole restore.
bool check_outputs(const char *cmd, const SideOptions &side) {
    // Without --dump there is no file to try.
    if (side.dump_path.empty()) return true;
    std::string why = writable_file_problem(side.dump_path);
    if (why.empty()) return true;
    error_line(cmd, "cannot write the dump " + side.dump_path + ": " + why);
    return false;
}

// Takes the directory as dir_of_arg returns it, while check_restore_dir takes the argument as
// typed. Prints the reason itself, so the caller has only to return its exit status.
bool check_snapshot_dir_arg(const char *cmd, const std::string &dir) {
    std::string why = directory_problem(dir);
    if (why.empty()) return true;
    error_line(cmd, dir + ": " + why);
    return false;
}

// The one check a restore needs before it runs: a snapshot directory with
// an intact metatable.
bool check_restore_dir(const char *cmd, const std::string &dirarg) {
    const std::string why = restore_dir_problem(dirarg);
    if (why.empty()) return true;
    error_line(cmd, why);
    return false;
}

// A failed run's cause in the JSON output: whether the device was full and
// the database the module log names.
void json_failure(Json &j, const SideResult &r) {
    // A successful run adds neither member, so their presence already tells that the run failed.
    if (r.status == 0) return;
    j.boolean("no_space", r.status == PSS2_ERR_NO_SPACE);
    // Null says that no database was named, which an empty string would leave open.
    if (r.failed_database.empty())
        j.null("failed_database");
    else
        j.str("failed_database", r.failed_database);
}

// The dump's outcome after a run, and the run's own failure, as error lines.
int side_outcome(const char *cmd, const SideResult &r, const std::string &dump_path,
                 const std::string &failed) {
    // The run's failure comes before the dump's, and only one of them is reported: when both went
    // wrong, the dump is not mentioned. The text in failed is used in this branch alone, so
    // callers pass an empty string for a run that succeeded.
    if (r.status != 0) {
        error_line(cmd, failed);
        return kExitFailed;
    }
    if (r.dump_status != 0) {
        error_line(cmd, "writing the dump " + dump_path + " failed: " + dump_failure_text(r));
        return kExitFailed;
    }
    return kExitOk;
}

// A failed restore into the tool's empty store: the status, and for "not
// found" the view whose base the directory does not hold, when one is.
std::string restore_failure_text(const SideResult &r, const std::string &dir) {
    // Called only when the status is not 0. The cause is joined directly to the failure text, with
    // no separator added here. The last part warns that a dump taken now shows an incomplete
    // store.
    return "pss2_snapshot_all_file2kernel failed: " +
           failure_text(r.status, r.failed_database, "restoring") +
           restore_failure_cause(r.status, dir) +
           "; the store holds only what was rebuilt before the failure";
}

// What parse_restore fills in for the visible restore command and for the child side of demo.
struct RestoreArgs {
    SideOptions side;
    bool json = false;
};

// Follows the convention of parse_command_line: 0 or more is an exit status the caller returns at
// once, negative means that the arguments are complete and it may go on. The command name is a
// parameter so that each caller's messages carry its own.
int parse_restore(const char *cmd, int argc, char **argv, RestoreArgs *a) {
    ParsedCommandLine p;
    int rc = parse_command_line(
        cmd, argc, argv, kSideOpts,
        [&](int id, const char *arg) {
            // The result can be dropped because the parser was given kSideOpts only, and
            // side_option handles all four of its ids. The empty string returned next tells the
            // parser that there is no complaint.
            side_option(id, arg, &a->side);
            return std::string();
        },
        restore_help, &p);
    if (rc >= 0) return rc;
    a->json = p.json;
    // Has to wait until parsing is over, since only then is it known that --dir did not appear or
    // that an argument was left over.
    std::string problem = side_args_problem(p, a->side);
    if (!problem.empty()) return usage_error(cmd, problem);
    return -1;
}

}  // namespace

// Goes from cheap to costly: options, then the population description, then the directory and the
// dump file, and only then the store is reset, filled and snapshotted. An error in an early step
// therefore ends the command before the driver has run.
int cmd_snapshot(int argc, char **argv) {
    const char *cmd = "snapshot";
    SideOptions side;
    std::string pop_file, profile;
    // The default is also stated in snapshot_help; the two must be changed together.
    uint64_t seed = 1;
    bool force = false;
    // A copy, because kSideOpts is shared with parse_restore, which must not accept the snapshot's
    // own options.
    std::vector<OptionSpec> opts = kSideOpts;
    opts.insert(opts.end(), {{"population", true, kOptPopulation},
                             {"generate", true, kOptGenerate},
                             {"seed", true, kOptSeed},
                             {"filter-mode", true, kOptFilterMode},
                             {"pattern", true, kOptPattern},
                             {"target-version", true, kOptTargetVersion},
                             {"force", false, kOptForce}});
    ParsedCommandLine p;
    int rc = parse_command_line(
        cmd, argc, argv, opts,
        [&](int id, const char *arg) -> std::string {
            if (side_option(id, arg, &side)) return "";
            switch (id) {
                case kOptPopulation: pop_file = arg; break;
                case kOptGenerate: profile = arg; break;
                case kOptSeed:
                    // The whole 64-bit range is accepted. A string returned from this callback is
                    // the complaint about the option, and an empty one accepts it.
                    if (!parse_number(arg, UINT64_MAX, &seed))
                        return std::string("bad seed '") + arg + "'";
                    break;
                case kOptFilterMode: return parse_filter_mode(arg, &side.filter_mode);
                case kOptPattern:
                    // The flag keeps an empty pattern that was given apart from no pattern at all;
                    // the string alone could not tell them apart.
                    side.has_pattern = true;
                    side.pattern = arg;
                    break;
                case kOptTargetVersion:
                    // As with the pattern, a flag records that the option was given, because
                    // running without a target version is a case of its own.
                    side.has_target_version = true;
                    side.target_version = arg;
                    break;
                case kOptForce: force = true; break;
            }
            return "";
        },
        snapshot_help, &p);
    if (rc >= 0) return rc;
    std::string problem = side_args_problem(p, side);
    if (!problem.empty()) return usage_error(cmd, problem);
    // Equal means wrong in both directions: with neither option both sides are true, with both
    // options both are false. Exactly one option makes them differ.
    if (pop_file.empty() == profile.empty())
        return usage_error(cmd, "give one of --population FILE and --generate PROFILE");

    population::Population pop;
    std::string err;
    // The check above guarantees exactly one source, so an empty pop_file means that profile is
    // set.
    bool ok = pop_file.empty() ? population::make_profile(profile, seed, &pop, &err)
                               : population::load_population_file(pop_file, &pop, &err);
    if (!ok) {
        error_line(cmd, err);
        // A profile that cannot be made is a mistake on the command line, while a population file
        // that cannot be loaded is a failure of the work, so the two get different exit statuses.
        return pop_file.empty() ? kExitUsage : kExitFailed;
    }
    // The checks, the progress and the messages below use this converted form; side.dir keeps the
    // argument as typed and goes to run_snapshot_side that way.
    std::string dir = dir_of_arg(side.dir);
    if (!check_snapshot_dir_arg(cmd, dir)) return kExitFailed;
    // A directory that cannot be listed is not called full: it is said why.
    if (const std::string why = directory_read_problem(dir); !force && !why.empty()) {
        error_line(cmd, dir + ": " + why);
        return kExitFailed;
    }
    // Reached with a readable directory, or with --force, which skips this test as well as the one
    // before it.
    if (!force && !directory_is_empty(dir)) {
        error_line(cmd, dir +
                            ": directory is not empty (stale snapshot files would be restored too; "
                            "--force to use it anyway)");
        return kExitFailed;
    }
    // The last check before the store is touched.
    if (!check_outputs(cmd, side)) return kExitFailed;

    // Must come before populate: a database left in the store would be taken into the snapshot
    // along with the population.
    pss_sim_reset();
    progress("snapshot: generating the population");
    population::Summary sum;
    uint32_t st = population::populate(pop, &sum, &err);
    if (st != 0) {
        error_line(cmd, "generating the population failed: " + err);
        return kExitFailed;
    }
    // The number of databases just created is the total the progress is measured against.
    RunProgress prog("snapshot", sum.all.databases, dir, true);
    // The callback holds prog by reference, so prog must live for as long as the run can deliver
    // log lines.
    side.on_log_line = [&](const std::string &l) { prog.line(l); };
    SideResult r;
    // False means that the run could not be set up, with the reason in setup_error. A failure of
    // the snapshot itself comes back as true with a status in r, and is reported further down
    // together with the results.
    if (!run_snapshot_side(side, &r)) {
        error_line(cmd, r.setup_error);
        return kExitFailed;
    }
    // Takes the progress display away before results are printed, so that the two do not mix.
    progress_clear();

    if (p.json) {
        Json j;
        j.begin_object();
        json_population(j, "population", sum);
        j.begin_object("snapshot")
            .str("dir", dir)
            .num("status", r.status)
            .str("status_text", status_text(r.status));
        json_failure(j, r);
        // A negative count means that none is known and is written as null. Zero is a real count
        // and stays a number; the text output makes the same distinction with "no count".
        if (r.count >= 0)
            j.num_signed("count", r.count);
        else
            j.null("count");
        j.real("seconds", r.seconds);
        // Bytes per second divided by a million: 50000000 bytes in 2 seconds give 25. A run too
        // short to measure gives 0 in place of a division by zero.
        if (r.status == 0) j.real("mb_per_s", r.seconds > 0 ? sum.all.bytes / r.seconds / 1e6 : 0);
        j.end_object();
        // Both members appear only when a dump was asked for, and dump_status is written for a
        // failed dump too.
        if (!side.dump_path.empty())
            j.str("dump", side.dump_path).num("dump_status", r.dump_status);
        // The same two conditions decide the exit status in side_outcome, so "ok" and the exit
        // status agree.
        j.boolean("ok", r.status == 0 && r.dump_status == 0);
        j.end_object();
        write_stdout(j.text());
    } else {
        std::printf("population\n");
        print_population_table(sum, stdout);
        // A failed run's rate would measure nothing that was done.
        std::string rate = r.status == 0 ? " (" + format_rate(sum.all.bytes, r.seconds) + ")" : "";
        std::printf("\nsnapshot into %s: status %s, %s databases recorded, %s%s\n", dir.c_str(),
                    status_text(r.status).c_str(),
                    r.count >= 0 ? std::to_string(r.count).c_str() : "no count",
                    format_seconds(r.seconds).c_str(), rate.c_str());
        // A failed dump gets no line here; side_outcome reports it.
        if (!side.dump_path.empty() && r.dump_status == 0)
            std::printf("dump of the store: %s\n", side.dump_path.c_str());
    }
    // What the failure left is read back from the directory only after one.
    return side_outcome(
        cmd, r, side.dump_path,
        r.status == 0
            ? std::string()
            : "pss2_snapshot_all_kernel2file failed: " + failure_text(r.status, r.failed_database) +
                  "; " + failed_snapshot_leftover(dir) +
                  (r.count >= 0 ? " (" + std::to_string(r.count) + " databases recorded)" : ""));
}

// Differs from cmd_snapshot in that nothing is put into the store beforehand: after the reset,
// what the store holds at the end was built from the directory, which is what the dump is meant to
// show.
int cmd_restore(int argc, char **argv) {
    const char *cmd = "restore";
    RestoreArgs a;
    int rc = parse_restore(cmd, argc, argv, &a);
    if (rc >= 0) return rc;
    // The directory is checked first, and the dump file is not tried when that fails. Each check
    // prints its own reason.
    if (!check_restore_dir(cmd, a.side.dir) || !check_outputs(cmd, a.side)) return kExitFailed;
    const std::string dir = dir_of_arg(a.side.dir);
    pss_sim_reset();
    // The total for the progress is taken from the snapshot directory, since no population is at
    // hand to count.
    RunProgress prog("restore", restore_total(dir), dir, false);
    a.side.on_log_line = [&](const std::string &l) { prog.line(l); };
    SideResult r;
    if (!run_restore_side(a.side, &r)) {
        error_line(cmd, r.setup_error);
        return kExitFailed;
    }
    progress_clear();
    if (a.json) {
        Json j;
        j.begin_object();
        j.begin_object("restore")
            .str("dir", dir)
            .num("status", r.status)
            .str("status_text", status_text(r.status));
        json_failure(j, r);
        j.num_signed("count", r.count).real("seconds", r.seconds).end_object();
        if (!a.side.dump_path.empty())
            j.str("dump", a.side.dump_path).num("dump_status", r.dump_status);
        j.boolean("ok", r.status == 0 && r.dump_status == 0);
        j.end_object();
        write_stdout(j.text());
    } else {
        std::printf("restore from %s: status %s, count %lld, %s\n", dir.c_str(),
                    status_text(r.status).c_str(), static_cast<long long>(r.count),
                    format_seconds(r.seconds).c_str());
        // A dump can succeed after a failed restore. It then holds what was rebuilt up to the
        // failure and is marked as partial, so that it is not compared as a complete one.
        if (!a.side.dump_path.empty() && r.dump_status == 0)
            std::printf("dump of the store: %s%s\n", a.side.dump_path.c_str(),
                        r.status != 0 ? " (partial)" : "");
    }
    // The failure text is composed only for a failed restore; side_outcome does not look at it
    // otherwise.
    return side_outcome(cmd, r, a.side.dump_path,
                        r.status == 0 ? std::string() : restore_failure_text(r, dir));
}

// The restore side of demo: as restore, with one line for the parent on
// stdout: "status=0x.. count=N seconds=S dump=0x..".
int cmd_restore_child(int argc, char **argv) {
    RestoreArgs a;
    int rc = parse_restore(kRestoreChildCmd, argc, argv, &a);
    // Help and usage errors end the child here, before it starts to ignore interrupts.
    if (rc >= 0) return rc;
    // The parent decides what an interruption means; this side finishes.
    ignore_interrupts();
    pss_sim_reset();
    RunProgress prog("restore", restore_total(dir_of_arg(a.side.dir)), dir_of_arg(a.side.dir),
                     false);
    a.side.on_log_line = [&](const std::string &l) { prog.line(l); };
    SideResult r;
    if (!run_restore_side(a.side, &r)) {
        // Reported under "demo", the command the user typed, because this one is hidden.
        error_line("demo", r.setup_error);
        return kExitFailed;
    }
    // The parent reads this line, so the names, their order and the hexadecimal form are an
    // agreement between the two sides. A clean run of 12 databases in a quarter of a second gives
    // "status=0x0 count=12 seconds=0.250000 dump=0x0". After a setup error no such line is
    // written.
    std::printf("status=0x%x count=%lld seconds=%.6f dump=0x%x\n", r.status,
                static_cast<long long>(r.count), r.seconds, r.dump_status);
    // Output to a pipe is held in a buffer; the flush passes the line on at this point.
    std::fflush(stdout);
    return r.status == 0 && r.dump_status == 0 ? kExitOk : kExitFailed;
}

}  // namespace rerido::tool
