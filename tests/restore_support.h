// Helpers of the restore tests: scratch directories, metatables built
// straight through the store, and readers for the module log, the traces
// and the stand-in's call log.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rerido2vore/rerido2vore.h>

#include "byte_order.h"
#include "pss_sim.h"
#include "pss_store.h"
#include "sim_fixture.h"
#include "trace.h"

namespace restore_test {

// A directory under the temporary area, removed with its files at the end.
class ScratchDir {
public:
    ScratchDir() {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/restore_test.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~ScratchDir() { remove_tree(path_); }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    static void remove_tree(const std::string &p) {
        if (p.empty()) return;
        if (DIR *d = opendir(p.c_str())) {
            while (struct dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                std::string child = p + "/" + n;
                struct stat sb;
                if (lstat(child.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
                    remove_tree(child);
                else
                    unlink(child.c_str());
            }
            closedir(d);
        }
        rmdir(p.c_str());
    }

private:
    std::string path_;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The 268-byte metatable record, laid out as the snapshot writes it. A
// baseuri of 256 characters or more fills the whole field (no terminating
// zero), which only a damaged metatable would hold.
inline std::string make_record(uint32_t raw_type, uint32_t uuid, const std::string &baseuri,
                               uint32_t filekind) {
    std::string rec(PSS2_METATABLE_REC_SIZE, '\0');
    rerido::put_be32(&rec[PSS2_METATABLE_OFF_TYPE], raw_type);
    rerido::put_be32(&rec[PSS2_METATABLE_OFF_UUID], uuid);
    memcpy(&rec[PSS2_METATABLE_OFF_BASEURI], baseuri.data(),
           std::min<size_t>(baseuri.size(), PSS2_METATABLE_BASEURI_SIZE));
    rerido::put_be32(&rec[PSS2_METATABLE_OFF_FILEKIND], filekind);
    return rec;
}

struct MetaEntry {
    std::string key;    // stored as given: add the terminating zero yourself
    std::string value;  // usually make_record(...)
};

// A metatable entry under uri with its terminating zero.
inline MetaEntry entry(const std::string &uri, uint32_t raw_type, uint32_t uuid,
                       const std::string &baseuri = "", uint32_t filekind = PSS2_FILEKIND_NONVOL) {
    return MetaEntry{uri + std::string(1, '\0'), make_record(raw_type, uuid, baseuri, filekind)};
}

inline std::string metatable_uri(const std::string &dir) {
    return "nonvolatile:" + dir + "/pss2_metatable";
}

// Writes dir's metatable straight through the store, with the parameters
// the snapshot uses. Returns the first failing status, 0 otherwise.
inline uint32_t write_metatable(const std::string &dir, const std::vector<MetaEntry> &entries) {
    pss2_params_t params = PSS2_PARAMS_DEFAULT_INIT;
    params.maxkeysz = 255;
    params.maxvalsz = PSS2_METATABLE_REC_SIZE;
    params.maxndkey = 0xffff;
    uint32_t st = 0;
    pss2_db_t *h =
        pss2_open(metatable_uri(dir).c_str(), PSS2_OPEN_CREATE, 0, nullptr, &params, &st);
    if (st != 0) return st;
    for (const MetaEntry &e : entries) {
        pss2_datum_t k{const_cast<char *>(e.key.data()), static_cast<uint32_t>(e.key.size())};
        pss2_datum_t v{const_cast<char *>(e.value.data()), static_cast<uint32_t>(e.value.size())};
        st = pss2_store(h, &k, &v);
        if (st != 0) break;
    }
    uint32_t cst = pss2_close(h);
    return st != 0 ? st : cst;
}

// A nonvolatile database file at uri ("nonvolatile:..."), as the snapshot
// writes one for an exclusive database or view.
inline uint32_t write_db_file(const std::string &uri, uint32_t uuid,
                              const std::vector<std::pair<std::string, std::string>> &kv,
                              const pss2_params_t *params = nullptr) {
    uint32_t st = 0;
    pss2_db_t *h = pss2_open(uri.c_str(), PSS2_OPEN_CREATE, uuid, nullptr, params, &st);
    if (st != 0) return st;
    for (const auto &[key, val] : kv) {
        pss2_datum_t k{const_cast<char *>(key.data()), static_cast<uint32_t>(key.size())};
        pss2_datum_t v{const_cast<char *>(val.data()), static_cast<uint32_t>(val.size())};
        st = pss2_store(h, &k, &v);
        if (st != 0) break;
    }
    uint32_t cst = pss2_close(h);
    return st != 0 ? st : cst;
}

// Entries of a volatile database (uri with scheme), read through a handle
// of its own. A missing database gives an empty list and *st its status.
inline std::vector<std::pair<std::string, std::string>> read_entries(const std::string &uri,
                                                                     uint32_t *st_out = nullptr,
                                                                     const char *base = nullptr) {
    std::vector<std::pair<std::string, std::string>> out;
    uint32_t st = 0;
    pss2_db_t *h = pss2_open(uri.c_str(), PSS2_OPEN_READ, 0, base, nullptr, &st);
    if (st_out != nullptr) *st_out = st;
    if (st != 0) return out;
    pss2_db_t *list[1] = {h};
    uint32_t pos = 0;
    pss2_move2location(list, 1, PSS2_POS_FIRST, &pos);
    while (pos == 0) {
        uint32_t s = 0;
        pss2_datum_t k = pss2_getkey(h, &s);
        pss2_datum_t v = pss2_getvalue(h, &s);
        out.emplace_back(std::string(static_cast<char *>(k.data), k.len),
                         std::string(static_cast<char *>(v.data), v.len));
        pss2_move2location(list, 1, PSS2_POS_NEXT, &pos);
    }
    pss2_close(h);
    return out;
}

// ---- Call log ----

inline std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (size_t i = 0, n = pss_sim_log_count(); i < n; ++i) {
        const char *e = pss_sim_log_entry(i);
        if (e != nullptr) out.emplace_back(e);
    }
    return out;
}

inline bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Calls of the log whose text begins with prefix, in order.
inline std::vector<std::string> calls_starting(const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &c : calls())
        if (starts_with(c, prefix)) out.push_back(c);
    return out;
}

// Index of the first call at or after from whose text begins with prefix,
// or -1.
inline long find_call(const std::vector<std::string> &log, const std::string &prefix,
                      long from = 0) {
    for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < log.size(); ++i)
        if (starts_with(log[i], prefix)) return static_cast<long>(i);
    return -1;
}

// True when the calls beginning with the given prefixes appear in this
// order (other calls may lie between them).
inline ::testing::AssertionResult calls_in_order(const std::vector<std::string> &log,
                                                 std::initializer_list<std::string> prefixes) {
    long at = 0;
    for (const std::string &p : prefixes) {
        long i = find_call(log, p, at);
        if (i < 0) {
            std::string all;
            for (const std::string &c : log) all += "  " + c + "\n";
            return ::testing::AssertionFailure()
                   << "no call \"" << p << "\" at or after position " << at << " in:\n"
                   << all;
        }
        at = i + 1;
    }
    return ::testing::AssertionSuccess();
}

// The handle name h<N> in the result of a call that returns one.
inline std::string handle_of(const std::string &call) {
    size_t at = call.rfind(" h");
    if (at == std::string::npos) return "";
    size_t end = call.find_first_not_of("0123456789", at + 2);
    return call.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// ---- Outlets ----

// The module log stream on a file of its own scratch directory (never in a
// snapshot directory); lines() gives each line's text after the
// 24-character timestamp and its blank.
class ModuleLog {
public:
    ModuleLog() : path_(home_.file("module.log")) { reopen(); }
    explicit ModuleLog(const ScratchDir &) : ModuleLog() {}
    ~ModuleLog() { issu_module_log_set(nullptr); }
    void reopen() { EXPECT_EQ(issu_module_log_open(path_.c_str()), 0u); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const std::string &l : split_lines(read_file(path_)))
            out.push_back(l.size() >= 25 ? l.substr(25) : l);
        return out;
    }
    void clear() const {
        FILE *f = fopen(path_.c_str(), "w");
        if (f) fclose(f);
    }

private:
    ScratchDir home_;
    std::string path_;
};

// Switches one of the SDB or store-library traces on into a scratch file
// for the scope; lines() gives each line's text after its prefix (after
// "thrid N " for the SDB trace, after the timestamp for the store trace).
class TraceCapture {
public:
    enum Which { Sdb, Store };
    explicit TraceCapture(Which which) : which_(which) {
        path_ = home_.file(which == Sdb ? "sdb.trace" : "store.trace");
        fp_ = fopen(path_.c_str(), "w");
        if (which_ == Sdb) {
            sdb_debug_fp = fp_;
            sdb_debug_enabled_by_app = 1;
        } else {
            libpss2_dbg_fp = fp_;
            libpss2_debugs_enabled = 1;
        }
    }
    ~TraceCapture() {
        if (which_ == Sdb) {
            sdb_debug_enabled_by_app = 0;
            sdb_debug_fp = nullptr;
        } else {
            libpss2_debugs_enabled = 0;
            libpss2_dbg_fp = nullptr;
        }
        if (fp_ != nullptr) fclose(fp_);
    }
    TraceCapture(const ScratchDir &, Which which) : TraceCapture(which) {}
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;
    std::vector<std::string> lines() const {
        if (fp_ != nullptr) fflush(fp_);
        std::vector<std::string> out;
        for (const std::string &l : split_lines(read_file(path_))) {
            if (which_ == Sdb) {
                size_t at = l.find(" thrid ");
                size_t sp = at == std::string::npos ? at : l.find(' ', at + 7);
                out.push_back(sp == std::string::npos ? l : l.substr(sp + 1));
            } else {
                // Calendar form: "YYYY-MM-DD HH:MM:SS.uuuuuu " (27 characters).
                out.push_back(l.size() >= 27 ? l.substr(27) : l);
            }
        }
        return out;
    }

private:
    ScratchDir home_;
    Which which_;
    std::string path_;
    FILE *fp_ = nullptr;
};

// ---- Fixture ----

// The shared fixture: an empty stand-in before each test, no handle open
// after it.
using FixtureBase = SimFixture;

}  // namespace restore_test
