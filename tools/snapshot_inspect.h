// What `rerido2vore inspect` finds in a snapshot directory: the metatable's
// integrity, the failure mark of a snapshot that did not finish, and each
// entry with the files it names and their integrity. Computed apart from
// its printing, so tests can ask the same question in-process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "snapshot_files.h"

namespace rerido::tool {

struct FileCheck {
    std::string name;
    bool exists = false;
    uint64_t size = 0;
    uint32_t status = 0;  // pss_sim_verify_file
    uint64_t records = 0;
    // For a damaged file: which check failed ("bad checksum", "cut short",
    // "no end mark", ...) and the offset of the frame where it failed.
    std::string damage;
    uint64_t offset = 0;
    // The name is a symbolic link: no snapshot writes one, and a restore
    // would read whatever file it points to.
    bool link = false;
};

// Checks the file name of dir: its size, and its integrity as the store's
// reader checks it, with the reason and offset of a damaged one.
FileCheck check_file(const std::string &dir, const std::string &name);
// The same check of the file at path, through a symbolic link as a reader
// goes (for show, which decodes the file a link points to).
FileCheck check_contents(const std::string &path);

// "ok", "missing", "damaged", "unreadable" or "bad".
const char *file_verdict(const FileCheck &f);
// What is wrong with a file that is not "ok", as a problem line says it:
// "missing", "bad checksum at offset 4120", "no end mark at offset 96", ...
std::string file_problem_text(const FileCheck &f);

// One problem the inspection found: the file (or the metatable entry) and
// the reason, with the offset where one is known.
struct Problem {
    std::string file;    // a file name, or the URI of a malformed entry
    std::string reason;  // "missing", "bad checksum", "not named by the metatable", ...
    bool has_offset = false;
    uint64_t offset = 0;
    std::string note;  // what follows from it, e.g. what a restore would rebuild
};
// "REASON at offset N (NOTE)", and the same led by "FILE: ".
std::string problem_reason_text(const Problem &p);
std::string problem_line(const Problem &p);

// A file of the directory that the metatable does not name.
struct UnnamedFile {
    std::string name;
    uint64_t size = 0;
    // A store file (a restore may rebuild it); false: any other file, which
    // a restore passes over.
    bool store_file = false;
    // A flat file: the volatile database a restore would rebuild from it.
    std::string rebuilds;
    // Written for the database in progress of a failed snapshot.
    bool of_failed_database = false;
};

struct EntryReport {
    MetatableEntry entry;
    std::vector<FileCheck> files;
    std::string problem;  // malformed entry or unnamable file
};

// A view whose base database the directory holds no entry for. The
// restore builds a view over a base already in the store (a caller may
// restore the bases from another directory first), so such a directory is
// intact; but a restore into a store without the base fails (not found).
struct ViewWithoutBase {
    std::string view;
    std::string base;
};
// The views of entries, in metatable order, whose base no entry names.
std::vector<ViewWithoutBase> views_without_base(const std::vector<MetatableEntry> &entries);
// The views of entries whose chain of bases, followed through the views of
// entries, comes back to a view of the chain (a view over itself, or views
// over each other): no restore builds them.
std::vector<std::string> views_waiting_for_themselves(const std::vector<MetatableEntry> &entries);
// "note: view V needs base B, which this directory does not hold: a restore
// into a store without B fails".
std::string view_without_base_note(const ViewWithoutBase &v);
// For a restore of dir into an empty store that failed with status st:
// when st is "not found" and a view's base is not in dir,
// " (view V needs base B, which DIR does not hold)", with how many more
// views lack theirs; read from dir's metatable. Empty otherwise.
std::string restore_failure_cause(uint32_t st, const std::string &dir);

struct InspectFindings {
    std::string dir;
    // Set when the directory is unusable as a whole (no such directory, no
    // or a damaged metatable, a metatable that cannot be read): one line
    // that says why; nothing else below is filled.
    std::string fatal;
    FileCheck metatable;
    // The snapshot that wrote the directory answered non-zero.
    std::optional<FailureMark> failure;
    std::vector<EntryReport> entries;
    // Files the metatable does not name, in name order, and the store's
    // temporary files (names beginning with '.'), which no restore reads.
    std::vector<UnnamedFile> unnamed;
    std::vector<std::string> temporary;
    // Every problem, in the order of the entries, then the unnamed files.
    std::vector<Problem> problem_list;
    // Views a restore into a store without their bases cannot build.
    std::vector<ViewWithoutBase> views_without_base;
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t problems = 0;  // problem_list.size()

    bool ok() const { return fatal.empty() && !failure && problems == 0; }
};

// The one verdict line: "intact" (followed by how many views need a base
// the directory does not hold, when any do), "failed snapshot: ...; a
// restore refuses this directory", or "N problems: FIRST PROBLEM ...", or
// the fatal line.
std::string verdict_line(const InspectFindings &r);

// Inspects the directory of a directory argument (a path or scheme:path).
InspectFindings inspect_snapshot_dir(const std::string &dirarg);

// The one line that says a snapshot failed, for the inspection and for the
// snapshot command: "snapshot failed: STATUS while writing URI".
std::string failed_snapshot_text(const FailureMark &mark);

// What a snapshot that failed left in dir, for the line that reports the
// failure: "DIR holds a failed snapshot" only when its metatable carries
// the failure mark; else that it holds a metatable without one, or that
// nothing was recorded (no metatable), with the reason the directory
// cannot be written to when it cannot ("DIR: Permission denied").
std::string failed_snapshot_leftover(const std::string &dir);

}  // namespace rerido::tool
