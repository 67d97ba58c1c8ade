// What the fuzz harnesses share: a scratch directory of their own, trace
// outlets that write to /dev/null (so trace formatting runs on every
// input), files written through the stand-in (so their checksums are valid
// and the input reaches the library's own parsing), and the checks that end
// every run.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <rerido2vore/rerido2vore.h>

#include "pss_sim.h"
#include "pss_store.h"

namespace rerido::fuzz {

// Key/value pairs as the harness writes them into a file.
using Records = std::vector<std::pair<std::string, std::string>>;

// Parameters of every file a harness writes: wide enough for any key or
// value of an input, so that what reaches the library is what the input says.
inline pss2_params_t wide_params() {
    pss2_params_t p = PSS2_PARAMS_DEFAULT_INIT;
    p.maxkeysz = 4096;
    p.maxvalsz = 70000;
    return p;
}

// The scratch directory's path for the exit handler, which may run after
// the string that held it is gone.
inline char g_scratch_at_exit[4096];

// Removes the scratch directory and its files when the process exits.
inline void remove_scratch_at_exit() {
    if (g_scratch_at_exit[0] == '\0') return;
    if (DIR *d = opendir(g_scratch_at_exit)) {
        char path[sizeof g_scratch_at_exit + 256];
        while (struct dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            snprintf(path, sizeof path, "%s/%s", g_scratch_at_exit, e->d_name);
            unlink(path);
        }
        closedir(d);
    }
    rmdir(g_scratch_at_exit);
}

// A directory of this process under /dev/shm (or TMPDIR, or /tmp), made once
// and removed at exit.
inline const std::string &scratch_dir() {
    static const std::string dir = [] {
        std::string base;
        struct stat sb;
        if (const char *t = getenv("RERIDO_FUZZ_TMP"); t != nullptr && t[0] != '\0')
            base = t;
        else if (stat("/dev/shm", &sb) == 0 && S_ISDIR(sb.st_mode))
            base = "/dev/shm";
        else if (const char *t2 = getenv("TMPDIR"); t2 != nullptr && t2[0] != '\0')
            base = t2;
        else
            base = "/tmp";
        std::string tmpl = base + "/rerido_fuzz.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            fprintf(stderr, "fuzz harness: cannot make a scratch directory under %s\n",
                    base.c_str());
            abort();
        }
        snprintf(g_scratch_at_exit, sizeof g_scratch_at_exit, "%s", buf.data());
        atexit(remove_scratch_at_exit);
        return std::string(buf.data());
    }();
    return dir;
}

// Removes every entry directly inside dir (the harnesses make no
// subdirectories); makes dir again when it was removed.
inline void clear_dir(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        mkdir(dir.c_str(), 0700);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    for (const std::string &n : names) unlink((dir + "/" + n).c_str());
}

// Removes the scratch directory (tests call this at their end; the
// fuzzers leave it to the system's temporary area).
inline void remove_scratch_dir() {
    clear_dir(scratch_dir());
    rmdir(scratch_dir().c_str());
}

// Empties the stand-in for the next input, with its call log off (the
// harnesses read no log; faults are not armed).
inline void fresh_store() {
    pss_sim_reset();
    pss_sim_log_enable(0);
}

// Every trace outlet on, into /dev/null. The drivers close the module log
// at their end, so it is opened again before each driver call.
inline void traces_on() {
    static FILE *null_fp = fopen("/dev/null", "w");
    if (null_fp == nullptr) return;
    sdb_debug_fp = null_fp;
    sdb_debug_enabled_by_app = 1;
    libpss2_dbg_fp = null_fp;
    libpss2_debugs_enabled = 1;
}
inline void module_log_on() {
    issu_module_log_open("/dev/null");
}

// Runs end here: a handle left open is a fault of the library (every handle
// it opens it closes on every path), reported as a crash.
inline void check_no_open_handles(const char *harness) {
    int open = pss_sim_open_handles();
    if (open != 0) {
        fprintf(stderr, "%s: %d handle(s) left open\n", harness, open);
        abort();
    }
}

// A file name that is safe as one path component and never "." or "..":
// bytes outside [A-Za-z0-9_.-] become '_'; empty becomes "f".
inline std::string safe_name(const std::string &raw) {
    std::string out;
    for (unsigned char c : raw) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '-';
        out.push_back(ok ? static_cast<char>(c) : '_');
    }
    if (out.empty()) out = "f";
    if (out == "." || out == "..") out = "_" + out;
    return out;
}

// Writes a nonvolatile database file through the stand-in. Keys the store
// refuses (empty ones) are left out; the status of the first other refusal
// is returned, the file is closed either way.
inline uint32_t write_db_file(const std::string &uri, const Records &recs,
                              const pss2_params_t &params, uint32_t uuid = 0) {
    uint32_t st = 0;
    pss2_db_t *h = pss2_open(uri.c_str(), PSS2_OPEN_CREATE, uuid, nullptr, &params, &st);
    if (st != 0) return st;
    uint32_t result = 0;
    for (const auto &[k, v] : recs) {
        if (k.empty()) continue;
        pss2_datum_t key{const_cast<char *>(k.data()), static_cast<uint32_t>(k.size())};
        pss2_datum_t val{const_cast<char *>(v.data()), static_cast<uint32_t>(v.size())};
        uint32_t s = pss2_store(h, &key, &val);
        if (s != 0 && result == 0) result = s;
    }
    uint32_t c = pss2_close(h);
    return result != 0 ? result : c;
}

// Fills a volatile database made with pss_sim_create.
inline void put_records(const std::string &uri, const Records &recs) {
    for (const auto &[k, v] : recs)
        if (!k.empty())
            pss_sim_put(uri.c_str(), k.data(), static_cast<uint32_t>(k.size()), v.data(),
                        static_cast<uint32_t>(v.size()));
}

inline std::string be32(uint32_t v) {
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

// A 268-byte metatable record.
inline std::string metatable_record(uint32_t type, uint32_t uuid, const std::string &baseuri,
                                    uint32_t filekind) {
    std::string rec = be32(type) + be32(uuid);
    std::string base = baseuri.substr(0, PSS2_METATABLE_BASEURI_SIZE - 1);
    base.resize(PSS2_METATABLE_BASEURI_SIZE, '\0');
    return rec + base + be32(filekind);
}

}  // namespace rerido::fuzz
