// rerido2vore inspect DIR: the metatable of a snapshot directory as a
// table, with each file it names, its size and its integrity.
#include <getopt.h>

#include <cstdio>
#include <string>
#include <vector>

#include <rerido2vore/status.h>

#include "commands.h"
#include "pss_sim.h"
#include "snapshot_files.h"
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
        "file kind, and each file it names with its size and integrity verdict.\n"
        "\n"
        "  --json   machine-readable output\n"
        "  --help   this text\n"
        "\n"
        "Exit status: 0 when the metatable and every file it names are intact,\n"
        "1 when the metatable or a file is missing or damaged, 2 for a bad command line.\n");
}

struct FileCheck {
    std::string name;
    bool exists = false;
    uint64_t size = 0;
    uint32_t status = 0;  // pss_sim_verify_file
    uint64_t records = 0;
};

const char *verdict(const FileCheck &f) {
    if (!f.exists || f.status == PSS2_ERR_NOT_FOUND) return "missing";
    if (f.status == 0) return "ok";
    if (f.status == PSS2_ERR_DAMAGED) return "damaged";
    if (f.status == PSS2_ERR_IO) return "unreadable";
    return "bad";
}

FileCheck check_file(const std::string &dir, const std::string &name) {
    FileCheck f;
    f.name = name;
    std::string path = dir + "/" + name;
    f.exists = file_size(path, &f.size);
    f.status = f.exists ? pss_sim_verify_file(path.c_str(), &f.records) : PSS2_ERR_NOT_FOUND;
    return f;
}

struct EntryReport {
    MetatableEntry entry;
    std::vector<FileCheck> files;
    std::string problem;  // malformed entry or unnamable file
};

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
    std::string arg = argv[optind];
    std::string dir = dir_of_arg(arg);
    if (dir.empty() || !is_directory(dir)) {
        error_line(kCmd, dir + ": no such directory");
        return kExitFailed;
    }

    FileCheck meta = check_file(dir, "pss2_metatable");
    if (meta.status != 0) {
        error_line(kCmd, dir + "/pss2_metatable: " +
                             (meta.exists ? std::string(verdict(meta)) + " metatable, " + status_text(meta.status)
                                          : std::string("no metatable: not a snapshot directory, or a snapshot that never started")));
        return kExitFailed;
    }
    std::vector<MetatableEntry> entries;
    uint32_t st = read_metatable(dir, &entries);
    if (st != 0) {
        error_line(kCmd, "reading " + dir + "/pss2_metatable failed: " + status_text(st));
        return kExitFailed;
    }

    std::vector<EntryReport> reports;
    uint64_t nfiles = 0, bytes = meta.size, problems = 0;
    for (MetatableEntry &e : entries) {
        EntryReport r;
        r.entry = e;
        std::vector<std::string> names;
        std::string why;
        if (!e.well_formed) {
            r.problem = "malformed entry";
        } else if (!entry_files(e, &names, &why)) {
            r.problem = why;
        }
        for (const std::string &n : names) {
            r.files.push_back(check_file(dir, n));
            ++nfiles;
            bytes += r.files.back().size;
            if (r.files.back().status != 0) ++problems;
        }
        if (!r.problem.empty()) ++problems;
        reports.push_back(std::move(r));
    }

    if (json) {
        Json j;
        j.begin_object();
        j.str("dir", dir);
        j.begin_object("metatable").str("file", "pss2_metatable").num("size", meta.size)
            .num("records", meta.records).str("verdict", verdict(meta)).end_object();
        j.begin_array("entries");
        for (const EntryReport &r : reports) {
            j.begin_object();
            j.str("uri", r.entry.uri).str("kind", entry_kind(r.entry)).num("type", r.entry.raw_type)
                .num("owner", r.entry.owner).str("base", r.entry.base)
                .str("filekind", filekind_label(r.entry.filekind));
            if (!r.problem.empty()) j.str("problem", r.problem);
            j.begin_array("files");
            for (const FileCheck &f : r.files) {
                j.begin_object().str("name", f.name);
                if (f.exists) j.num("size", f.size);
                else j.null("size");
                j.str("verdict", verdict(f));
                if (f.status == 0) j.num("records", f.records);
                j.end_object();
            }
            j.end_array().end_object();
        }
        j.end_array();
        j.begin_object("totals").num("entries", reports.size()).num("files", nfiles).num("bytes", bytes)
            .num("problems", problems).end_object();
        j.boolean("ok", problems == 0);
        j.end_object();
        std::fputs(j.text().c_str(), stdout);
    } else {
        std::printf("snapshot directory %s\nmetatable pss2_metatable: %s, %llu entries, %s\n\n", dir.c_str(),
                    verdict(meta), static_cast<unsigned long long>(entries.size()),
                    human_bytes(meta.size).c_str());
        Table t({"URI", "KIND", "OWNER", "BASE", "FILE KIND", "FILE", "SIZE", "VERDICT"},
                {false, false, true, false, false, false, true, false});
        for (const EntryReport &r : reports) {
            std::vector<std::string> head = {r.entry.uri, entry_kind(r.entry), std::to_string(r.entry.owner),
                                             r.entry.base.empty() ? "-" : r.entry.base,
                                             filekind_label(r.entry.filekind)};
            if (!r.problem.empty()) {
                std::vector<std::string> row = head;
                row.insert(row.end(), {"-", "-", r.problem});
                t.add(row);
                continue;
            }
            if (r.files.empty()) {
                std::vector<std::string> row = head;
                row.insert(row.end(), {"-", "-", "no file"});
                t.add(row);
            }
            for (size_t i = 0; i < r.files.size(); ++i) {
                const FileCheck &f = r.files[i];
                std::vector<std::string> row = i == 0 ? head : std::vector<std::string>{"", "", "", "", ""};
                row.insert(row.end(), {f.name, f.exists ? std::to_string(f.size) : "-", verdict(f)});
                t.add(row);
            }
        }
        t.print(stdout);
        std::printf("\n%llu entries, %llu files, %s, %llu problem%s\n",
                    static_cast<unsigned long long>(reports.size()), static_cast<unsigned long long>(nfiles),
                    human_bytes(bytes).c_str(), static_cast<unsigned long long>(problems),
                    problems == 1 ? "" : "s");
    }
    if (problems > 0) {
        error_line(kCmd, std::to_string(problems) + " problem" + (problems == 1 ? "" : "s") +
                             " in " + dir + ": a missing, damaged or unnamed file or a malformed entry");
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace rerido::tool
