// Helpers of the shared-database engine tests: a fixture that resets the
// stand-in and checks for open handles, scratch directories, the SDB trace
// captured into a file, the call log, a failing allocator, and readers and
// writers of databases and LSDB special views straight through the store.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <rerido2vore/rerido2vore.h>

#include "byte_order.h"
#include "infra/pss/shared/sdb_gsync.h"
#include "pss_sim.h"
#include "pss_store.h"
#include "sim_fixture.h"

namespace sdbt {

using Entries = std::vector<std::pair<std::string, std::string>>;

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool file_exists(const std::string &path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

// A directory under the temporary area, removed with its files at the end.
class ScratchDir {
public:
    ScratchDir() {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                           "/sdb_test.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~ScratchDir() { remove_tree(path_); }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // The directory as a URI of the nonvolatile scheme.
    std::string nv() const { return "nonvolatile:" + path_; }
    std::string nv(const std::string &name) const { return nv() + "/" + name; }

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

// The SDB trace switched on, raw timestamps, into a file for the scope;
// lines() gives each line's text after "pid N thrid N ".
class SdbTrace {
public:
    SdbTrace() {
        fp_ = tmpfile();
        sdb_debug_fp = fp_;
        sdb_debug_unformat = 1;
        sdb_debug_enabled_by_app = 1;
    }
    ~SdbTrace() {
        sdb_debug_enabled_by_app = 0;
        sdb_debug_unformat = 0;
        sdb_debug_fp = nullptr;
        if (fp_ != nullptr) fclose(fp_);
    }
    SdbTrace(const SdbTrace &) = delete;
    SdbTrace &operator=(const SdbTrace &) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        if (fp_ == nullptr) return out;
        fflush(fp_);
        long end = ftell(fp_);
        std::string text(static_cast<size_t>(end), '\0');
        rewind(fp_);
        size_t got = fread(text.data(), 1, text.size(), fp_);
        text.resize(got);
        fseek(fp_, 0, SEEK_END);
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l)) {
            size_t at = l.find(" thrid ");
            size_t sp = at == std::string::npos ? at : l.find(' ', at + 7);
            out.push_back(sp == std::string::npos ? l : l.substr(sp + 1));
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
            if (l.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }

private:
    FILE *fp_ = nullptr;
};

inline std::string join(const std::vector<std::string> &v) {
    std::string out;
    for (const std::string &s : v) out += "  " + s + "\n";
    return out;
}

// ---- Call log ----

inline std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (size_t i = 0, n = pss_sim_log_count(); i < n; ++i)
        if (const char *e = pss_sim_log_entry(i)) out.emplace_back(e);
    return out;
}

inline bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Logged calls whose text begins with prefix, in order.
inline std::vector<std::string> calls_starting(const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &c : calls())
        if (starts_with(c, prefix)) out.push_back(c);
    return out;
}

// The size argument of the logged pss2_ops_init calls, in order.
inline std::vector<std::string> ops_init_sizes() {
    std::vector<std::string> out;
    for (const std::string &c : calls_starting("pss2_ops_init(")) {
        size_t a = c.find(", ");
        size_t b = c.find(", ", a + 2);
        out.push_back(c.substr(a + 2, b - a - 2));
    }
    return out;
}

// The names of the logged calls, in order.
inline std::vector<std::string> call_names() {
    std::vector<std::string> out;
    for (const std::string &c : calls()) out.push_back(c.substr(0, c.find('(')));
    return out;
}

inline long find_call(const std::vector<std::string> &log, const std::string &prefix,
                      long from = 0) {
    for (size_t i = static_cast<size_t>(from); i < log.size(); ++i)
        if (starts_with(log[i], prefix)) return static_cast<long>(i);
    return -1;
}

// The calls beginning with the given prefixes appear in this order.
inline ::testing::AssertionResult calls_in_order(std::initializer_list<std::string> prefixes) {
    std::vector<std::string> log = calls();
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

// The handle name h<N> in the result of a call that returns one.
inline std::string handle_of(const std::string &call) {
    size_t at = call.rfind("-> h");
    if (at == std::string::npos) return "";
    size_t end = call.find_first_not_of("0123456789", at + 4);
    return call.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

// ---- Failing allocator ----

// Makes the fail_at-th allocation of the engine from now fail (0: none) and
// counts the allocations and their sizes. Restores malloc at the end.
class AllocFaults {
public:
    explicit AllocFaults(unsigned fail_at = 0) {
        fail_at_ = fail_at;
        calls_ = 0;
        sizes_.clear();
        // Room enough that counting never allocates while measuring.
        sizes_.reserve(1 << 16);
        rerido::sdb::g_malloc = hook;
    }
    ~AllocFaults() { rerido::sdb::g_malloc = malloc; }
    AllocFaults(const AllocFaults &) = delete;
    AllocFaults &operator=(const AllocFaults &) = delete;
    void fail_at(unsigned k) {
        fail_at_ = calls_ + k;
    }
    unsigned calls() const { return calls_; }
    const std::vector<size_t> &sizes() const { return sizes_; }

private:
    static void *hook(size_t size) {
        ++calls_;
        sizes_.push_back(size);
        if (fail_at_ != 0 && calls_ == fail_at_) return nullptr;
        return malloc(size);
    }
    static inline unsigned fail_at_ = 0;
    static inline unsigned calls_ = 0;
    static inline std::vector<size_t> sizes_;
};

// Bytes the C heap holds for the program now.
inline size_t heap_in_use() { return mallinfo2().uordblks; }

// ---- Byte helpers ----

inline std::string be32(uint32_t v) {
    std::string s(4, '\0');
    rerido::put_be32(s.data(), v);
    return s;
}

inline std::string z(const char *name) { return std::string(name, std::strlen(name) + 1); }

// Key of a view record: version, flags, view key.
inline std::string view_key(uint32_t version, uint32_t flags, const std::string &key) {
    return be32(version) + be32(flags) + key;
}

inline pss2_datum_t datum(const std::string &s) {
    return pss2_datum_t{const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
}

// ---- Databases through the store ----

inline pss2_params_t big_params() {
    pss2_params_t p = PSS2_PARAMS_DEFAULT_INIT;
    p.maxkeysz = 1024;
    p.maxvalsz = 65536;
    return p;
}

// A database file at uri, created with the entries in order.
inline uint32_t write_db_file(const std::string &uri, const Entries &kv,
                              const pss2_params_t *params = nullptr) {
    pss2_params_t big = big_params();
    uint32_t st = 0;
    pss2_db_t *h = pss2_open(uri.c_str(), PSS2_OPEN_CREATE, 0, nullptr,
                             params != nullptr ? params : &big, &st);
    if (st != 0) return st;
    for (const auto &[key, val] : kv) {
        pss2_datum_t k = datum(key), v = datum(val);
        st = pss2_store(h, &k, &v);
        if (st != 0) break;
    }
    uint32_t cst = pss2_close(h);
    return st != 0 ? st : cst;
}

// A view snapshot holding the three special records and the view records.
inline uint32_t write_view_snapshot(const std::string &uri, uint32_t curr, uint32_t last,
                                    uint32_t n, const Entries &records) {
    Entries kv = {{z(rerido::sdb::kCurrTokenKey), be32(curr)},
                  {z(rerido::sdb::kLastCommitKey), be32(last)}};
    kv.insert(kv.end(), records.begin(), records.end());
    kv.emplace_back(z(rerido::sdb::kNrKeysKey), be32(n));
    return write_db_file(uri, kv);
}

// Entries of a database (uri with scheme), in walk order; *st_out the
// status of the open.
inline Entries read_entries(const std::string &uri, uint32_t *st_out = nullptr) {
    Entries out;
    uint32_t st = 0;
    pss2_db_t *h = pss2_open(uri.c_str(), PSS2_OPEN_READ, 0, nullptr, nullptr, &st);
    if (st_out != nullptr) *st_out = st;
    if (st != 0) return out;
    pss2_db_t *list[1] = {h};
    uint32_t pos = 0;
    pss2_move2location(list, 1, PSS2_POS_FIRST, &pos);
    while (pos == 0) {
        uint32_t s = 0;
        pss2_datum_t k = pss2_getkey(h, &s);
        std::string key(static_cast<char *>(k.data), k.len);
        pss2_datum_t v = pss2_getvalue(h, &s);
        out.emplace_back(key, std::string(static_cast<char *>(v.data), v.len));
        pss2_move2location(list, 1, PSS2_POS_NEXT, &pos);
    }
    pss2_close(h);
    return out;
}

inline pss2_params_t read_params(const std::string &uri, uint32_t *st_out = nullptr) {
    pss2_params_t p{};
    uint32_t st = 0;
    pss2_db_t *h = pss2_open(uri.c_str(), PSS2_OPEN_READ, 0, nullptr, nullptr, &st);
    if (st_out != nullptr) *st_out = st;
    if (st != 0) return p;
    pss2_get_params(h, &p);
    pss2_close(h);
    return p;
}

// One version of a key of an LSDB's special view.
struct Ver {
    uint32_t version;
    bool deleted;
    std::string value;
    bool operator==(const Ver &o) const {
        return version == o.version && deleted == o.deleted && (deleted || value == o.value);
    }
};
inline std::ostream &operator<<(std::ostream &os, const Ver &v) {
    return os << "{" << v.version << (v.deleted ? ",deleted" : ",\"" + v.value + "\"") << "}";
}
using SpecialView = std::map<std::string, std::vector<Ver>>;

struct LsdbState {
    uint32_t st = 0;
    uint32_t curr = 0, last = 0;
    SpecialView view;
};

// The special view and tokens of an LSDB (uri with scheme).
inline LsdbState read_lsdb(const std::string &uri) {
    LsdbState out;
    pss2_db_t *sdb = pss2_sdb_open(uri.c_str(), 0, 1, 0, &out.curr, &out.last, &out.st);
    if (out.st != 0) return out;
    uint32_t pos = 0;
    pss2_move2location(&sdb, 1, PSS2_POS_FIRST, &pos);
    while (pos == 0) {
        uint32_t s = 0;
        pss2_datum_t k = pss2_getkey(sdb, &s);
        std::string key(static_cast<char *>(k.data), k.len & 0x7fffffffu);
        pss2_datum_t kd = datum(key);
        uint32_t ver = 0;
        pss2_datum_t val{nullptr, 0};
        for (uint32_t r = lsdb_view_ver_move2loc(sdb, PSS2_POS_FIRST, &kd, &ver, &val); r == 0;
             r = lsdb_view_ver_move2loc(sdb, PSS2_POS_NEXT, &kd, &ver, &val)) {
            bool del = (val.len & 0x80000000u) != 0;
            out.view[key].push_back(
                Ver{ver, del,
                    del ? std::string()
                        : std::string(static_cast<char *>(val.data), val.len & 0x7fffffffu)});
        }
        pss2_move2location(&sdb, 1, PSS2_POS_NEXT, &pos);
    }
    pss2_close(sdb);
    return out;
}

// An LSDB in the volatile store (uri without scheme) with its base entries,
// its special view and tokens.
inline void make_lsdb(const std::string &uri, uint32_t uuid, const Entries &base,
                      const std::vector<std::tuple<std::string, uint32_t, bool, std::string>> &vers,
                      uint32_t curr, uint32_t last) {
    pss2_params_t p = big_params();
    ASSERT_EQ(pss_sim_create(uri.c_str(), PSS2_TYPE_LSDB, uuid, nullptr, &p), 0u);
    for (const auto &[k, v] : base)
        ASSERT_EQ(pss_sim_put((uri + "_LSDB_").c_str(), k.data(), static_cast<uint32_t>(k.size()),
                              v.data(), static_cast<uint32_t>(v.size())),
                  0u);
    for (const auto &[k, ver, del, v] : vers)
        ASSERT_EQ(pss_sim_lsdb_add_version(uri.c_str(), k.data(), static_cast<uint32_t>(k.size()),
                                           ver, del ? 1 : 0, v.data(),
                                           static_cast<uint32_t>(v.size())),
                  0u);
    ASSERT_EQ(pss_sim_lsdb_set_tokens(uri.c_str(), curr, last), 0u);
}

// ---- Fixture ----

// The shared fixture (empty stand-in before, no handle open after), with
// the SDB trace off unless a test captures it.
class SdbTest : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        sdb_debug_enabled_by_app = 0;
    }
    void TearDown() override {
        SimFixture::TearDown();
        pss_sim_reset();
    }
};

}  // namespace sdbt
