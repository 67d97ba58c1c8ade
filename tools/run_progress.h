// Progress of a long run as counts: the phase that runs, databases done of
// N and bytes, with the database under way. For the snapshot and the
// restore the databases are learnt from the module log lines the driver
// writes, read as failure_subject reads them, so the progress and the name
// of a failing database agree; the dump and the comparison give their
// counts themselves.
#pragma once

#include <cstdint>
#include <string>

namespace rerido::tool {

class RunProgress {
public:
    // phase: "snapshot", "restore"; total: databases the run will walk
    // (0 when unknown); dir: the snapshot directory, whose size is the
    // bytes written (snapshot) or, measured once, the bytes to read
    // (restore).
    RunProgress(std::string phase, uint64_t total, std::string dir, bool writing);
    // Progress fed by counts(): phase "dump" or "compare"; bytes_word says
    // what the bytes are ("written", "read").
    RunProgress(std::string phase, const char *bytes_word);
    // One module log line.
    void line(const std::string &text);
    // Databases done of total (0: unknown) and the bytes so far.
    void counts(uint64_t done, uint64_t total, uint64_t bytes);
    // counts() in the shape of pss_sim_dump_progress's callback; ctx is the
    // RunProgress.
    static void dump_counts(void *ctx, uint32_t done, uint32_t total, uint64_t bytes);

    uint64_t started() const { return started_; }
    const std::string &current() const { return current_; }
    // The progress text as it stands: "snapshot: 3 of 40 databases, 1.2 MiB
    // written, at cfg/a"; "compare: 3 of 40 databases, 1.2 MiB read".
    std::string text() const;

private:
    void show(bool force);

    std::string phase_;
    uint64_t total_;
    std::string dir_;
    const char *bytes_word_;
    bool from_dir_;  // the bytes are the directory's, measured as it grows
    uint64_t started_ = 0;
    uint64_t done_ = 0;
    uint64_t bytes_ = 0;
    std::string current_;
    double last_shown_ = 0.0;
};

// Bytes of the regular files directly in dir.
uint64_t directory_bytes(const std::string &dir);

// The metatable's entries: the number of databases a restore of dir will
// walk, for its progress (0 when it cannot be read; the restore says why).
uint64_t restore_total(const std::string &dir);

}  // namespace rerido::tool
