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

LogLineSubject read_log_line(const std::string &line) {
    LogLineSubject r;
    std::string db;
    auto failure = [&](const std::string &what) {
        r.kind = LogLineSubject::kFailure;
        r.database = what;
        return r;
    };
    if (line.find(kMetatableClose) != std::string::npos) return failure("pss2_metatable");
    if (between(line, kMetatableCreate, " ec 0x", &db)) {
        if (!ends_with(line, " ec 0x0")) return failure(without_scheme(db));
        return r;
    }
    if (between(line, kFastPassCopy, " into flatfile base DB ", &db)) {
        if (!ends_with(line, " err 0x0.")) return failure(without_scheme(db));
        // Written after the copy: one more database done.
        r.kind = LogLineSubject::kStart;
        r.database = without_scheme(db);
        return r;
    }
    if (line.find(kLeavingBulk) != std::string::npos ||
        line.find(kFlatFilePass) != std::string::npos) {
        r.kind = LogLineSubject::kPastWalk;
        r.past_walk_failed = line.find(kLeavingBulk) != std::string::npos;
        return r;
    }
    for (const LineForm &f : kForms) {
        if (!between(line, f.before, f.after, &db)) continue;
        if (f.failure) return failure(without_scheme(db));
        r.kind = LogLineSubject::kStart;
        r.database = without_scheme(db);
        return r;
    }
    return r;
}

std::string failure_subject(const std::string &module_log) {
    std::string in_progress, failed;
    bool failure_seen = false;
    auto failure = [&](const std::string &what) {
        if (!failure_seen) failed = what;
        failure_seen = true;
    };
    std::istringstream in(module_log);
    for (std::string line; std::getline(in, line);) {
        LogLineSubject s = read_log_line(line);
        switch (s.kind) {
            case LogLineSubject::kNone: break;
            case LogLineSubject::kStart: in_progress = s.database; break;
            case LogLineSubject::kFailure: failure(s.database); break;
            case LogLineSubject::kPastWalk:
                in_progress.clear();
                if (s.past_walk_failed) failure("");
                break;
        }
    }
    return failure_seen ? failed : in_progress;
}

}  // namespace rerido::tool
