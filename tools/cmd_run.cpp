// rerido2vore snapshot / restore: one side of an upgrade by hand; and the
// hidden restore side of demo.
#include <getopt.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include <rerido2vore/status.h>

#include "commands.h"
#include "population.h"
#include "population_report.h"
#include "pss_sim.h"
#include "tool_common.h"
#include "upgrade_run.h"

namespace rerido::tool {

namespace {

void snapshot_help() {
    std::printf(
        "usage: rerido2vore snapshot --dir DIR (--population FILE | --generate PROFILE [--seed N])\n"
        "                            [--filter-mode 0|1|2] [--pattern TEXT] [--target-version TEXT]\n"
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
        "  --json                 machine-readable output\n"
        "  --help                 this text\n",
        population::profile_names());
}

void restore_help(const char *name) {
    std::printf(
        "usage: rerido2vore %s --dir DIR [--dump FILE] [--log FILE] [--trace FILE] [--json]\n"
        "\n"
        "As the new software: runs pss2_snapshot_all_file2kernel on the snapshot directory\n"
        "DIR in an empty volatile store and writes the canonical dump of what it rebuilt.\n"
        "\n"
        "  --dir DIR      snapshot directory (a path, or nonvolatile:PATH)\n"
        "  --dump FILE    canonical dump of the volatile store after the restore\n"
        "  --log FILE     module log of the restore (appended)\n"
        "  --trace FILE   SDB trace of the restore (appended)\n"
        "  --json         machine-readable output\n"
        "  --help         this text\n",
        name);
}

enum OptId {
    kOptDir = 1000, kOptPopulation, kOptGenerate, kOptSeed, kOptFilterMode, kOptPattern,
    kOptTargetVersion, kOptLog, kOptTrace, kOptDump, kOptForce, kOptJson, kOptHelp,
};

const struct option kSnapshotOpts[] = {
    {"dir", required_argument, nullptr, kOptDir},
    {"population", required_argument, nullptr, kOptPopulation},
    {"generate", required_argument, nullptr, kOptGenerate},
    {"seed", required_argument, nullptr, kOptSeed},
    {"filter-mode", required_argument, nullptr, kOptFilterMode},
    {"pattern", required_argument, nullptr, kOptPattern},
    {"target-version", required_argument, nullptr, kOptTargetVersion},
    {"log", required_argument, nullptr, kOptLog},
    {"trace", required_argument, nullptr, kOptTrace},
    {"dump", required_argument, nullptr, kOptDump},
    {"force", no_argument, nullptr, kOptForce},
    {"json", no_argument, nullptr, kOptJson},
    {"help", no_argument, nullptr, kOptHelp},
    {nullptr, 0, nullptr, 0},
};

const struct option kRestoreOpts[] = {
    {"dir", required_argument, nullptr, kOptDir},
    {"log", required_argument, nullptr, kOptLog},
    {"trace", required_argument, nullptr, kOptTrace},
    {"dump", required_argument, nullptr, kOptDump},
    {"json", no_argument, nullptr, kOptJson},
    {"help", no_argument, nullptr, kOptHelp},
    {nullptr, 0, nullptr, 0},
};

// The options both sides take: the snapshot directory and the outlets.
// true when c was one of them.
bool side_option(int c, SideOptions *side) {
    switch (c) {
    case kOptDir: side->dir = optarg; return true;
    case kOptLog: side->log_path = optarg; return true;
    case kOptTrace: side->trace_path = optarg; return true;
    case kOptDump: side->dump_path = optarg; return true;
    default: return false;
    }
}

// What is wrong with the command line once its options are read: an
// argument left over, or no --dir. Empty when nothing is.
std::string side_args_problem(int argc, char **argv, const SideOptions &side) {
    if (optind < argc) return std::string("unexpected argument '") + argv[optind] + "'";
    if (side.dir.empty()) return "--dir is required";
    return "";
}

// The one check a restore needs before it runs: a snapshot directory with
// an intact metatable. Without one the driver would still convert stray
// flat files and report success, which is not what an operator asked for.
bool check_restore_dir(const char *cmd, const std::string &dirarg) {
    std::string dir = dir_of_arg(dirarg);
    if (dir.empty() || !is_directory(dir)) {
        error_line(cmd, dir + ": no such directory");
        return false;
    }
    std::string meta = dir + "/pss2_metatable";
    uint32_t st = pss_sim_verify_file(meta.c_str(), nullptr);
    if (st == PSS2_ERR_NOT_FOUND) {
        error_line(cmd, meta + ": no metatable, nothing restored (not a snapshot directory, or an unfinished snapshot)");
        return false;
    }
    if (st != 0) {
        error_line(cmd, meta + ": metatable damaged or unreadable, nothing restored: " + status_text(st));
        return false;
    }
    return true;
}

// A failed run's cause in the JSON output: whether the device was full and
// the database the module log names.
void json_failure(Json &j, const SideResult &r) {
    if (r.status == 0) return;
    j.boolean("no_space", r.status == PSS2_ERR_NO_SPACE);
    if (r.failed_database.empty()) j.null("failed_database");
    else j.str("failed_database", r.failed_database);
}

struct RestoreArgs {
    SideOptions side;
    bool json = false;
};

int parse_restore(const char *cmd, int argc, char **argv, RestoreArgs *a, bool *done) {
    *done = false;
    opterr = 0;
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":", kRestoreOpts, nullptr)) != -1) {
        if (side_option(c, &a->side)) continue;
        switch (c) {
        case kOptJson: a->json = true; break;
        case kOptHelp: restore_help(cmd); *done = true; return kExitOk;
        default: *done = true; return usage_error(cmd, bad_option(argv, c));
        }
    }
    std::string problem = side_args_problem(argc, argv, a->side);
    if (!problem.empty()) {
        *done = true;
        return usage_error(cmd, problem);
    }
    return kExitOk;
}

}  // namespace

int cmd_snapshot(int argc, char **argv) {
    const char *cmd = "snapshot";
    SideOptions side;
    std::string pop_file, profile;
    uint64_t seed = 1;
    bool force = false, json = false;
    opterr = 0;
    optind = 0;
    int c;
    uint64_t n;
    while ((c = getopt_long(argc, argv, ":", kSnapshotOpts, nullptr)) != -1) {
        if (side_option(c, &side)) continue;
        switch (c) {
        case kOptPopulation: pop_file = optarg; break;
        case kOptGenerate: profile = optarg; break;
        case kOptSeed:
            if (!parse_number(optarg, UINT64_MAX, &seed)) return usage_error(cmd, std::string("bad seed '") + optarg + "'");
            break;
        case kOptFilterMode:
            if (!parse_number(optarg, INT32_MAX, &n))
                return usage_error(cmd, std::string("bad filter mode '") + optarg + "'");
            side.filter_mode = static_cast<int32_t>(n);
            break;
        case kOptPattern: side.has_pattern = true; side.pattern = optarg; break;
        case kOptTargetVersion: side.has_target_version = true; side.target_version = optarg; break;
        case kOptForce: force = true; break;
        case kOptJson: json = true; break;
        case kOptHelp: snapshot_help(); return kExitOk;
        default: return usage_error(cmd, bad_option(argv, c));
        }
    }
    std::string problem = side_args_problem(argc, argv, side);
    if (!problem.empty()) return usage_error(cmd, problem);
    if (pop_file.empty() == profile.empty())
        return usage_error(cmd, "give one of --population FILE and --generate PROFILE");

    population::Population pop;
    std::string err;
    bool ok = pop_file.empty() ? population::make_profile(profile, seed, &pop, &err)
                               : population::load_population_file(pop_file, &pop, &err);
    if (!ok) {
        error_line(cmd, err);
        return pop_file.empty() ? kExitUsage : kExitFailed;
    }
    std::string dir = dir_of_arg(side.dir);
    if (dir.empty() || !is_directory(dir)) {
        error_line(cmd, dir + ": no such directory");
        return kExitFailed;
    }
    if (!force && !directory_is_empty(dir)) {
        error_line(cmd, dir + ": directory is not empty (stale snapshot files would be restored too; --force to use it anyway)");
        return kExitFailed;
    }

    pss_sim_reset();
    progress("snapshot: generating the population");
    population::Summary sum;
    uint32_t st = population::populate(pop, &sum, &err);
    if (st != 0) {
        error_line(cmd, "generating the population failed: " + err);
        return kExitFailed;
    }
    progress("snapshot: pss2_snapshot_all_kernel2file into %s", dir.c_str());
    SideResult r;
    if (!run_snapshot_side(side, &r)) {
        error_line(cmd, r.setup_error);
        return kExitFailed;
    }
    progress_clear();

    if (json) {
        Json j;
        j.begin_object();
        json_population(j, "population", sum);
        j.begin_object("snapshot").str("dir", dir).num("status", r.status).str("status_text", status_text(r.status));
        json_failure(j, r);
        if (r.count >= 0) j.num_signed("count", r.count);
        else j.null("count");
        j.real("seconds", r.seconds).real("mb_per_s", r.seconds > 0 ? sum.all.bytes / r.seconds / 1e6 : 0)
            .end_object();
        if (!side.dump_path.empty()) j.str("dump", side.dump_path).num("dump_status", r.dump_status);
        j.boolean("ok", r.status == 0 && r.dump_status == 0);
        j.end_object();
        std::fputs(j.text().c_str(), stdout);
    } else {
        std::printf("population\n");
        print_population_table(sum, stdout);
        std::printf("\nsnapshot into %s: status %s, %s databases recorded, %s (%s)\n", dir.c_str(),
                    status_text(r.status).c_str(), r.count >= 0 ? std::to_string(r.count).c_str() : "no count",
                    format_seconds(r.seconds).c_str(), format_rate(sum.all.bytes, r.seconds).c_str());
        if (!side.dump_path.empty() && r.dump_status == 0) std::printf("dump of the store: %s\n", side.dump_path.c_str());
    }
    if (r.status != 0) {
        error_line(cmd, "pss2_snapshot_all_kernel2file failed: " + failure_text(r.status, r.failed_database) +
                            "; " + dir + " holds a failed snapshot" +
                            (r.count >= 0 ? " (" + std::to_string(r.count) + " databases recorded)" : ""));
        return kExitFailed;
    }
    if (r.dump_status != 0) {
        error_line(cmd, "writing the dump " + side.dump_path + " failed: " + status_text(r.dump_status));
        return kExitFailed;
    }
    return kExitOk;
}

int cmd_restore(int argc, char **argv) {
    const char *cmd = "restore";
    RestoreArgs a;
    bool done;
    int rc = parse_restore(cmd, argc, argv, &a, &done);
    if (done) return rc;
    if (!check_restore_dir(cmd, a.side.dir)) return kExitFailed;
    pss_sim_reset();
    progress("restore: pss2_snapshot_all_file2kernel from %s", dir_of_arg(a.side.dir).c_str());
    SideResult r;
    if (!run_restore_side(a.side, &r)) {
        error_line(cmd, r.setup_error);
        return kExitFailed;
    }
    progress_clear();
    if (a.json) {
        Json j;
        j.begin_object();
        j.begin_object("restore").str("dir", dir_of_arg(a.side.dir)).num("status", r.status)
            .str("status_text", status_text(r.status));
        json_failure(j, r);
        j.num_signed("count", r.count).real("seconds", r.seconds).end_object();
        if (!a.side.dump_path.empty()) j.str("dump", a.side.dump_path).num("dump_status", r.dump_status);
        j.boolean("ok", r.status == 0 && r.dump_status == 0);
        j.end_object();
        std::fputs(j.text().c_str(), stdout);
    } else {
        std::printf("restore from %s: status %s, count %lld, %s\n", dir_of_arg(a.side.dir).c_str(),
                    status_text(r.status).c_str(), static_cast<long long>(r.count), format_seconds(r.seconds).c_str());
        if (!a.side.dump_path.empty() && r.dump_status == 0)
            std::printf("dump of the store: %s%s\n", a.side.dump_path.c_str(), r.status != 0 ? " (partial)" : "");
    }
    if (r.status != 0) {
        error_line(cmd, "pss2_snapshot_all_file2kernel failed: " +
                            failure_text(r.status, r.failed_database, "restoring") +
                            "; the store holds only what was rebuilt before the failure");
        return kExitFailed;
    }
    if (r.dump_status != 0) {
        error_line(cmd, "writing the dump " + a.side.dump_path + " failed: " + status_text(r.dump_status));
        return kExitFailed;
    }
    return kExitOk;
}

// The restore side of demo: as restore, with one line for the parent on
// stdout: "status=0x.. count=N seconds=S dump=0x..".
int cmd_restore_child(int argc, char **argv) {
    RestoreArgs a;
    bool done;
    int rc = parse_restore(kRestoreChildCmd, argc, argv, &a, &done);
    if (done) return rc;
    pss_sim_reset();
    SideResult r;
    if (!run_restore_side(a.side, &r)) {
        error_line("demo", r.setup_error);
        return kExitFailed;
    }
    std::printf("status=0x%x count=%lld seconds=%.6f dump=0x%x\n", r.status, static_cast<long long>(r.count),
                r.seconds, r.dump_status);
    std::fflush(stdout);
    return r.status == 0 && r.dump_status == 0 ? kExitOk : kExitFailed;
}

}  // namespace rerido::tool
