// The inspection of a snapshot directory.
#include "snapshot_inspect.h"

#include <rerido2vore/status.h>

#include "pss_sim.h"
#include "tool_common.h"

namespace rerido::tool {

namespace {

FileCheck check_file(const std::string &dir, const std::string &name) {
    FileCheck f;
    f.name = name;
    std::string path = dir + "/" + name;
    f.exists = file_size(path, &f.size);
    f.status = f.exists ? pss_sim_verify_file(path.c_str(), &f.records) : PSS2_ERR_NOT_FOUND;
    return f;
}

}  // namespace

const char *file_verdict(const FileCheck &f) {
    if (!f.exists || f.status == PSS2_ERR_NOT_FOUND) return "missing";
    if (f.status == 0) return "ok";
    if (f.status == PSS2_ERR_DAMAGED) return "damaged";
    if (f.status == PSS2_ERR_IO) return "unreadable";
    return "bad";
}

std::string failed_snapshot_text(const FailureMark &mark) {
    return "snapshot failed: " + failure_text(mark.status, mark.uri);
}

InspectFindings inspect_snapshot_dir(const std::string &dirarg) {
    InspectFindings r;
    r.dir = dir_of_arg(dirarg);
    const std::string &dir = r.dir;
    if (dir.empty() || !is_directory(dir)) {
        r.fatal = dir + ": no such directory";
        return r;
    }
    r.metatable = check_file(dir, "pss2_metatable");
    const FileCheck &meta = r.metatable;
    if (meta.status != 0) {
        r.fatal = dir + "/pss2_metatable: " +
                  (meta.exists ? std::string(file_verdict(meta)) + " metatable, " + status_text(meta.status)
                               : std::string("no metatable: not a snapshot directory, or a snapshot that never started"));
        return r;
    }
    std::vector<MetatableEntry> entries;
    uint32_t st = read_metatable(dir, &entries, &r.failure);
    if (st != 0) {
        r.fatal = "reading " + dir + "/pss2_metatable failed: " + status_text(st);
        return r;
    }
    r.bytes = meta.size;
    TakenFiles taken;
    for (MetatableEntry &e : entries) {
        EntryReport er;
        er.entry = std::move(e);
        std::vector<std::string> names;
        std::string why;
        if (!er.entry.well_formed) {
            er.problem = "malformed entry";
        } else if (!entry_files(er.entry, &names, &why, &taken)) {
            er.problem = why;
        }
        for (const std::string &n : names) {
            er.files.push_back(check_file(dir, n));
            ++r.files;
            r.bytes += er.files.back().size;
            if (er.files.back().status != 0) ++r.problems;
        }
        if (!er.problem.empty()) ++r.problems;
        r.entries.push_back(std::move(er));
    }
    return r;
}

}  // namespace rerido::tool
