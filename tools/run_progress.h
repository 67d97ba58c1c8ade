// Progress of a long run as counts: the phase that runs, databases done of
// N and bytes, with the database under way. The databases are learnt from
// the module log lines the driver writes, read as failure_subject reads
// them, so the progress and the name of a failing database agree.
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
    // One module log line.
    void line(const std::string &text);
    // Progress of a step with no counts of its own ("dump", "compare").
    static void step(const char *phase, const std::string &what);

    uint64_t started() const { return started_; }
    const std::string &current() const { return current_; }
    // The progress text as it stands: "snapshot: 3 of 40 databases, 1.2 MiB
    // written, at cfg/a".
    std::string text() const;

private:
    void show(bool force);

    std::string phase_;
    uint64_t total_;
    std::string dir_;
    bool writing_;
    uint64_t started_ = 0;
    uint64_t bytes_ = 0;
    std::string current_;
    double last_shown_ = 0.0;
};

// Bytes of the regular files directly in dir.
uint64_t directory_bytes(const std::string &dir);

}  // namespace rerido::tool
