// Generated populations: the kinds, the deterministic contents of each
// database, and the totals of a population. The profiles, the population
// file and the fill of the stand-in are in population_profiles.cpp,
// population_file.cpp and population_fill.cpp.
#include "population.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <rerido2vore/status.h>

#include "pss_sim.h"
#include "pss_store.h"
#include "population_internal.h"

namespace rerido::population {

namespace detail {

// ---- deterministic bytes ----

uint64_t splitmix(uint64_t x) {
    // The SplitMix64 step. Arithmetic wraps modulo 2^64 and each operation can be undone, so
    // different inputs never give the same output.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

uint64_t hash_text(std::string_view s) {
    // 64-bit FNV-1a: xor first, then multiply. Changing this changes every seed, and with it the
    // contents of all generated databases.
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

uint64_t db_seed(const Population &pop, const DbSpec &db) {
    // Depends on the population's seed and the URI alone, so adding or reordering databases leaves
    // the contents of the others as they were.
    return splitmix(pop.seed ^ hash_text(db.uri));
}

// Key number i of a database: the zero-padded decimal index (up to 10
// digits, fewer when the key is shorter), then filler letters derived from
// the index alone, so that key i is the same in every database with the
// same key size: a view's own keys overlap its base's, an LSDB's special
// view rewrites keys of its base.
void make_key(uint64_t i, uint32_t key_size, std::string &out) {
    out.resize(key_size);
    uint32_t digits = std::min<uint32_t>(key_size, 10);
    uint64_t v = i;
    // Filled from the right, and digits that don't fit are lost: with a key size of 4, both 42 and
    // 10042 give "0042". Indexes must stay below key_capacity to be distinct.
    for (uint32_t d = digits; d > 0; --d) {
        out[d - 1] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    if (key_size > digits) {
        out[digits] = '-';
        // Key 42 of size 12 is "0000000042-" and one filler character. The seed leaves out the
        // database, which is what makes keys agree between databases.
        Rng r(i * 0x100000001b3ull + key_size);
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (uint32_t k = digits + 1; k < key_size; ++k) out[k] = kLetters[r.below(36)];
    }
}

// Largest number of keys that key_size bytes can number.
uint64_t key_capacity(uint32_t key_size) {
    // Three bytes number 1000 keys. Ten or more give 10^10, which needs the 64-bit type.
    uint64_t cap = 1;
    for (uint32_t d = 0; d < std::min<uint32_t>(key_size, 10); ++d) cap *= 10;
    return cap;
}

// A value around nominal bytes (half to one and a half times), at most max.
void make_value(uint64_t seed, uint32_t nominal, uint32_t max, std::string &out) {
    Rng r(seed);
    // A nominal size of 64 gives 32 to 96 bytes, and 5 gives 2 to 7, as the halving rounds down.
    uint32_t len = nominal / 2 + r.below(nominal + 1);
    // The length is drawn before the cap is applied, so a smaller max yields a prefix of the same
    // value rather than different bytes.
    if (len > max) len = max;
    out.resize(len);
    size_t k = 0;
    for (; k + 8 <= len; k += 8) {
        uint64_t w = r.next();
        std::memcpy(&out[k], &w, 8);
    }
    // The last one to seven bytes take part of one more word; copying all eight would write past
    // the end.
    if (k < len) {
        uint64_t w = r.next();
        std::memcpy(&out[k], &w, len - k);
    }
}

uint32_t entry_value_max(const DbSpec &db) {
    return std::min(db.params.maxvalsz, kMaxValueSize);
}

uint32_t view_value_max(const DbSpec &db) {
    return std::min({db.params.maxvalsz, kMaxValueSize, kViewMaxValueSize});
}

// Writes of one version of a generated special view: how many and from
// which key on (consecutive key numbers, modulo view_keys, so distinct).
struct VersionPlan {
    uint32_t count;
    uint32_t first_key;
};

// The same seed, database and version number give the same plan, so repeated walks agree.
// db.view_keys must not be zero, which the caller's loop ensures.
VersionPlan plan_version(uint64_t seed, const DbSpec &db, uint32_t v) {
    Rng r(seed ^ (0x5bd1e995ull * (v + 1)));
    // With 1000 view keys and 10 versions the span is 4000 / 10 + 1 = 401, before the record limit
    // below. Capping it at view_keys keeps the keys of one version distinct; the inner maximum
    // avoids dividing by zero.
    uint32_t span = std::max<uint32_t>(
        1, std::min<uint32_t>(db.view_keys,
                              4 * db.view_keys / std::max<uint32_t>(db.versions, 1) + 1));
    span = std::min<uint32_t>(span, kMaxVersionRecords);
    VersionPlan p;
    p.count = 1 + r.below(span);
    p.first_key = r.below(db.view_keys);
    return p;
}

bool is_lsdb(DbKind k) {
    return k == DbKind::Lsdb || k == DbKind::SkeyviewLsdb;
}
bool is_lpss(DbKind k) {
    return k == DbKind::LpssFast || k == DbKind::LpssRegistry || k == DbKind::LpssDme ||
           k == DbKind::LpssGlobal;
}

std::string status_text(uint32_t st) {
    char buf[160];
    const char *t = syserr2str(st);
    std::snprintf(buf, sizeof buf, "0x%x (%s)", st, t != nullptr ? t : "?");
    return buf;
}

}  // namespace detail

using namespace detail;

namespace {

struct KindInfo {
    const char *name;
    // Not unique: lsdb and skeyview share 4, and three LPSS kinds share 9, so a kind can't be
    // recovered from its raw type.
    uint32_t raw_type;
    bool carried;
};

// Indexed by DbKind.
const KindInfo kKinds[kKindCount] = {
    {"excl", 3u, true},
    {"view", 2u, true},
    {"lsdb", 4u, true},
    {"skeyview", 4u, false},
    {"gsdb", 5u, false},
    {"type6", 6u, false},
    {"type7", 7u, true},
    {"lpss-fast", 9u, true},
    {"lpss", 9u, true},
    {"lpss-dme", 9u, true},
    {"lpss-global", 0x10009u, false},
};

// Adds one database's version-0 entries to t. It counts the generated entries first, then corrects
// for explicit ones that replace them, and must agree with what for_each_entry yields once later
// entries overwrite earlier ones.
void count_entries(const Population &pop, const DbSpec &db, KindTotals *t) {
    uint64_t keys = db.keys, bytes = 0;
    std::string k, v;
    uint64_t seed = db_seed(pop, db);
    uint32_t vmax = entry_value_max(db);
    for (uint64_t i = 0; i < db.keys; ++i) {
        // The value has to be generated to learn its length; the key's length is known, so no key
        // is built.
        make_value(seed + i, db.value_size, vmax, v);
        bytes += db.key_size + v.size();
    }
    // The map keeps the last value given for a key, so a key listed twice counts once.
    std::map<std::string, std::string> explicit_entries;
    for (const ExplicitEntry &e : db.entries)
        if (e.version == 0) explicit_entries[e.key] = e.value;
    for (const auto &[key, val] : explicit_entries) {
        bool generated = false;
        uint64_t idx = 0;
        // Finds whether the explicit key is a generated one without storing all generated keys:
        // its digits give the only index it could have.
        if (key.size() == db.key_size && db.keys > 0) {
            uint32_t digits = std::min<uint32_t>(db.key_size, 10);
            bool num = true;
            for (uint32_t c = 0; c < digits; ++c) {
                if (key[c] < '0' || key[c] > '9')
                    num = false;
                else
                    idx = idx * 10 + (key[c] - '0');
            }
            if (num && idx < db.keys) {
                // The digits alone don't prove it, since the filler may differ, so the key is
                // rebuilt and compared whole.
                make_key(idx, db.key_size, k);
                generated = (k == key);
            }
        }
        if (generated) {
            make_value(seed + idx, db.value_size, vmax, v);
            // Replacing a 40-byte value by 5 bytes under a 12-byte key takes off 52 and adds 17
            // below; the key count stays.
            bytes -= db.key_size + v.size();
        } else {
            ++keys;
        }
        bytes += key.size() + val.size();
    }
    t->keys += keys;
    t->bytes += bytes;
}

void add_totals(KindTotals &to, const KindTotals &t) {
    to.databases += t.databases;
    to.keys += t.keys;
    to.bytes += t.bytes;
}

}  // namespace

const char *kind_name(DbKind kind) {
    // Out-of-range kinds give "?" here, while kind_raw_type and kind_is_carried index the table
    // unchecked and need a valid kind.
    int i = static_cast<int>(kind);
    return i >= 0 && i < kKindCount ? kKinds[i].name : "?";
}

bool kind_from_name(std::string_view name, DbKind *kind) {
    for (int i = 0; i < kKindCount; ++i) {
        if (name == kKinds[i].name) {
            *kind = static_cast<DbKind>(i);
            return true;
        }
    }
    return false;
}

uint32_t kind_raw_type(DbKind kind) {
    return kKinds[static_cast<int>(kind)].raw_type;
}
bool kind_is_carried(DbKind kind) {
    return kKinds[static_cast<int>(kind)].carried;
}

std::string fast_lpss_uri(int n) {
    return "/dev/shm/ipfib_vobj_vdc_" + std::to_string(n) + "_lpss";
}

uint32_t raw_type(const DbSpec &db) {
    // Flags are added to the base type: an lsdb (4) with flag 0x10000 gives 0x10004. Opaque6
    // brings its own code in place of the table's.
    return (db.kind == DbKind::Opaque6 ? db.code : kind_raw_type(db.kind)) | db.flags;
}

uint32_t current_token(const DbSpec &db) {
    // A token set explicitly wins, even when it is zero or below the versions written.
    if (db.has_current) return db.current;
    // With last_commit 10 and 3 versions the generated ones are 11 to 13, so the token is 13; an
    // explicit write at version 20 raises it to 20.
    uint32_t c = db.last_commit + db.versions;
    for (const ExplicitEntry &e : db.entries)
        if (e.version > c) c = e.version;
    return c;
}

// Generated entries come first, so an explicit entry with the same key arrives second and must
// overwrite. Both strings are reused, so fn has to copy what it keeps. Returning false ends the
// whole walk.
void for_each_entry(const Population &pop, const DbSpec &db, const EntryFn &fn) {
    std::string key, val;
    uint64_t seed = db_seed(pop, db);
    uint32_t vmax = entry_value_max(db);
    for (uint64_t i = 0; i < db.keys; ++i) {
        make_key(i, db.key_size, key);
        make_value(seed + i, db.value_size, vmax, val);
        if (!fn(key, val)) return;
    }
    for (const ExplicitEntry &e : db.entries)
        if (e.version == 0 && !fn(e.key, e.value)) return;
}

void detail::for_each_generated_version(const Population &pop, const DbSpec &db,
                                        const VersionFn &fn) {
    if (!is_lsdb(db.kind)) return;
    std::string key, val;
    // Keeps the view's random streams apart from those of the entries, which start from the plain
    // database seed.
    uint64_t seed = db_seed(pop, db) ^ 0x7ffe0001ull;
    uint32_t vmax = view_value_max(db);
    uint32_t ksz = std::min(db.key_size, kViewMaxKeySize);
    // Zero view_keys would make both the plan and the modulo below invalid, so such a database has
    // no generated versions.
    for (uint32_t v = 0; v < db.versions && db.view_keys > 0; ++v) {
        VersionPlan p = plan_version(seed, db, v);
        uint32_t version = db.last_commit + 1 + v;
        for (uint32_t j = 0; j < p.count; ++j) {
            // Wraps at the end: 10 view keys, first key 8 and count 4 give 8, 9, 0, 1.
            uint32_t k = (p.first_key + j) % db.view_keys;
            // Version in the upper half and key number in the lower, so each write has a seed of
            // its own.
            uint64_t s = seed ^ (uint64_t{version} << 32 | k);
            Rng r(s);
            bool deleted = r.below(5) == 0;
            make_key(k, ksz, key);
            if (deleted)
                val.clear();
            else
                make_value(s + 1, db.value_size, vmax, val);
            // The key and version are passed for deletes too, with an empty value.
            if (!fn(key, version, deleted, val)) return;
        }
    }
}

void for_each_version(const Population &pop, const DbSpec &db, const VersionFn &fn) {
    bool go = true;
    for_each_generated_version(pop, db,
                               [&](std::string_view k, uint32_t v, bool d, std::string_view val) {
                                   // The generator returns nothing, so the assignment records
                                   // whether fn asked to stop; without it the explicit writes
                                   // would still follow.
                                   return go = fn(k, v, d, val);
                               });
    if (!go) return;
    // Explicit writes, in version order (their order within a version kept).
    std::vector<const ExplicitEntry *> ex;
    for (const ExplicitEntry &e : db.entries)
        if (e.version > 0) ex.push_back(&e);
    // Sorts the explicit writes only among themselves. They come after all generated ones, so an
    // explicit version 12 can follow a generated 13. Stability lets the later of two writes to one
    // key in a version stay last.
    std::stable_sort(ex.begin(), ex.end(), [](const ExplicitEntry *a, const ExplicitEntry *b) {
        return a->version < b->version;
    });
    for (const ExplicitEntry *e : ex)
        if (!fn(e->key, e->version, e->deleted,
                e->deleted ? std::string_view() : std::string_view(e->value)))
            return;
}

// Counts writes, not distinct keys, for versions: a key stored in the base and written in three
// versions adds four.
Summary summarize(const Population &pop) {
    Summary s;
    for (const DbSpec &d : pop.dbs) {
        KindTotals t;
        t.databases = 1;
        count_entries(pop, d, &t);
        for_each_version(pop, d,
                         [&](std::string_view k, uint32_t, bool deleted, std::string_view v) {
                             ++t.keys;
                             // A delete still costs its key bytes.
                             t.bytes += k.size() + (deleted ? 0 : v.size());
                             return true;
                         });
        add_totals(s.by_kind[static_cast<int>(d.kind)], t);
        add_totals(s.all, t);
        // Comes after both walks, since t must be complete before it is copied into carried_dbs.
        if (kind_is_carried(d.kind)) {
            add_totals(s.carried, t);
            s.carried_dbs.push_back({d.uri, d.kind, t.keys, t.bytes});
        }
    }
    return s;
}

}  // namespace rerido::population
