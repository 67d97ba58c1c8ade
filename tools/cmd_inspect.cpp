// rerido2vore inspect DIR: the metatable of a snapshot directory as a
// table, with each file it names, its size and its integrity, and whether
// the snapshot that wrote it failed.
#include <getopt.h>

#include <cstdio>
#include <string>
#include <vector>

#include <rerido2vore/status.h>

#include "commands.h"
#include "snapshot_inspect.h"
#include "tool_common.h"

namespace rerido::tool {

namespace {

const char kCmd[] = "inspect";

void help() {
    std::printf(
        "usage: rerido2vore inspect [--json] DIR\n"
        "\n"
        "Shows the metatable of the snapshot directory DIR (a path, or a URI such as\n"
        "nonvolatile:/snap): for each entry its URI, kind, owner, base database and\n"
        "file kind, and each file it names with its size and integrity verdict. A\n"
        "snapshot that failed is named as failed, with its status and the database\n"
        "it was writing.\n"
        "\n"
        "  --json   machine-readable output\n"
        "  --help   this text\n"
        "\n"
        "Exit status: 0 when the metatable and every file it names are intact,\n"
        "1 when the snapshot failed or the metatable or a file is missing or damaged,\n"
        "2 for a bad command line.\n");
}

void print_json(const InspectFindings &r) {
    Json j;
    j.begin_object();
    j.str("dir", r.dir);
    j.begin_object("metatable").str("file", "pss2_metatable").num("size", r.metatable.size)
        .num("records", r.metatable.records).str("verdict", file_verdict(r.metatable)).end_object();
    j.begin_object("snapshot").boolean("failed", r.failure.has_value());
    if (r.failure) {
        j.num("status", r.failure->status).str("status_text", status_text(r.failure->status))
            .boolean("no_space", r.failure->status == PSS2_ERR_NO_SPACE)
            .str("database", r.failure->uri).num("type", r.failure->raw_type);
    }
    j.end_object();
    j.begin_array("entries");
    for (const EntryReport &e : r.entries) {
        j.begin_object();
        j.str("uri", e.entry.uri).str("kind", entry_kind(e.entry)).num("type", e.entry.raw_type)
            .num("owner", e.entry.owner).str("base", e.entry.base)
            .str("filekind", filekind_label(e.entry.filekind));
        if (!e.problem.empty()) j.str("problem", e.problem);
        j.begin_array("files");
        for (const FileCheck &f : e.files) {
            j.begin_object().str("name", f.name);
            if (f.exists) j.num("size", f.size);
            else j.null("size");
            j.str("verdict", file_verdict(f));
            if (f.status == 0) j.num("records", f.records);
            j.end_object();
        }
        j.end_array().end_object();
    }
    j.end_array();
    j.begin_object("totals").num("entries", r.entries.size()).num("files", r.files).num("bytes", r.bytes)
        .num("problems", r.problems).end_object();
    j.boolean("ok", r.ok());
    j.end_object();
    std::fputs(j.text().c_str(), stdout);
}

void print_table(const InspectFindings &r) {
    std::printf("snapshot directory %s\n", r.dir.c_str());
    if (r.failure) std::printf("%s\n", failed_snapshot_text(*r.failure).c_str());
    std::printf("metatable pss2_metatable: %s, %llu entries, %s\n\n", file_verdict(r.metatable),
                static_cast<unsigned long long>(r.entries.size()), human_bytes(r.metatable.size).c_str());
    Table t({"URI", "KIND", "OWNER", "BASE", "FILE KIND", "FILE", "SIZE", "VERDICT"},
            {false, false, true, false, false, false, true, false});
    for (const EntryReport &e : r.entries) {
        std::vector<std::string> head = {e.entry.uri, entry_kind(e.entry), std::to_string(e.entry.owner),
                                         e.entry.base.empty() ? "-" : e.entry.base,
                                         filekind_label(e.entry.filekind)};
        if (!e.problem.empty() || e.files.empty()) {
            std::vector<std::string> row = head;
            row.insert(row.end(), {"-", "-", e.problem.empty() ? "no file" : e.problem});
            t.add(row);
            continue;
        }
        for (size_t i = 0; i < e.files.size(); ++i) {
            const FileCheck &f = e.files[i];
            std::vector<std::string> row = i == 0 ? head : std::vector<std::string>{"", "", "", "", ""};
            row.insert(row.end(), {f.name, f.exists ? std::to_string(f.size) : "-", file_verdict(f)});
            t.add(row);
        }
    }
    t.print(stdout);
    std::printf("\n%llu entries, %llu files, %s, %llu problem%s\n",
                static_cast<unsigned long long>(r.entries.size()), static_cast<unsigned long long>(r.files),
                human_bytes(r.bytes).c_str(), static_cast<unsigned long long>(r.problems),
                r.problems == 1 ? "" : "s");
}

}  // namespace

int cmd_inspect(int argc, char **argv) {
    bool json = false;
    static const struct option opts[] = {
        {"json", no_argument, nullptr, 'j'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    opterr = 0;
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":", opts, nullptr)) != -1) {
        switch (c) {
        case 'j': json = true; break;
        case 'h': help(); return kExitOk;
        default: return usage_error(kCmd, bad_option(argv, c));
        }
    }
    if (optind >= argc) return usage_error(kCmd, "missing snapshot directory");
    if (optind + 1 < argc) return usage_error(kCmd, std::string("unexpected argument '") + argv[optind + 1] + "'");

    const InspectFindings r = inspect_snapshot_dir(argv[optind]);
    if (!r.fatal.empty()) {
        error_line(kCmd, r.fatal);
        return kExitFailed;
    }
    if (json) print_json(r);
    else print_table(r);
    if (r.failure) {
        // A failed snapshot is refused by the restore, whatever its files.
        error_line(kCmd, r.dir + ": " + failed_snapshot_text(*r.failure) +
                             "; a restore refuses this directory");
        return kExitFailed;
    }
    if (r.problems > 0) {
        error_line(kCmd, std::to_string(r.problems) + " problem" + (r.problems == 1 ? "" : "s") +
                             " in " + r.dir + ": a missing, damaged or unnamed file or a malformed entry");
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace rerido::tool
