// The library's share of the instructions of a snapshot and a restore,
// counted by callgrind: the benchmark runs itself under valgrind once per
// phase, collecting only inside the library's entry point of that phase
// (so the population's generation is left out), and sums the instructions
// of each object file.
#pragma once

#include <cstdint>
#include <string>

#include "population.h"

namespace bench {

struct InstructionShare {
    bool measured = false;
    std::string why;  // when not measured
    uint64_t snapshot_total = 0, snapshot_library = 0;
    uint64_t restore_total = 0, restore_library = 0;
};

// Runs `valgrind --tool=callgrind self __instructions PHASE PROFILE SEED DIR`
// for the snapshot and then the restore of profile into dir (which it
// empties afterwards). Not measured, with the reason, when valgrind is not
// installed or a run fails.
InstructionShare measure_instruction_share(const std::string &self, const std::string &profile,
                                           uint64_t seed, const std::string &dir);

// The child's side: the phase itself (snapshot: populate p, then
// pss2_snapshot_all_kernel2file into dir; restore:
// pss2_snapshot_all_file2kernel from dir). Returns the process exit status.
int instruction_phase(const std::string &phase, const rerido::population::Population &p,
                      const std::string &dir);

// Sums a callgrind output file's instructions per object file: *total all
// of them, *library those of the object whose path holds library_name.
// False when the file cannot be read or holds no figures.
bool sum_callgrind(const std::string &path, const std::string &library_name, uint64_t *total,
                   uint64_t *library);

}  // namespace bench
