// What every phase of the benchmark shares: the clock, the memory of this
// process, the files of a snapshot's payload, cold files, and the phase
// runner that gives each phase a process of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "population.h"

namespace bench {

namespace pop = rerido::population;

double now();

// ---- memory of this process ----
uint64_t rss_bytes();
// The part of the RSS that holds data: anonymous memory, the heap, the
// stack and mapped data files, without the pages of the program's and its
// libraries' files (code and constants), which the first call of a
// function brings in and which every process of the system shares.
uint64_t data_rss_bytes();
// Starts the peak RSS afresh from the current RSS (falls back to the
// peak of the whole process where the kernel cannot).
void reset_peak_rss();
uint64_t peak_rss_bytes();

// ---- the payload of a snapshot ----
struct Record {
    std::string key, val;
};
struct PayloadFile {
    std::string name;
    std::vector<Record> records;  // in key order
    uint64_t bytes = 0;
};
// The files a snapshot of the population writes, each with the keys and
// values it holds: the metatable, one file per exclusive database, view,
// type-7 and LPSS database, two per LSDB (view records and base).
std::vector<PayloadFile> payload_files(const pop::Population &p);

// ---- files ----
bool write_all(int fd, const char *p, size_t n);
// Reads a whole file into a malloc'd buffer (*size its length); nullptr
// when it cannot be read.
char *read_file(const std::string &path, size_t *size);
bool syncfs_dir(const std::string &dir);
void clear_dir(const std::string &dir);
void dir_usage(const std::string &dir, uint64_t *files, uint64_t *bytes);
// Makes every file under dir cold: written back, then dropped from the page
// cache, so the next read comes from the disk.
void evict_dir(const std::string &dir);
// A cheap sum over every byte, so that a reader really touches what it read.
uint64_t touch(const void *p, size_t n);

// ---- phases ----
struct PhaseResult {
    int ok = 0;
    double seconds = 0;
    uint64_t peak_rss = 0;    // peak during the timed work
    uint64_t base_rss = 0;    // when the timed work started
    uint64_t end_rss = 0;     // when it ended
    uint64_t store_rss = 0;   // the populated store (snapshot phases)
    uint64_t base_data = 0;   // data_rss_bytes() when the timed work started
    uint64_t end_data = 0;    // and when it ended
    uint64_t store_data = 0;  // the populated store's data_rss_bytes() growth
    uint64_t files = 0;
    uint64_t disk_bytes = 0;  // bytes in the files
    uint64_t checked = 0;     // entries compared with the population, untimed
    double write_ns = 0;      // ns per store of new keys, untimed (ours)
    uint64_t writes = 0;
    char error[200] = {0};
};

struct PhaseArgs {
    const pop::Population *pop;
    std::string dir;
    bool sync = true;  // snapshot phases: durable or not
};

using PhaseFn = void (*)(const PhaseArgs &, PhaseResult *);
// Runs fn in a child process and returns what it reported.
PhaseResult run_phase(PhaseFn fn, const PhaseArgs &args);

// Starts the timed part of a phase: earlier dirty data is written first
// (so the phase's own sync does not pay for it), the peak RSS restarts.
double begin_timed(PhaseResult *r);
void end_timed(PhaseResult *r, double t0);
// The end of a timed write of files into a.dir: one syncfs when the phase
// is durable, the timing, the files and bytes written, and r->ok.
void end_timed_write(const PhaseArgs &a, PhaseResult *r, double t0);
void fail(PhaseResult *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The hash of the limit's open-addressing index of records by key: what
// any load that serves lookups must at least build.
uint64_t key_hash(const char *p, size_t n);

// The records of a file that a restore's check compares: all of them up to
// 100, else 100 spread evenly and the first record of every value length
// not among those.
std::vector<size_t> sample_records(const std::vector<Record> &records);

}  // namespace bench
