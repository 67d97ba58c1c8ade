// Helpers of the shared-database engine tests: a fixture that resets the
// stand-in and checks for open handles, the SDB trace captured with raw
// timestamps, a failing allocator, and readers and writers of databases and
// LSDB special views straight through the store. Scratch directories, the
// call log and database read-back come from test_support.h.
#pragma once

#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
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
#include "test_support.h"

namespace sdbt {

using test_support::be32;
using test_support::call_names;
using test_support::calls;
using test_support::calls_in_order;
using test_support::calls_starting;
using test_support::datum;
using test_support::Entries;
using test_support::find_call;
using test_support::handle_of;
using test_support::join;
using test_support::read_entries;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::starts_with;

inline bool file_exists(const std::string &path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

// The SDB trace switched on, raw timestamps, into a file for the scope;
// lines() gives each line's text after "pid N thrid N ".
class SdbTrace : public test_support::TraceCapture {
public:
    SdbTrace() : TraceCapture(Sdb, true) {}
};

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
    void fail_at(unsigned k) { fail_at_ = calls_ + k; }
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
inline size_t heap_in_use() {
    return mallinfo2().uordblks;
}

// ---- Byte helpers ----

inline std::string z(const char *name) {
    return std::string(name, std::strlen(name) + 1);
}

// Key of a view record: version, flags, view key.
inline std::string view_key(uint32_t version, uint32_t flags, const std::string &key) {
    return be32(version) + be32(flags) + key;
}

// ---- Databases through the store ----

inline pss2_params_t big_params() {
    pss2_params_t p = PSS2_PARAMS_DEFAULT_INIT;
    p.maxkeysz = 1024;
    p.maxvalsz = 65536;
    return p;
}

// A database file at uri, created with the entries in order (with
// big_params() unless params are given).
inline uint32_t write_db_file(const std::string &uri, const Entries &kv,
                              const pss2_params_t *params = nullptr) {
    pss2_params_t big = big_params();
    return test_support::write_entries(uri, 0, kv, params != nullptr ? params : &big);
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
        ASSERT_EQ(
            pss_sim_lsdb_add_version(uri.c_str(), k.data(), static_cast<uint32_t>(k.size()), ver,
                                     del ? 1 : 0, v.data(), static_cast<uint32_t>(v.size())),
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
