/*
 * Measures how much of a snapshot and a restore is spent inside one library, by running this same
 * program under callgrind once per phase and parsing what callgrind writes. The parent and the
 * child share nothing but the argument list, the exit status and the files on disk. The restore
 * run reads what the snapshot run left in the directory, so the phases must run in that order and
 * the directory is emptied only after the last one.
 */
#include "instruction_share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <rerido2vore/rerido2vore.h>

#include "bench_support.h"
#include "pss_sim.h"

namespace bench {
namespace {

// Takes the first executable match in PATH order and skips empty entries. An empty result means
// nothing was found.
std::string find_in_path(const char *name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string d;
    while (std::getline(dirs, d, ':')) {
        if (d.empty()) continue;
        std::string f = d + "/" + name;
        if (access(f.c_str(), X_OK) == 0) return f;
    }
    return "";
}

// Runs argv with its output discarded; true when it exits with 0.
bool run_quietly(const std::vector<std::string> &argv) {
    // The pointers borrow from argv, which outlives the child's use of them. The array is built
    // before the fork, so the child allocates nothing.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and 127 makes the parent see a failure.
        _exit(127);
    }
    int ws = 0;
    if (waitpid(pid, &ws, 0) != pid) return false;
    return WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

// "(id) name" or "(id)": the id, and the name when given.
void parse_named(const std::string &s, std::string *id, std::string *name) {
    // For "(3) /lib/x.so" close is 2, so the id is "3" and the name starts at index 4. For "(3)"
    // the name is empty. Text without parentheses serves as both id and name.
    size_t close = s.find(')');
    if (s.empty() || s[0] != '(' || close == std::string::npos) {
        *id = s;
        *name = s;
        return;
    }
    *id = s.substr(1, close - 1);
    *name = close + 2 <= s.size() ? s.substr(close + 2) : "";
}

}  // namespace

bool sum_callgrind(const std::string &path, const std::string &library_name, uint64_t *total,
                   uint64_t *library) {
    std::ifstream in(path);
    if (!in) return false;
    std::map<std::string, std::string> objects;  // id -> path
    std::map<std::string, uint64_t> self;        // id -> instructions
    std::string line, current;
    bool call_cost = false;  // the line after calls= is a call's inclusive cost
    bool any = false;
    while (std::getline(in, line)) {
        // The callee's own cost lines already hold these instructions, so adding the inclusive
        // cost would count them twice.
        if (call_cost) {
            call_cost = false;
            continue;
        }
        // Both forms can introduce an id's name, but only "ob=" changes the object that the
        // following cost lines belong to.
        if (line.compare(0, 3, "ob=") == 0 || line.compare(0, 4, "cob=") == 0) {
            const bool own = line[0] == 'o';
            std::string id, name;
            parse_named(line.substr(own ? 3 : 4), &id, &name);
            if (!name.empty()) objects[id] = name;
            if (own) current = id;
        } else if (line.compare(0, 6, "calls=") == 0) {
            call_cost = true;
        } else if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) ||
                                     line[0] == '+' || line[0] == '-' || line[0] == '*')) {
            // A cost line: the position, then the instructions.
            std::istringstream f(line);
            // Kept as text because a position may be relative: "+3 12" gives position "+3" and 12
            // instructions.
            std::string position;
            uint64_t ir = 0;
            if (f >> position >> ir) {
                self[current] += ir;
                any = true;
            }
        }
    }
    // Without a single cost line the outputs stay untouched.
    if (!any) return false;
    *total = *library = 0;
    for (const auto &[id, ir] : self) {
        *total += ir;
        auto o = objects.find(id);
        if (o != objects.end() && o->second.find(library_name) != std::string::npos) *library += ir;
    }
    return true;
}

InstructionShare measure_instruction_share(const std::string &self, const std::string &profile,
                                           uint64_t seed, const std::string &dir) {
    InstructionShare s;
    const std::string valgrind = find_in_path("valgrind");
    if (valgrind.empty()) {
        s.why = "valgrind is not installed";
        return s;
    }
    const struct {
        const char *phase, *entry;
        uint64_t *total, *library;
    } phases[] = {
        {"snapshot", "pss2_snapshot_all_kernel2file", &s.snapshot_total, &s.snapshot_library},
        {"restore", "pss2_snapshot_all_file2kernel", &s.restore_total, &s.restore_library},
    };
    const std::string out = dir + ".callgrind";
    for (const auto &ph : phases) {
        // Removes the earlier phase's output, so a run that writes none cannot be summed from old
        // figures.
        std::remove(out.c_str());
        if (!run_quietly({valgrind, "--tool=callgrind", "--callgrind-out-file=" + out,
                          std::string("--toggle-collect=") + ph.entry, self, "__instructions",
                          ph.phase, profile, std::to_string(seed), dir}) ||
            !sum_callgrind(out, "librerido2vore.so", ph.total, ph.library)) {
            s.why = std::string("the ") + ph.phase + " under callgrind failed";
            break;
        }
    }
    std::remove(out.c_str());
    clear_dir(dir);
    // One failed phase leaves the whole result unmeasured, even if the snapshot figures were
    // already filled in.
    s.measured = s.why.empty();
    return s;
}

// Only the snapshot branch empties dir and populates. The restore branch runs in a new process and
// needs the files that are there.
int instruction_phase(const std::string &phase, const rerido::population::Population &p,
                      const std::string &dir) {
    pss_sim_log_enable(0);
    if (phase == "snapshot") {
        clear_dir(dir);
        rerido::population::Summary sum;
        std::string err;
        if (rerido::population::populate(p, &sum, &err) != 0) return 1;
        uint32_t count = 0, verinfo[1] = {0};
        return pss2_snapshot_all_kernel2file(dir.c_str(), &count, nullptr, 0, verinfo) == 0 ? 0 : 1;
    }
    if (phase == "restore") {
        int32_t count = 0;
        return pss2_snapshot_all_file2kernel(dir.c_str(), &count) == 0 ? 0 : 1;
    }
    // An unknown phase gets its own status, apart from the 1 of a phase that failed.
    return 2;
}

}  // namespace bench
