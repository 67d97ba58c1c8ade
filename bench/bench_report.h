// The benchmark's report of one run: Markdown tables with the machine and
// the spread of the repeated runs, and a chart (SVG) of the same figures.
#pragma once

#include <string>
#include <vector>

#include "bench_support.h"
#include "instruction_share.h"

namespace bench {

// One column's side: ours, the limit or a peer.
struct System {
    std::string name;
    PhaseFn snapshot;
    bool unsynced;  // has a figure without syncs
    PhaseFn restore;
    std::string durability, restored;
    std::string dir;
};

// Readers of the read floor at once: as many as the disk serves in
// parallel here (64 readers were no faster on the large shapes).
constexpr int kFloorReaders = 16;

// Every repeated run of one system on one profile.
struct Runs {
    std::vector<PhaseResult> unsynced, durable, restore;
    std::vector<PhaseResult> read_floor;  // ours only: its files read cold by many readers
};

struct ProfileRun {
    std::string profile;
    pop::Summary summary;
    std::vector<Runs> runs;  // per system, in Report::systems order
    int rounds = 0;          // runs of each phase of each system
};

struct Report {
    std::string machine;
    std::vector<System> systems;
    std::vector<ProfileRun> profiles;
    std::string instructions_profile;  // empty: not asked for
    InstructionShare instructions;
};

// A few lines on the processor, memory, kernel and the file system of dir.
std::string describe_machine(const std::string &dir);
std::string markdown(const Report &r);
std::string chart_svg(const Report &r);

}  // namespace bench
