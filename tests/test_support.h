// Helpers shared by the test programs: scratch directories and whole-file
// reads, the stand-in's call log, one trace outlet captured for a scope,
// and the entries of a database read back through the store.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <rerido2vore/rerido2vore.h>

#include "byte_order.h"
#include "pss_sim.h"
#include "pss_store.h"
#include "trace.h"

namespace test_support {

using Entries = std::vector<std::pair<std::string, std::string>>;

// ---- Files ----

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

// A directory under the temporary area ($TMPDIR, else /tmp), removed with
// everything in it at the end.
class ScratchDir {
public:
    ScratchDir() {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/rerido_test.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // The directory as a URI of the nonvolatile scheme.
    std::string nv() const { return "nonvolatile:" + path_; }
    std::string nv(const std::string &name) const { return nv() + "/" + name; }
    // Names of the regular files directly inside, sorted.
    std::set<std::string> files() const {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(path_, ec))
            if (e.is_regular_file()) out.insert(e.path().filename().string());
        return out;
    }
    // Removes the regular files directly inside.
    void remove_files() const {
        std::error_code ec;
        for (const std::string &f : files()) std::filesystem::remove(file(f), ec);
    }

private:
    std::string path_;
};

// ---- Call log ----

// The stand-in's call log, one line "name(args) -> result" a call.
inline std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (size_t i = 0, n = pss_sim_log_count(); i < n; ++i)
        if (const char *e = pss_sim_log_entry(i)) out.emplace_back(e);
    return out;
}

inline bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The lines of a list (a call log taken earlier, say) that begin with
// prefix, in order.
inline std::vector<std::string> lines_starting(const std::vector<std::string> &lines,
                                               const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &l : lines)
        if (starts_with(l, prefix)) out.push_back(l);
    return out;
}

// Logged calls whose text begins with prefix, in order.
inline std::vector<std::string> calls_starting(const std::string &prefix) {
    return lines_starting(calls(), prefix);
}

// The names of the logged calls, in order.
inline std::vector<std::string> call_names() {
    std::vector<std::string> out;
    for (const std::string &c : calls()) out.push_back(c.substr(0, c.find('(')));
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

// Lines of a list, each indented on a line of its own (for failure texts).
inline std::string join(const std::vector<std::string> &v) {
    std::string out;
    for (const std::string &s : v) out += "  " + s + "\n";
    return out;
}

// True when the calls of log beginning with the given prefixes appear in
// this order (other calls may lie between them).
inline ::testing::AssertionResult calls_in_order(const std::vector<std::string> &log,
                                                 std::initializer_list<std::string> prefixes) {
    long at = 0;
    for (const std::string &p : prefixes) {
        long i = find_call(log, p, at);
        if (i < 0)
            return ::testing::AssertionFailure()
                   << "no call \"" << p << "\" at or after position " << at << " in:\n"
                   << join(log);
        at = i + 1;
    }
    return ::testing::AssertionSuccess();
}

// The same over the whole call log so far.
inline ::testing::AssertionResult calls_in_order(std::initializer_list<std::string> prefixes) {
    return calls_in_order(calls(), prefixes);
}

// The handle name h<N> in the result of a call that returns one.
inline std::string handle_of(const std::string &call) {
    size_t at = call.rfind("-> h");
    if (at == std::string::npos) return "";
    size_t end = call.find_first_not_of("0123456789", at + 4);
    return call.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

// ---- Traces ----

// Switches the SDB trace or the store-library trace on into a temporary
// file for the scope; lines() gives each line's text after its prefix
// (after "thrid N " for the SDB trace, after the calendar timestamp for the
// store trace). raw_sdb_time writes the SDB trace's timestamps unformatted.
class TraceCapture {
public:
    enum Which { Sdb, Store };
    explicit TraceCapture(Which which, bool raw_sdb_time = false)
        : which_(which), raw_(which == Sdb && raw_sdb_time) {
        fp_ = tmpfile();
        if (which_ == Sdb) {
            sdb_debug_fp = fp_;
            if (raw_) sdb_debug_unformat = 1;
            sdb_debug_enabled_by_app = 1;
        } else {
            libpss2_dbg_fp = fp_;
            libpss2_debugs_enabled = 1;
        }
    }
    ~TraceCapture() {
        if (which_ == Sdb) {
            sdb_debug_enabled_by_app = 0;
            if (raw_) sdb_debug_unformat = 0;
            sdb_debug_fp = nullptr;
        } else {
            libpss2_debugs_enabled = 0;
            libpss2_dbg_fp = nullptr;
        }
        if (fp_ != nullptr) fclose(fp_);
    }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const std::string &l : split_lines(text())) {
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
    // Forgets what was written so far.
    void clear() {
        if (fp_ == nullptr) return;
        fflush(fp_);
        if (ftruncate(fileno(fp_), 0) == 0) rewind(fp_);
    }
    bool has(const std::string &line) const {
        for (const std::string &l : lines())
            if (l == line) return true;
        return false;
    }
    size_t count_starting(const std::string &prefix) const {
        size_t n = 0;
        for (const std::string &l : lines())
            if (starts_with(l, prefix)) ++n;
        return n;
    }

private:
    // Everything written so far; the stream stays at its end.
    std::string text() const {
        if (fp_ == nullptr) return "";
        fflush(fp_);
        long end = ftell(fp_);
        if (end <= 0) return "";
        std::string t(static_cast<size_t>(end), '\0');
        rewind(fp_);
        t.resize(fread(t.data(), 1, t.size(), fp_));
        fseek(fp_, 0, SEEK_END);
        return t;
    }

    Which which_;
    bool raw_;
    FILE *fp_ = nullptr;
};

// ---- Databases through the store ----

inline pss2_datum_t datum(const std::string &s) {
    return pss2_datum_t{const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
}

inline std::string be32(uint32_t v) {
    std::string s(4, '\0');
    rerido::put_be32(s.data(), v);
    return s;
}

inline std::string metatable_uri(const std::string &dir) {
    return "nonvolatile:" + dir + "/pss2_metatable";
}

// The 268-byte metatable record, laid out as the snapshot writes it. A
// baseuri of 256 characters or more fills the whole field (no terminating
// zero), which only a damaged metatable would hold.
inline std::string make_record(uint32_t raw_type, uint32_t uuid, const std::string &baseuri,
                               uint32_t filekind) {
    std::string rec(PSS2_METATABLE_REC_SIZE, '\0');
    rerido::put_be32(&rec[PSS2_METATABLE_OFF_TYPE], raw_type);
    rerido::put_be32(&rec[PSS2_METATABLE_OFF_UUID], uuid);
    baseuri.copy(&rec[PSS2_METATABLE_OFF_BASEURI],
                 std::min<size_t>(baseuri.size(), PSS2_METATABLE_BASEURI_SIZE));
    rerido::put_be32(&rec[PSS2_METATABLE_OFF_FILEKIND], filekind);
    return rec;
}

// Creates the database uri (with scheme) owned by uuid, with params (null:
// the store's defaults), and stores the entries in order. Returns the first
// failing status, the close's included; 0 otherwise.
inline uint32_t write_entries(const std::string &uri, uint32_t uuid, const Entries &kv,
                              const pss2_params_t *params = nullptr) {
    uint32_t st = 0;
    pss2_db_t *h = pss2_open(uri.c_str(), PSS2_OPEN_CREATE, uuid, nullptr, params, &st);
    if (st != 0) return st;
    for (const auto &[key, val] : kv) {
        pss2_datum_t k = datum(key), v = datum(val);
        st = pss2_store(h, &k, &v);
        if (st != 0) break;
    }
    uint32_t cst = pss2_close(h);
    return st != 0 ? st : cst;
}

// Entries of a database (uri with scheme, base the base URI of a view or
// null), in walk order, through a handle of its own. *st_out (may be null)
// receives the status of the open; a database that cannot be opened gives
// an empty list.
inline Entries read_entries(const std::string &uri, uint32_t *st_out = nullptr,
                            const char *base = nullptr) {
    Entries out;
    uint32_t st = 0;
    pss2_db_t *h = pss2_open(uri.c_str(), PSS2_OPEN_READ, 0, base, nullptr, &st);
    if (st_out != nullptr) *st_out = st;
    if (st != 0) return out;
    uint32_t pos = 0;
    pss2_move2location(&h, 1, PSS2_POS_FIRST, &pos);
    while (pos == 0) {
        uint32_t s = 0;
        pss2_datum_t k = pss2_getkey(h, &s);
        std::string key(static_cast<char *>(k.data), k.len);
        pss2_datum_t v = pss2_getvalue(h, &s);
        out.emplace_back(std::move(key), std::string(static_cast<char *>(v.data), v.len));
        pss2_move2location(&h, 1, PSS2_POS_NEXT, &pos);
    }
    pss2_close(h);
    return out;
}

}  // namespace test_support
