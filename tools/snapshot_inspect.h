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
};

// "ok", "missing", "damaged", "unreadable" or "bad".
const char *file_verdict(const FileCheck &f);

struct EntryReport {
    MetatableEntry entry;
    std::vector<FileCheck> files;
    std::string problem;  // malformed entry or unnamable file
};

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
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t problems = 0;  // missing, damaged or unnamed files, malformed entries

    bool ok() const { return fatal.empty() && !failure && problems == 0; }
};

// Inspects the directory of a directory argument (a path or scheme:path).
InspectFindings inspect_snapshot_dir(const std::string &dirarg);

// The one line that says a snapshot failed, for the inspection and for the
// snapshot command: "snapshot failed: STATUS while writing URI".
std::string failed_snapshot_text(const FailureMark &mark);

}  // namespace rerido::tool
