// Reading the database in progress out of a module log.
#include "failure_subject.h"

#include <sstream>

namespace rerido::tool {

namespace {

// One line form: the text before the database and the text after it, and
// whether the line reports a failure of that database (else it starts work
// on it).
struct LineForm {
    const char *before;
    const char *after;  // nullptr: the database runs to the end of the line
    bool failure;
};

// The driver and step names are those the library writes; the texts after
// them are the trace lines of the snapshot and restore steps.
const LineForm kForms[] = {
    {"pss2_snapshot_all_kernel2file: write snapshot of ", " type ", true},
    {"pss2_snapshot_all_kernel2file: save ", " info in metatable failed", true},
    {"lpss_snapshot_all_to_pss: save ", " info in metatable failed", true},
    {"lpss_snapshot_all_to_pss: snapshot from ", " to ", true},
    {"lpss_snapshot_all_to_pss: getting the type of ", " failed", true},
    {"pss2_snapshot_all_kernel2file: uri ", " uuid ", false},
    {"doing snapshot for src:", " dest:", false},
    {"pss2_snapshot_all_file2kernel: failed to open ", ".", true},
    {"read_pss_file2kernel: uri ", ". uuid ", false},
};

const char kMetatableClose[] = "pss2_snapshot_all_kernel2file: close of metatable failed";
const char kMetatableCreate[] = "create_nonvol_metatable: create uri ";
const char kLeavingBulk[] = "pss2_snapshot_all_kernel2file: leaving bulk mode failed";
const char kFlatFilePass[] = "call pss2_all_ff2volatile: ";
const char kFastPassCopy[] = "lpss_snapshot_all_to_pss: Snapshot ";

bool ends_with(const std::string &s, const char *tail) {
    size_t n = std::char_traits<char>::length(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string without_scheme(const std::string &uri) {
    size_t colon = uri.find(':');
    size_t slash = uri.find('/');
    // A scheme is the text before a ':' that comes before any '/'.
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash))
        return uri.substr(colon + 1);
    return uri;
}

// The text between before and after in line, when line holds before.
bool between(const std::string &line, const char *before, const char *after, std::string *out) {
    size_t at = line.find(before);
    if (at == std::string::npos) return false;
    size_t from = at + std::char_traits<char>::length(before);
    size_t to = after == nullptr ? line.size() : line.rfind(after);
    if (to == std::string::npos || to < from) return false;
    *out = line.substr(from, to - from);
    return true;
}

}  // namespace

std::string failure_subject(const std::string &module_log) {
    std::string in_progress, failed;
    bool failure_seen = false;
    std::istringstream in(module_log);
    for (std::string line; std::getline(in, line);) {
        std::string db;
        auto failure = [&](const std::string &what) {
            if (!failure_seen) failed = what;
            failure_seen = true;
        };
        if (line.find(kMetatableClose) != std::string::npos) {
            failure("pss2_metatable");
            continue;
        }
        if (between(line, kMetatableCreate, " ec 0x", &db)) {
            if (!ends_with(line, " ec 0x0")) failure(without_scheme(db));
            continue;
        }
        if (between(line, kFastPassCopy, " into flatfile base DB ", &db)) {
            if (!ends_with(line, " err 0x0.")) failure(without_scheme(db));
            continue;
        }
        if (line.find(kLeavingBulk) != std::string::npos || line.find(kFlatFilePass) != std::string::npos) {
            // Past the walk: what fails now is no one database's.
            in_progress.clear();
            if (line.find(kLeavingBulk) != std::string::npos) failure("");
            continue;
        }
        for (const LineForm &f : kForms) {
            if (!between(line, f.before, f.after, &db)) continue;
            if (f.failure) {
                failure(without_scheme(db));
            } else {
                in_progress = without_scheme(db);
            }
            break;
        }
    }
    return failure_seen ? failed : in_progress;
}

}  // namespace rerido::tool
