// One side of an upgrade as the tool runs it: the snapshot on the old
// software (pss2_snapshot_all_kernel2file) or the restore on the new one
// (pss2_snapshot_all_file2kernel), with the module log and the SDB trace
// opened on files, timed, and followed by the canonical dump of the store.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace rerido::tool {

struct SideOptions {
    std::string dir;         // directory argument, as the driver takes it
    std::string log_path;    // module log file (appended); empty: none
    std::string trace_path;  // SDB trace file (appended); empty: none
    std::string dump_path;   // canonical dump written after the run; empty: none
    // Snapshot only.
    bool has_pattern = false;
    std::string pattern;
    int32_t filter_mode = 0;
    bool has_target_version = false;
    std::string target_version;
    // Called with each module log line as the driver writes it (progress).
    std::function<void(const std::string &line)> on_log_line;
};

struct SideResult {
    uint32_t status = 0;       // the driver's status
    int64_t count = -1;        // the driver's count (-1: not returned)
    double seconds = 0.0;      // time of the driver call alone
    uint32_t dump_status = 0;  // pss_sim_dump's status when a dump was asked for
    int dump_errno = 0;        // errno after a failed dump (ENOSPC for a full device)
    std::string setup_error;   // a log or trace file that could not be opened
    // What the driver wrote to its module log in this run (kept in memory
    // whether or not a log file was asked for, so a full device cannot take
    // it away), and the database it names as the one that failed.
    std::string module_log;
    std::string failed_database;
};

// The status of a failed dump, led by "no space left on device" when the
// device was full or the file passed its size limit.
std::string dump_failure_text(const SideResult &r);

// What keeps a directory argument from being restored, as one message:
// no such directory or not one ("DIR: No such file or directory"), no
// metatable (not a snapshot directory, or an unfinished snapshot), or a
// metatable damaged or unreadable. Empty when it can be restored. Without
// a metatable the driver would still convert stray flat files and report
// success, which is not what an operator asked for.
std::string restore_dir_problem(const std::string &dirarg);

// Both return false only when the run could not start (setup_error says
// why); the driver's own outcome is in result->status.
bool run_snapshot_side(const SideOptions &opt, SideResult *result);
bool run_restore_side(const SideOptions &opt, SideResult *result);

}  // namespace rerido::tool
