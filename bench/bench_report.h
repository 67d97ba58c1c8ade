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

// A virtual machine that reports its free memory to the hypervisor gets it
// back at the cost of a fault in the host on its first use, which falls on
// whichever system happens to reuse it. The delay after which freed memory
// is reported, in ms; -1 where nothing is reported.
long page_reporting_delay_ms();
// A few lines on the processor, memory, kernel and the file system of dir,
// and the reporting delay in force.
std::string describe_machine(const std::string &dir);
std::string markdown(const Report &r);
std::string chart_svg(const Report &r);

}  // namespace bench
