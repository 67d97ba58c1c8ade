// Helpers of the reliability tests (fault sweeps, crash test, damaged files,
// outside input): a generated population and what a restore carries of it,
// the canonical dump reduced to the carried databases, both drivers run
// with every trace outlet on, the call log, and scratch directories.
#pragma once

#include <dirent.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rerido2vore/rerido2vore.h>

#include "population.h"
#include "test_support.h"
#include "pss_sim.h"
#include "pss_store.h"
#include "store_walk.h"

namespace rel {

namespace pop = rerido::population;

// The helpers every test program shares.
using test_support::read_file;
inline std::vector<std::string> call_log() {
    return test_support::calls();
}
// The handle token (h<N>) a call got, from "-> h<N> st=0x0".
inline std::string result_handle(const std::string &line) {
    return test_support::handle_of(line);
}

// ---- files and directories ----

inline bool write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Names of the entries directly inside dir, sorted.
inline std::vector<std::string> dir_entries(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every file of dir, name to bytes (the snapshots make no subdirectories).
inline std::map<std::string, std::string> dir_contents(const std::string &dir) {
    std::map<std::string, std::string> out;
    for (const std::string &n : dir_entries(dir)) out[n] = read_file(dir + "/" + n);
    return out;
}

// Removes everything inside dir, subdirectories included.
inline void clear_dir(const std::string &dir) {
    for (const std::string &n : dir_entries(dir)) {
        const std::string p = dir + "/" + n;
        struct stat sb;
        if (lstat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
            clear_dir(p);
            rmdir(p.c_str());
        } else {
            unlink(p.c_str());
        }
    }
}

inline void put_dir_contents(const std::string &dir,
                             const std::map<std::string, std::string> &files) {
    clear_dir(dir);
    for (const auto &[n, bytes] : files) write_file(dir + "/" + n, bytes);
}

// A scratch directory on a memory file system where there is one (the
// sweeps write thousands of small snapshots), removed with its files.
class ScratchDir {
public:
    ScratchDir() {
        std::string base = "/tmp";
        struct stat sb;
        if (const char *t = getenv("RERIDO_RELIABILITY_TMP"); t != nullptr && t[0] != '\0')
            base = t;
        else if (stat("/dev/shm", &sb) == 0 && S_ISDIR(sb.st_mode) && access("/dev/shm", W_OK) == 0)
            base = "/dev/shm";
        std::string tmpl = base + "/rerido_rel.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~ScratchDir() {
        if (path_.empty()) return;
        clear_dir(path_);
        rmdir(path_.c_str());
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// ---- the call log ----

inline std::string call_name(const std::string &line) {
    return line.substr(0, line.find('('));
}

// The call and its arguments, without the result.
inline std::string call_part(const std::string &line) {
    size_t arrow = line.find(" -> ");
    return arrow == std::string::npos ? line : line.substr(0, arrow);
}

inline bool is_fault_line(const std::string &line) {
    return line.size() >= 8 && line.compare(line.size() - 8, 8, " [fault]") == 0;
}

// The first argument of a logged call when it is a quoted string, without
// its quotes (escapes kept as logged).
inline std::string first_string_arg(const std::string &line) {
    size_t open = line.find("(\"");
    if (open == std::string::npos) return "";
    size_t i = open + 2;
    std::string out;
    while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size()) out.push_back(line[i++]);
        out.push_back(line[i++]);
    }
    return out;
}

// ---- trace outlets ----

// Every outlet on into /dev/null, so that each failure line is formatted
// on the paths the sweeps reach; the module log is reopened before each
// driver call (the drivers close it).
class TracesOn {
public:
    TracesOn() {
        null_ = fopen("/dev/null", "w");
        sdb_debug_fp = null_;
        libpss2_dbg_fp = null_;
        sdb_debug_enabled_by_app = null_ != nullptr;
        libpss2_debugs_enabled = null_ != nullptr;
    }
    ~TracesOn() {
        sdb_debug_enabled_by_app = 0;
        libpss2_debugs_enabled = 0;
        sdb_debug_fp = nullptr;
        libpss2_dbg_fp = nullptr;
        issu_module_log_set(nullptr);
        if (null_ != nullptr) fclose(null_);
    }
    TracesOn(const TracesOn &) = delete;
    TracesOn &operator=(const TracesOn &) = delete;

private:
    FILE *null_ = nullptr;
};

// ---- the drivers ----

// The target-version source the sweeps pass, registered as a version that
// allows flat files, so the version check runs too.
constexpr uint32_t kVersionSource = 7;
constexpr const char kTargetVersion[] = "9.3(2)";

inline uint32_t snapshot(const std::string &dir, uint32_t *count = nullptr) {
    issu_module_log_open("/dev/null");
    const uint32_t verinfo[2] = {kVersionSource, 0};
    uint32_t c = 0;
    uint32_t st = pss2_snapshot_all_kernel2file(dir.c_str(), &c, nullptr, 0, verinfo);
    if (count != nullptr) *count = c;
    return st;
}

inline uint32_t restore(const std::string &dir, int32_t *count = nullptr) {
    issu_module_log_open("/dev/null");
    int32_t c = 0;
    uint32_t st = pss2_snapshot_all_file2kernel(dir.c_str(), &c);
    if (count != nullptr) *count = c;
    return st;
}

// ---- a population and what a restore carries ----

struct World {
    pop::Population population;
    pop::Summary summary;
    // Dump headers ("database \"<uri>\"") of the databases a restore
    // rebuilds: each carried database and, for an LSDB, its base database.
    std::vector<std::string> carried;
};

inline std::string escape_for_dump(const std::string &s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

inline std::string dump_header(const std::string &uri) {
    return "database \"" + escape_for_dump(uri) + "\"";
}

inline World make_world(const char *profile, uint64_t seed) {
    World w;
    std::string err;
    EXPECT_TRUE(pop::make_profile(profile, seed, &w.population, &err)) << err;
    w.summary = pop::summarize(w.population);
    for (const pop::CarriedDb &c : w.summary.carried_dbs) {
        w.carried.push_back(dump_header(c.uri));
        if (c.kind == pop::DbKind::Lsdb) w.carried.push_back(dump_header(c.uri + "_LSDB_"));
    }
    return w;
}

// Fills the (reset) stand-in with the world's population and registers the
// target version.
inline void populate(const World &w) {
    std::string err;
    uint32_t st = pop::populate(w.population, nullptr, &err);
    ASSERT_EQ(st, 0u) << err;
    pss_sim_set_version(kVersionSource, kTargetVersion);
}

// The canonical dump of the volatile store.
inline std::string dump_store() {
    ScratchDir d;
    std::string path = d.file("dump");
    EXPECT_EQ(pss_sim_dump(path.c_str()), 0u);
    std::string text = read_file(path);
    unlink(path.c_str());
    return text;
}

// The dump's blocks by their header line.
inline std::map<std::string, std::string> dump_blocks(const std::string &text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line, header, block;
    auto flush = [&] {
        if (!header.empty()) out[header] = block;
        header.clear();
        block.clear();
    };
    while (std::getline(in, line)) {
        if (line.rfind("database ", 0) == 0) {
            flush();
            header = line;
        } else if (line == "end") {
            flush();
        } else if (!header.empty()) {
            block += line + "\n";
        }
    }
    flush();
    return out;
}

// The dump restricted to the carried databases, in the world's order; a
// carried database that is absent shows as "absent".
inline std::string carried_dump(const World &w, const std::string &text,
                                const std::set<std::string> &leave_out = {}) {
    std::map<std::string, std::string> blocks = dump_blocks(text);
    std::string out;
    for (const std::string &h : w.carried) {
        if (leave_out.count(h) != 0) continue;
        auto it = blocks.find(h);
        out += h + "\n" + (it == blocks.end() ? std::string("  absent\n") : it->second);
    }
    return out;
}

// Number of databases in a dump.
inline size_t dump_database_count(const std::string &text) {
    return dump_blocks(text).size();
}

// The entries of a metatable file: key (NUL included) to record.
inline std::map<std::string, std::string> metatable_entries(const std::string &dir, uint32_t *st) {
    std::map<std::string, std::string> out;
    *st = rerido::store_walk::read_entries("nonvolatile:" + dir + "/pss2_metatable", &out);
    return out;
}

// "0x80480006".
inline std::string hex_status(uint32_t st) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%x", st);
    return buf;
}

inline uint32_t be32_at(const std::string &s, size_t off) {
    if (s.size() < off + 4) return 0;
    auto b = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(s[off + i]));
    };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Keeps a line of figures in reliability-figures/<test>.txt under the
// working directory (ctest runs the tests in the build's tests directory),
// so that CI can print every figure after the run; the file of a test is
// rewritten by each run of it.
inline void keep_figure_line(const std::string &line, const std::string &owner = "") {
    std::string name = owner;
    if (name.empty()) {
        const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
        name = t != nullptr ? std::string(t->test_suite_name()) + "." + t->name() : "figures";
    }
    static std::set<std::string> started;
    mkdir("reliability-figures", 0755);
    const std::string path = "reliability-figures/" + name + ".txt";
    FILE *f = fopen(path.c_str(), started.insert(name).second ? "w" : "a");
    if (f == nullptr) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

// A line of the report: printed and kept with the figures.
inline void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline void note(const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    printf("%s\n", line);
    fflush(stdout);
    keep_figure_line(line);
}

// A figure for the test report and the plain output the CI log keeps.
inline void report_figure(const char *name, long long value, const char *text) {
    ::testing::Test::RecordProperty(name, std::to_string(value));
    char line[512];
    snprintf(line, sizeof line, "reliability: %s = %lld (%s)", name, value, text);
    printf("%s\n", line);
    fflush(stdout);
    keep_figure_line(line);
}

}  // namespace rel
