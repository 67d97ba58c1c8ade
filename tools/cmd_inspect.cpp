// rerido2vore inspect DIR: the integrity check of a snapshot directory.
// The metatable as a table, with each file it names, its size and its
// integrity; the files it does not name; every problem with its reason and
// offset; and one verdict line.
#include <cstdio>
#include <string>
#include <vector>

#include <rerido2vore/status.h>

#include "command_line.h"
#include "commands.h"
#include "snapshot_inspect.h"
#include "tool_common.h"

namespace rerido::tool {

namespace {

// Passed to the parser, usage_error and error_line alike, so every message of this command carries
// the same name.
const char kCmd[] = "inspect";

// Handed to parse_command_line as a callback, which chooses the stream. The text is itself the
// format string and takes no arguments, so a percent sign added to it must be doubled. The exit
// statuses it lists have to agree with the returns of cmd_inspect.
void help(FILE *out) {
    std::fprintf(out,
                 "usage: rerido2vore inspect [--json | --quiet] DIR\n"
                 "\n"
                 "Checks the snapshot directory DIR (a path, or a URI such as nonvolatile:/snap)\n"
                 "before a restore. Shows its metatable: for each entry its URI, kind, owner,\n"
                 "base database and file kind, and each file it names with its size and\n"
                 "integrity. Then the files the metatable does not name (a restore rebuilds a\n"
                 "stray flat file as a database; other files are passed over), the store's\n"
                 "temporary files (names beginning with '.', never restored), every problem\n"
                 "with its file, its reason (missing, bad checksum, cut short, no end mark,\n"
                 "not named by the metatable, malformed entry, an entry out of order or beyond\n"
                 "the file's limits, a file another entry holds, a view whose bases come back\n"
                 "to it) and the offset where the file is damaged, and last one verdict line.\n"
                 "A snapshot that failed is named as failed, with its status and the database\n"
                 "it was writing. A view whose base the directory does not hold gets a note\n"
                 "after the verdict: a restore builds it over a base already in the store, so\n"
                 "a restore into a store without it fails.\n"
                 "\n"
                 "  --json      machine-readable output\n"
                 "  --quiet     print nothing; only the exit status tells\n"
                 "  -h, --help  this text\n"
                 "\n"
                 "Exit status: 0 the directory is intact and a restore of it can succeed;\n"
                 "1 the snapshot failed, the directory or its metatable is missing or damaged,\n"
                 "a file is missing, damaged or not named by the metatable, or an entry is one\n"
                 "the restore refuses; 2 a bad command line.\n");
}

// Builds one JSON object in memory and writes it in a single call at the end. Each begin_object
// and begin_array needs its matching end in this order, or later members land in the wrong place.
// Names go to Json as they are, while print_table passes URIs and bases through escape_bytes
// first.
void print_json(const InspectFindings &r) {
    Json j;
    j.begin_object();
    j.str("dir", r.dir);
    j.begin_object("metatable")
        .str("file", "pss2_metatable")
        .num("size", r.metatable.size)
        .num("records", r.metatable.records)
        .str("verdict", file_verdict(r.metatable))
        .end_object();
    // The "failed" member is written in both cases, and the details follow only for a failed
    // snapshot. A reader tests "failed" before it looks for "status" or "database".
    j.begin_object("snapshot").boolean("failed", r.failure.has_value());
    if (r.failure) {
        j.num("status", r.failure->status)
            .str("status_text", status_text(r.failure->status))
            .boolean("no_space", r.failure->status == PSS2_ERR_NO_SPACE)
            .str("database", r.failure->uri)
            .num("type", r.failure->raw_type);
    }
    j.end_object();
    j.begin_array("entries");
    for (const EntryReport &e : r.entries) {
        j.begin_object();
        j.str("uri", e.entry.uri)
            .str("kind", entry_kind(e.entry))
            .num("type", e.entry.raw_type)
            .num("owner", e.entry.owner)
            .str("base", e.entry.base)
            .str("filekind", filekind_label(e.entry.filekind));
        // An entry with a problem still gets its files array here, while print_table shows just
        // the problem for it. The member is left out, not written empty, when the entry has none.
        if (!e.problem.empty()) j.str("problem", e.problem);
        j.begin_array("files");
        for (const FileCheck &f : e.files) {
            j.begin_object().str("name", f.name);
            // A missing file has a null size, which keeps it apart from a file that exists and
            // holds 0 bytes.
            if (f.exists)
                j.num("size", f.size);
            else
                j.null("size");
            j.str("verdict", file_verdict(f));
            // The offset means something only together with a damage text, so the two are written
            // as a pair or not at all.
            if (!f.damage.empty()) j.str("damage", f.damage).num("offset", f.offset);
            // The record count is given only for a file whose check ended with status 0; for other
            // files the member is absent.
            if (f.status == 0) j.num("records", f.records);
            j.end_object();
        }
        j.end_array().end_object();
    }
    j.end_array();
    j.begin_array("unnamed");
    for (const UnnamedFile &u : r.unnamed) {
        j.begin_object()
            .str("name", u.name)
            .num("size", u.size)
            .boolean("store_file", u.store_file)
            .boolean("of_failed_database", u.of_failed_database);
        if (!u.rebuilds.empty()) j.str("rebuilds", u.rebuilds);
        j.end_object();
    }
    j.end_array();
    j.begin_array("temporary");
    for (const std::string &t : r.temporary) j.begin_object().str("name", t).end_object();
    j.end_array();
    j.begin_array("problems");
    for (const Problem &p : r.problem_list) {
        j.begin_object().str("file", p.file).str("reason", p.reason);
        // A flag says whether there is an offset, so a problem at offset 0 still gets the member.
        if (p.has_offset) j.num("offset", p.offset);
        if (!p.note.empty()) j.str("note", p.note);
        j.end_object();
    }
    j.end_array();
    j.begin_array("views_without_base");
    for (const ViewWithoutBase &v : r.views_without_base)
        j.begin_object().str("view", v.view).str("base", v.base).end_object();
    j.end_array();
    // The problem total is r.problems, the number cmd_inspect tests for its exit status, and not
    // the length of problem_list.
    j.begin_object("totals")
        .num("entries", r.entries.size())
        .num("files", r.files)
        .num("bytes", r.bytes)
        .num("problems", r.problems)
        .end_object();
    // The same r.ok() decides the exit status under --quiet.
    j.boolean("ok", r.ok()).str("verdict", verdict_line(r));
    j.end_object();
    write_stdout(j.text());
}

// The first matching test wins, so the order is a ranking. A file of the failed database that
// could also be rebuilt is described as the failed snapshot's, because such a directory is refused
// before any rebuilding. The JSON output gives these properties separately.
std::string unnamed_what(const UnnamedFile &u) {
    if (u.of_failed_database) return "written for the database in progress of the failed snapshot";
    if (!u.rebuilds.empty()) return "flat file: a restore would rebuild " + u.rebuilds;
    if (u.store_file) return "store file, not read by a restore";
    return "not a store file: a restore passes over it";
}

// Prints from the general to the particular: directory, failure, metatable, one table of entries
// and files, then the optional lists, and the verdict near the end where it stays visible after a
// long table. A fatal finding does not get this far, since cmd_inspect returns before it.
void print_table(const InspectFindings &r) {
    std::printf("snapshot directory %s\n", r.dir.c_str());
    if (r.failure) std::printf("%s\n", failed_snapshot_text(*r.failure).c_str());
    std::printf("metatable pss2_metatable: %s, %llu entries, %s\n\n", file_verdict(r.metatable),
                static_cast<unsigned long long>(r.entries.size()),
                human_bytes(r.metatable.size).c_str());
    // The second list holds one flag per column, set for OWNER and SIZE, the two numeric ones.
    // Each row must have eight cells: five from the entry and three from the file.
    Table t({"URI", "KIND", "OWNER", "BASE", "FILE KIND", "FILE", "SIZE", "VERDICT"},
            {false, false, true, false, false, false, true, false});
    for (const EntryReport &e : r.entries) {
        // The five cells that describe the entry. An empty base becomes "-" so that the column
        // does not look blank.
        std::vector<std::string> head = {escape_bytes(e.entry.uri), entry_kind(e.entry),
                                         std::to_string(e.entry.owner),
                                         e.entry.base.empty() ? "-" : escape_bytes(e.entry.base),
                                         filekind_label(e.entry.filekind)};
        // Such an entry gets exactly one row, with the problem or "no file" in the verdict column.
        // Without this branch an entry with no files would vanish from the table, because the loop
        // below adds one row per file.
        if (!e.problem.empty() || e.files.empty()) {
            std::vector<std::string> row = head;
            row.insert(row.end(), {"-", "-", e.problem.empty() ? "no file" : e.problem});
            t.add(row);
            continue;
        }
        for (size_t i = 0; i < e.files.size(); ++i) {
            const FileCheck &f = e.files[i];
            // Only the first file's row repeats the entry. An entry with two files gives two rows,
            // the second starting with five empty cells; that number must follow the length of
            // head.
            std::vector<std::string> row =
                i == 0 ? head : std::vector<std::string>{"", "", "", "", ""};
            row.insert(row.end(),
                       {f.name, f.exists ? std::to_string(f.size) : "-", file_verdict(f)});
            t.add(row);
        }
    }
    t.print(stdout);
    if (!r.unnamed.empty()) {
        std::printf("\nfiles the metatable does not name:\n");
        Table u({"FILE", "SIZE", "WHAT"}, {false, true, false});
        for (const UnnamedFile &f : r.unnamed)
            u.add({f.name, std::to_string(f.size), unnamed_what(f)});
        u.print(stdout);
    }
    if (!r.temporary.empty()) {
        std::printf("\ntemporary files of the store (never restored):\n");
        for (const std::string &t : r.temporary) std::printf("  %s\n", t.c_str());
    }
    if (!r.problem_list.empty()) {
        std::printf("\nproblems:\n");
        for (const Problem &p : r.problem_list) std::printf("  %s\n", problem_line(p).c_str());
    }
    // The plural depends on the count being exactly 1: "0 problems", "1 problem", "2 problems".
    std::printf("\n%llu entries, %llu files, %s, %llu problem%s\n",
                static_cast<unsigned long long>(r.entries.size()),
                static_cast<unsigned long long>(r.files), human_bytes(r.bytes).c_str(),
                static_cast<unsigned long long>(r.problems), r.problems == 1 ? "" : "s");
    std::printf("verdict: %s\n", verdict_line(r).c_str());
    for (const ViewWithoutBase &v : r.views_without_base)
        std::printf("%s\n", view_without_base_note(v).c_str());
}

}  // namespace

// Checks the command line completely before it reads the directory. The findings are then gathered
// once, and quiet, fatal, printed output and exit status are decided from that one result, in this
// order.
int cmd_inspect(int argc, char **argv) {
    bool quiet = false;
    enum { kOptQuiet = 1000 };
    ParsedCommandLine p;
    const int rc = parse_command_line(
        kCmd, argc, argv, {{"quiet", false, kOptQuiet}},
        [&](int, const char *) -> std::string {
            // The callback ignores the option id because --quiet is the only option registered
            // here; a second one would need a test on the id. --json is collected by the parser
            // itself and read from p.json.
            quiet = true;
            return "";
        },
        help, &p);
    // A result of 0 or more is the exit status to end with. A negative one means that the command
    // goes on.
    if (rc >= 0) return rc;
    const bool json = p.json;
    if (p.operands.empty()) return usage_error(kCmd, "missing snapshot directory");
    if (p.operands.size() > 1)
        return usage_error(kCmd, "unexpected argument '" + p.operands[1] + "'");

    if (json && quiet) return usage_error(kCmd, "--json and --quiet exclude each other");

    const InspectFindings r = inspect_snapshot_dir(p.operands[0]);
    // Comes before the fatal test so that --quiet prints nothing even then; the exit status rests
    // on r.ok() alone.
    if (quiet) return r.ok() ? kExitOk : kExitFailed;
    // With a fatal finding neither the table nor the JSON object is printed, just the error line.
    if (!r.fatal.empty()) {
        error_line(kCmd, r.fatal);
        return kExitFailed;
    }
    if (json)
        print_json(r);
    else
        print_table(r);
    // Tested before the problem count, so a failed snapshot that also has damaged files ends with
    // one error line, the one about the failure.
    if (r.failure) {
        // A failed snapshot is refused by the restore, whatever its files.
        error_line(kCmd, r.dir + ": " + failed_snapshot_text(*r.failure) +
                             "; a restore refuses this directory");
        return kExitFailed;
    }
    if (r.problems > 0) {
        error_line(kCmd, r.dir + ": " + verdict_line(r));
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace rerido::tool
