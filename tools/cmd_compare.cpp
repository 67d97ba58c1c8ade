// rerido2vore compare A B: the verdict of an upgrade outside demo. A is
// the canonical dump of the source store; B a dump of the restored store
// or a snapshot directory, which is then restored here, in this process's
// empty store, and dumped. Only what the upgrade carries is compared,
// decided from A by the one definition of the carried set.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "command_line.h"
#include "commands.h"
#include "dump_compare.h"
#include "pss_sim.h"
#include "run_progress.h"
#include "snapshot_inspect.h"
#include "tool_common.h"
#include "upgrade_run.h"

namespace rerido::tool {

namespace {

// Messages and progress texts in this file share this one name, so it must stay the word the user
// types for the command.
const char kCmd[] = "compare";

// The text is itself the fprintf format and no arguments follow it, so a percent sign added here
// must be written twice.
void help(FILE *out) {
    std::fprintf(
        out,
        "usage: rerido2vore compare [--filter-mode 0|1|2] [--pattern TEXT] [--no-flat-files]\n"
        "                           [--json] SOURCE.dump TARGET\n"
        "\n"
        "Compares what an upgrade carries. SOURCE.dump is the canonical dump of the old\n"
        "software's store ('snapshot --dump'); TARGET is the dump of the restored store\n"
        "('restore --dump') or a snapshot directory, which is restored here into an\n"
        "empty store and dumped. The databases compared are those the upgrade carries,\n"
        "decided from SOURCE.dump alone (docs/format.md, \"The carried set\"): GSDBs,\n"
        "type-6, _SKEYVIEW_ and global LPSS databases and the LPSS registries are left\n"
        "out, and every database of TARGET beyond the carried set is a difference. The\n"
        "first difference is named by database and key. Give the snapshot's filter and\n"
        "whether its target version allowed flat files, as they decide what is carried.\n"
        "\n"
        "  --filter-mode N   the snapshot's filter mode (0 all, 1 not beginning with the\n"
        "                    pattern, 2 only those beginning with it; default 0)\n"
        "  --pattern TEXT    the snapshot's filter pattern\n"
        "  --no-flat-files   the target version did not allow flat files\n"
        "  --json            machine-readable output\n"
        "  -h, --help        this text\n"
        "\n"
        "Exit status: 0 identical: every carried database is as in the source and\n"
        "nothing else is there; 1 they differ, a dump cannot be read, or the restore of\n"
        "a directory failed; 2 a bad command line.\n");
}

// Called only once a comparison has been made; a dump that could not be read is reported by the
// caller and gives no verdict here, not even as JSON. a and b are the operands as typed, so a
// snapshot directory shows under its own name and not as the temporary dump made from it.
void print(const CarriedComparison &c, const std::string &a, const std::string &b, bool json) {
    if (json) {
        Json j;
        j.begin_object().str("source", a).str("target", b).num("compared", c.compared);
        j.begin_array("differences");
        for (const DumpDifference &d : c.diffs)
            j.begin_object().str("uri", d.uri).str("what", d.what).end_object();
        j.end_array();
        // "first" is present only when there is a difference, so a reader of the JSON must test
        // for it. Its key may be an empty string, where the text output below drops the key part
        // instead.
        if (!c.diffs.empty())
            j.begin_object("first")
                .str("database", c.first.uri)
                .str("key", c.first.key)
                .str("what", c.first.what)
                .end_object();
        j.boolean("ok", c.identical())
            .str("verdict", c.identical() ? "identical" : "different")
            .end_object();
        write_stdout(j.text());
        return;
    }
    std::printf("compared %zu carried databases and their bases\n", c.compared);
    for (const DumpDifference &d : c.diffs)
        std::printf("  %s: %s\n", d.what.c_str(), d.uri.c_str());
    // The string built for ", key ..." is a temporary that lives until printf returns, which is
    // what makes its c_str() usable here. The same holds for the verdict below.
    if (!c.diffs.empty())
        std::printf("first difference: database \"%s\"%s: %s\n", c.first.uri.c_str(),
                    c.first.key.empty() ? "" : (", key " + c.first.key).c_str(),
                    c.first.what.c_str());
    std::printf("verdict: %s\n",
                c.identical() ? "identical"
                              : (std::to_string(c.diffs.size()) + " databases differ").c_str());
}

}  // namespace

// Gets two dumps and hands them to compare_carried: a directory operand is first turned into a
// dump by a restore, a dump operand is used as it is. kExitOk is returned for an identical result
// only; a difference and a failed step both give kExitFailed.
int cmd_compare(int argc, char **argv) {
    population::CarryRules rules;
    enum { kFilterMode = 1000, kPattern, kNoFlat };
    ParsedCommandLine p;
    const int rc = parse_command_line(
        kCmd, argc, argv,
        {{"filter-mode", true, kFilterMode},
         {"pattern", true, kPattern},
         {"no-flat-files", false, kNoFlat}},
        [&](int id, const char *arg) -> std::string {
            switch (id) {
                case kFilterMode: return parse_filter_mode(arg, &rules.filter_mode);
                case kPattern:
                    // has_pattern is set apart from the text, so an empty --pattern still counts
                    // as given. Without the option a filter mode of 1 or 2 leaves nothing out.
                    rules.has_pattern = true;
                    rules.pattern = arg;
                    break;
                case kNoFlat: rules.flat_files = false; break;
            }
            return "";
        },
        help, &p);
    // Zero or more is an exit status the parser has already settled; a negative value means go on.
    if (rc >= 0) return rc;
    const bool json = p.json;
    if (p.operands.size() != 2)
        return usage_error(kCmd, "expected a source dump and a dump or snapshot directory");
    const std::string a = p.operands[0], b = p.operands[1];

    std::string target = b;
    // Declared outside the branch because the dump written into it must still exist when
    // compare_carried reads it further down.
    TempDir temp;
    if (is_directory(dir_of_arg(b))) {
        // A directory that is no snapshot is refused as restore refuses it,
        // not compared as a store left empty.
        const std::string why = restore_dir_problem(b);
        // This is decided before the temporary directory is made, so the return has nothing to
        // clean up.
        if (!why.empty()) {
            error_line(kCmd, why);
            return kExitFailed;
        }
        // The new software's side, here: restore into this process's empty store.
        if (!temp.make("rerido2vore-compare")) {
            error_line(kCmd,
                       std::string("cannot create a temporary directory: ") + std::strerror(errno));
            return kExitFailed;
        }
        target = temp.path() + "/restored.dump";
        // The dump must hold only what this restore rebuilds: a database left in the store from
        // before would count as one beyond the carried set.
        pss_sim_reset();
        SideOptions side;
        side.dir = b;
        side.dump_path = target;
        RunProgress restore_progress("restore", restore_total(dir_of_arg(b)), dir_of_arg(b), false);
        // The callback holds restore_progress by reference, so that object has to outlive
        // run_restore_side; both stay within this block.
        side.on_log_line = [&](const std::string &l) { restore_progress.line(l); };
        SideResult r;
        std::string failure;
        // Tested in the order the steps run. A false return means the side could not be set up,
        // status tells of the restore, and dump_status matters only once the restore has
        // succeeded.
        if (!run_restore_side(side, &r))
            failure = r.setup_error;
        else if (r.status != 0)
            failure = "restoring " + b +
                      " failed: " + failure_text(r.status, r.failed_database, "restoring") +
                      restore_failure_cause(r.status, dir_of_arg(b));
        else if (r.dump_status != 0)
            failure = "dumping the restored store failed: " + dump_failure_text(r);
        if (!failure.empty()) {
            temp.remove();
            error_line(kCmd, failure);
            return kExitFailed;
        }
    }
    RunProgress prog("compare", "read");
    const CarriedComparison cmp = compare_carried(
        a, target, rules,
        [&](uint64_t done, uint64_t total, uint64_t bytes) { prog.counts(done, total, bytes); });
    // The progress display is cleared before anything is printed, so that the verdict or an error
    // does not run into it.
    progress_clear();
    // Both dumps have been read by now, so the restored one can go. This also runs when TARGET was
    // a dump and no temporary directory was made.
    temp.remove();
    if (!cmp.error.empty()) {
        error_line(kCmd, cmp.error);
        return kExitFailed;
    }
    print(cmp, a, b, json);
    if (cmp.identical()) return kExitOk;
    // A difference is reported twice, in full by print and here as one line. Three differences,
    // the first in database a at key k, begin "3 carried databases differ, the first a at key k:
    // "; the key part is dropped when the key is empty.
    error_line(kCmd, std::to_string(cmp.diffs.size()) + " carried databases differ, the first " +
                         cmp.first.uri + (cmp.first.key.empty() ? "" : " at key " + cmp.first.key) +
                         ": " + cmp.first.what);
    return kExitFailed;
}

}  // namespace rerido::tool
