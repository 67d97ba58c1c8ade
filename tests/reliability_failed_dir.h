// What a failed snapshot leaves behind, checked the way an upgrade would
// meet it: the directory restored in a fresh store through the library's
// own pss2_snapshot_all_file2kernel must answer non-zero, and
// `rerido2vore inspect` (its logic, run in-process) must fail it. The two
// exceptions: a directory exactly as it was before the snapshot, and one
// that holds no file of the store (no metatable, no data file).
#pragma once

#include <map>
#include <string>

#include "reliability_support.h"
#include "snapshot_inspect.h"

namespace rel {

// The check of one failed snapshot's directory; empty when it holds.
// before: the directory's files before the snapshot ran. *exempt tells
// whether one of the two exceptions applied (then nothing was restored).
// The volatile store is reset for the restore and left as it rebuilt.
inline std::string check_failed_snapshot_dir(const std::string &dir,
                                             const std::map<std::string, std::string> &before,
                                             bool *exempt) {
    const std::map<std::string, std::string> after = dir_contents(dir);
    *exempt = after == before || after.empty();
    if (*exempt) return "";
    std::string problems;
    auto problem = [&](const std::string &p) { problems += (problems.empty() ? "" : "; ") + p; };
    pss_sim_reset();
    int32_t count = 0;
    uint32_t st = restore(dir, &count);
    if (st == 0)
        problem("its directory restores with status 0 (" + std::to_string(count) + " databases)");
    if (pss_sim_open_handles() != 0) problem("the restore left a handle open");
    if (rerido::tool::inspect_snapshot_dir(dir).ok()) problem("inspect calls its directory intact");
    return problems;
}

// Failed snapshots per cause (the store call or allocation that failed):
// how many were swept, and how many of them left a directory that was
// restored (the others fell under an exception).
class FailedSnapshotTally {
public:
    void add(const std::string &cause, bool restored) {
        Count &c = by_cause_[cause];
        ++c.swept;
        c.restored += restored;
        ++total_.swept;
        total_.restored += restored;
    }
    // Prints and keeps the figures under the name prefix.
    void report(const std::string &prefix) const {
        report_figure((prefix + "_failed_swept").c_str(), total_.swept, "failed snapshots swept");
        report_figure(
            (prefix + "_failed_restored").c_str(), total_.restored,
            "of them restored in a fresh store: each answered non-zero and inspect exit 1");
        for (const auto &[cause, c] : by_cause_)
            note("reliability:   failed snapshot, %s: %d swept, %d restored", cause.c_str(),
                 c.swept, c.restored);
    }

private:
    struct Count {
        int swept = 0;
        int restored = 0;
    };
    std::map<std::string, Count> by_cause_;
    Count total_;
};

}  // namespace rel
