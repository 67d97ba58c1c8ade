// Generated populations: kinds, deterministic contents, profiles,
// validation, the population file format and the filling of the stand-in.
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

namespace rerido::population {

namespace {

struct KindInfo {
    const char *name;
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

const char kVumRegistry[] = "vum_lpss_registry_db";
const char kDmeRegistry[] = "dme_lpss_registry_db";
constexpr uint32_t kGlobalLpssFlag = 0x10000u;

// ---- deterministic bytes ----

uint64_t splitmix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

uint64_t hash_text(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// A small fast generator (xorshift64*), seeded through splitmix so that
// neighbouring seeds give unrelated streams.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(splitmix(seed) | 1u) {}
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545f4914f6cdd1dull;
    }
    uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(next() % n); }
};

uint64_t db_seed(const Population &pop, const DbSpec &db) {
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
    for (uint32_t d = digits; d > 0; --d) {
        out[d - 1] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    if (key_size > digits) {
        out[digits] = '-';
        Rng r(i * 0x100000001b3ull + key_size);
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (uint32_t k = digits + 1; k < key_size; ++k) out[k] = kLetters[r.below(36)];
    }
}

// Largest number of keys that key_size bytes can number.
uint64_t key_capacity(uint32_t key_size) {
    uint64_t cap = 1;
    for (uint32_t d = 0; d < std::min<uint32_t>(key_size, 10); ++d) cap *= 10;
    return cap;
}

// A value around nominal bytes (half to one and a half times), at most max.
void make_value(uint64_t seed, uint32_t nominal, uint32_t max, std::string &out) {
    Rng r(seed);
    uint32_t len = nominal / 2 + r.below(nominal + 1);
    if (len > max) len = max;
    out.resize(len);
    size_t k = 0;
    for (; k + 8 <= len; k += 8) {
        uint64_t w = r.next();
        std::memcpy(&out[k], &w, 8);
    }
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

VersionPlan plan_version(uint64_t seed, const DbSpec &db, uint32_t v) {
    Rng r(seed ^ (0x5bd1e995ull * (v + 1)));
    uint32_t span = std::max<uint32_t>(1, std::min<uint32_t>(db.view_keys, 4 * db.view_keys / std::max<uint32_t>(db.versions, 1) + 1));
    span = std::min<uint32_t>(span, kMaxVersionRecords);
    VersionPlan p;
    p.count = 1 + r.below(span);
    p.first_key = r.below(db.view_keys);
    return p;
}

bool is_lsdb(DbKind k) { return k == DbKind::Lsdb || k == DbKind::SkeyviewLsdb; }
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

// ---- profiles ----

struct Shape {
    int excl, view, lsdb, skeyview, gsdb, type6, type7, fast, reg, dme, global;
    uint32_t key_scale;  // keys of the exclusive ladder: 1, 10, 100, 1000 times this
    bool big_values;     // one database of values near the largest allowed
    bool long_keys;      // one database of 2048-byte keys
    uint32_t lsdb_versions_max;
};

const Shape kTiny = {3, 2, 2, 1, 1, 1, 1, 2, 2, 1, 1, 0, false, false, 5};
const Shape kSmall = {24, 6, 6, 1, 2, 2, 2, 3, 6, 3, 1, 2, false, true, 40};
const Shape kDefault = {64, 16, 16, 2, 3, 3, 3, 9, 16, 8, 2, 4, true, true, 200};
const Shape kLarge = {256, 48, 32, 2, 4, 4, 4, 9, 32, 16, 2, 8, true, true, 1000};

const char *const kAreas[] = {"sys", "cfg", "l2", "l3", "acl", "qos", "vlan", "fib",
                              "mcast", "snmp", "aaa", "ntp", "bgp", "ospf", "stp", "lldp"};
constexpr int kAreaCount = sizeof kAreas / sizeof kAreas[0];
const uint32_t kValueLadder[] = {24, 100, 400, 1200};

pss2_params_t params_for(uint32_t maxkeysz, uint32_t maxvalsz, uint16_t maxndkey, int variant) {
    pss2_params_t p = PSS2_PARAMS_DEFAULT_INIT;
    p.maxkeysz = maxkeysz;
    p.maxvalsz = maxvalsz;
    p.maxndkey = maxndkey;
    if (variant % 3 == 1) {
        p.field4 = 1;
        p.field5 = 7;
        p.field6 = 4000;
    } else if (variant % 3 == 2) {
        p.field4 = 2;
        p.field5 = 0;
        p.field6 = 1000;
    }
    return p;
}

// The smallest maxvalsz that holds values generated around nominal.
uint32_t valsz_for(uint32_t nominal) {
    return std::min<uint32_t>(kMaxValueSize, nominal + nominal / 2 + 8);
}

void build_profile(const Shape &sh, bool tiny, uint64_t seed, Population *pop) {
    pop->seed = seed;
    pop->dbs.clear();
    Rng r(seed ^ 0x70707070ull);
    auto area = [&]() { return std::string(kAreas[r.below(kAreaCount)]); };
    auto owner = [&]() { return 100u + r.below(60); };
    char name[96];

    std::vector<size_t> excl_idx;
    for (int i = 0; i < sh.excl; ++i) {
        DbSpec d;
        d.kind = DbKind::Exclusive;
        std::string a = area();
        std::snprintf(name, sizeof name, "%s_db_%04d", a.c_str(), i);
        // Every seventh database has a URI without '/'.
        d.uri = (i % 7 == 3) ? std::string(name) : a + "/" + area() + "/" + name;
        d.owner = owner();
        if (tiny) {
            static const uint32_t keys[] = {0, 3, 6};
            d.keys = keys[i % 3];
            d.key_size = 12;
            d.value_size = 16;
        } else {
            static const uint32_t ladder[] = {1, 10, 100, 1000};
            d.keys = ladder[i % 4] * sh.key_scale;
            d.key_size = 16 + 8 * ((i / 16) % 3);
            d.value_size = kValueLadder[(i / 4) % 4];
        }
        d.params = params_for(256, valsz_for(d.value_size), kSnapshotMaxndkey, i);
        excl_idx.push_back(pop->dbs.size());
        pop->dbs.push_back(d);
    }
    if (sh.big_values) {
        DbSpec d;
        d.kind = DbKind::Exclusive;
        d.uri = "sys/blob/image_store";
        d.owner = owner();
        d.keys = 40 * sh.key_scale;
        d.key_size = 24;
        d.value_size = 40000;
        d.params = params_for(64, kMaxValueSize, kSnapshotMaxndkey, 0);
        excl_idx.push_back(pop->dbs.size());
        pop->dbs.push_back(d);
    }
    if (sh.long_keys) {
        DbSpec d;
        d.kind = DbKind::Exclusive;
        d.uri = "sys/paths/long_key_index";
        d.owner = owner();
        d.keys = 20 * sh.key_scale;
        d.key_size = kMaxKeySize;
        d.value_size = 32;
        d.params = params_for(kMaxKeySize, valsz_for(32), kSnapshotMaxndkey, 1);
        excl_idx.push_back(pop->dbs.size());
        pop->dbs.push_back(d);
    }
    for (int i = 0; i < sh.view; ++i) {
        const DbSpec &b = pop->dbs[excl_idx[i % excl_idx.size()]];
        DbSpec d;
        d.kind = DbKind::View;
        std::snprintf(name, sizeof name, "%s_view_%04d", kAreas[i % kAreaCount], i);
        d.uri = "views/" + std::string(name);
        d.owner = b.owner;
        d.base = b.uri;
        d.keys = tiny ? 2 : b.keys / 10 + 1;
        d.key_size = b.key_size;
        d.value_size = b.value_size;
        d.params = b.params;
        pop->dbs.push_back(d);
    }
    for (int i = 0; i < sh.lsdb + sh.skeyview; ++i) {
        bool skey = i >= sh.lsdb;
        DbSpec d;
        d.kind = skey ? DbKind::SkeyviewLsdb : DbKind::Lsdb;
        std::string a = area();
        std::snprintf(name, sizeof name, skey ? "%s_SKEYVIEW_%04d" : "%s_sdb_%04d", a.c_str(), i);
        d.uri = (i % 2 == 0) ? "/db/" + std::string(name) : "sdb/" + a + "/" + name;
        d.owner = owner();
        if (tiny) {
            d.keys = 4;
            d.key_size = 10;
            d.value_size = 20;
            d.versions = (i == 0) ? 0 : sh.lsdb_versions_max;
        } else {
            static const uint32_t ladder[] = {1, 10, 100, 1000};
            d.keys = ladder[i % 4] * sh.key_scale / 2 + 1;
            d.key_size = 20;
            d.value_size = kValueLadder[(i / 4) % 3];
            // One LSDB with an empty special view; the others with one
            // version up to the profile's most.
            static const uint32_t vers[] = {0, 1, 7, 40, 1000};
            d.versions = std::min(vers[i % 5], sh.lsdb_versions_max);
        }
        d.last_commit = (i % 3 == 0) ? 0 : 1000 + r.below(100000);
        d.view_keys = d.versions == 0 ? 0 : std::max<uint32_t>(3, d.versions * 2);
        d.params = params_for(256, 4096, 30, i);
        pop->dbs.push_back(d);
    }
    auto small_db = [&](DbKind k, const char *tag, int i, uint32_t keys) {
        DbSpec d;
        d.kind = k;
        std::string a = area();
        std::snprintf(name, sizeof name, "%s_%s_%04d", a.c_str(), tag, i);
        d.uri = a + "/" + name;
        d.owner = owner();
        d.keys = keys;
        d.key_size = 16;
        d.value_size = tiny ? 16 : kValueLadder[i % 4];
        d.params = params_for(128, valsz_for(d.value_size), 30, i);
        pop->dbs.push_back(d);
    };
    for (int i = 0; i < sh.gsdb; ++i) small_db(DbKind::Gsdb, "gsdb", i, tiny ? 3 : 50 * sh.key_scale);
    for (int i = 0; i < sh.type6; ++i) small_db(DbKind::Opaque6, "opq", i, tiny ? 3 : 20 * sh.key_scale);
    for (int i = 0; i < sh.type7; ++i) small_db(DbKind::Mksdb7, "mk", i, tiny ? 4 : 100 * sh.key_scale);

    auto lpss_db = [&](DbKind k, std::string uri, uint32_t own, int i, uint32_t keys) {
        DbSpec d;
        d.kind = k;
        d.uri = std::move(uri);
        d.owner = own;
        d.keys = keys;
        d.key_size = 16;
        d.value_size = tiny ? 12 : kValueLadder[i % 3];
        d.params = params_for(128, valsz_for(d.value_size), 30, i);
        pop->dbs.push_back(d);
    };
    for (int i = 0; i < sh.fast; ++i) {
        lpss_db(DbKind::LpssFast, fast_lpss_uri(i + 1), kFastOwner, i,
                tiny ? 3 : (i % 3 + 1) * 100 * sh.key_scale);
        // The first fast-list database is also listed in the registry.
        pop->dbs.back().also_registered = (i == 0);
    }
    for (int i = 0; i < sh.reg + sh.dme; ++i) {
        bool dme = i >= sh.reg;
        std::snprintf(name, sizeof name, "/var/lpss/%s_%s_%04d_lpss", kAreas[i % kAreaCount],
                      dme ? "dme" : "reg", i);
        lpss_db(dme ? DbKind::LpssDme : DbKind::LpssRegistry, name, owner(), i,
                tiny ? 2 + i : (i % 4 + 1) * 50 * sh.key_scale);
    }
    for (int i = 0; i < sh.global; ++i) {
        std::snprintf(name, sizeof name, "/var/lpss/global_%04d_glpss", i);
        lpss_db(DbKind::LpssGlobal, name, owner(), i, tiny ? 2 : 20 * sh.key_scale);
    }
}

// ---- population file ----

bool parse_number(std::string_view s, uint64_t *out) {
    if (s.empty()) return false;
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        if (v > (UINT64_MAX - d) / base) return false;
        v = v * base + d;
    }
    *out = v;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a double-quoted string with escapes starting at line[*i] == '"'
// and appends its bytes to f; *i moves past the closing quote.
bool read_quoted(std::string_view line, size_t *pos, std::string *f, std::string *err) {
    size_t i = *pos + 1;
    while (i < line.size()) {
        char q = line[i++];
        if (q == '"') {
            *pos = i;
            return true;
        }
        if (q != '\\') {
            f->push_back(q);
            continue;
        }
        if (i >= line.size()) break;
        char e = line[i++];
        switch (e) {
        case '\\': f->push_back('\\'); break;
        case '"': f->push_back('"'); break;
        case 'n': f->push_back('\n'); break;
        case 't': f->push_back('\t'); break;
        case 'r': f->push_back('\r'); break;
        case '0': f->push_back('\0'); break;
        case 'x': {
            int h = i < line.size() ? hex_digit(line[i]) : -1;
            int l = i + 1 < line.size() ? hex_digit(line[i + 1]) : -1;
            if (h < 0 || l < 0) {
                *err = "bad \\x escape";
                return false;
            }
            f->push_back(static_cast<char>(h * 16 + l));
            i += 2;
            break;
        }
        default:
            *err = std::string("unknown escape \\") + e;
            return false;
        }
    }
    *err = "unterminated quoted string";
    return false;
}

// Splits one line into fields: bare words, double-quoted strings with
// escapes, or a bare "name=" followed by a quoted value. A '#' outside
// quotes ends the line.
bool split_fields(std::string_view line, std::vector<std::string> *fields, std::string *err) {
    fields->clear();
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') break;
        std::string f;
        if (c == '"') {
            if (!read_quoted(line, &i, &f, err)) return false;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                   line[i] != '#') {
                if (line[i] == '"') {
                    if (f.empty() || f.back() != '=') {
                        *err = "quote inside a bare word";
                        return false;
                    }
                    if (!read_quoted(line, &i, &f, err)) return false;
                    break;
                }
                f.push_back(line[i++]);
            }
        }
        fields->push_back(std::move(f));
    }
    return true;
}

std::string quote(std::string_view s);

// A URI as the file gives it: bare when it is a plain word, else quoted.
std::string uri_field(std::string_view s) {
    bool bare = !s.empty();
    for (unsigned char c : s)
        bare = bare && c > 0x20 && c < 0x7f && c != '"' && c != '#' && c != '\\' && c != '=';
    return bare ? std::string(s) : quote(s);
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char b[8];
                std::snprintf(b, sizeof b, "\\x%02x", c);
                out += b;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
    return out;
}

bool apply_db_option(DbSpec &d, std::string_view name, std::string_view value,
                     bool *params_given, std::string *err) {
    if (name == "base") {
        d.base = std::string(value);
        return true;
    }
    if (name == "registered") {
        if (value == "yes") d.also_registered = true;
        else if (value == "no") d.also_registered = false;
        else {
            *err = "registered= takes yes or no";
            return false;
        }
        return true;
    }
    static const char *const kNumeric[] = {"owner",    "keys",     "keysz",    "valsz",
                                           "last",     "versions", "viewkeys", "maxkeysz",
                                           "maxvalsz", "maxndkey", "field4",   "field5",
                                           "field6",   "flags",    "code",     "curr"};
    bool known = false;
    for (const char *k : kNumeric) known = known || name == k;
    if (!known) {
        *err = "unknown option " + std::string(name);
        return false;
    }
    uint64_t v;
    if (!parse_number(value, &v) || v > UINT32_MAX) {
        *err = "bad number for " + std::string(name) + ": " + std::string(value);
        return false;
    }
    uint32_t n = static_cast<uint32_t>(v);
    if (name == "owner") d.owner = n;
    else if (name == "keys") d.keys = n;
    else if (name == "keysz") d.key_size = n;
    else if (name == "valsz") d.value_size = n;
    else if (name == "last") d.last_commit = n;
    else if (name == "versions") d.versions = n;
    else if (name == "viewkeys") d.view_keys = n;
    else if (name == "flags") d.flags = n;
    else if (name == "code") d.code = n;
    else if (name == "curr") { d.current = n; d.has_current = true; }
    else if (name == "maxkeysz") { d.params.maxkeysz = n; params_given[0] = true; }
    else if (name == "maxvalsz") { d.params.maxvalsz = n; params_given[1] = true; }
    else if (name == "maxndkey" || name == "field4") {
        if (n > 0xffff) {
            *err = std::string(name) + " is a 16-bit field";
            return false;
        }
        if (name == "maxndkey") { d.params.maxndkey = static_cast<uint16_t>(n); params_given[2] = true; }
        else d.params.field4 = static_cast<uint16_t>(n);
    } else if (name == "field5") d.params.field5 = n;
    else if (name == "field6") d.params.field6 = n;
    else {
        *err = "unknown option " + std::string(name);
        return false;
    }
    return true;
}

// Raises limits that the file did not give to fit what the database holds.
void fit_params(DbSpec &d, const bool *given) {
    uint32_t maxk = d.keys > 0 ? d.key_size : 1;
    uint32_t maxv = d.keys > 0 ? d.value_size + d.value_size / 2 : 0;
    if (d.versions > 0) {
        maxk = std::max(maxk, d.key_size);
        maxv = std::max(maxv, d.value_size + d.value_size / 2);
    }
    for (const ExplicitEntry &e : d.entries) {
        maxk = std::max<uint32_t>(maxk, static_cast<uint32_t>(e.key.size()));
        maxv = std::max<uint32_t>(maxv, static_cast<uint32_t>(e.value.size()));
    }
    if (!given[0]) d.params.maxkeysz = std::max(d.params.maxkeysz, std::min(maxk, kMaxKeySize));
    if (!given[1]) d.params.maxvalsz = std::max(d.params.maxvalsz, std::min(maxv, kMaxValueSize));
    if (!given[2]) d.params.maxndkey = kSnapshotMaxndkey;
}

// Key and value bytes of one database's entries, explicit entries counted
// once, over the generated ones they replace.
void count_entries(const Population &pop, const DbSpec &db, KindTotals *t) {
    uint64_t keys = db.keys, bytes = 0;
    std::string k, v;
    uint64_t seed = db_seed(pop, db);
    uint32_t vmax = entry_value_max(db);
    for (uint64_t i = 0; i < db.keys; ++i) {
        make_value(seed + i, db.value_size, vmax, v);
        bytes += db.key_size + v.size();
    }
    std::map<std::string, std::string> explicit_entries;
    for (const ExplicitEntry &e : db.entries)
        if (e.version == 0) explicit_entries[e.key] = e.value;
    for (const auto &[key, val] : explicit_entries) {
        bool generated = false;
        uint64_t idx = 0;
        if (key.size() == db.key_size && db.keys > 0) {
            uint32_t digits = std::min<uint32_t>(db.key_size, 10);
            bool num = true;
            for (uint32_t c = 0; c < digits; ++c) {
                if (key[c] < '0' || key[c] > '9') num = false;
                else idx = idx * 10 + (key[c] - '0');
            }
            if (num && idx < db.keys) {
                make_key(idx, db.key_size, k);
                generated = (k == key);
            }
        }
        if (generated) {
            make_value(seed + idx, db.value_size, vmax, v);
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

uint32_t kind_raw_type(DbKind kind) { return kKinds[static_cast<int>(kind)].raw_type; }
bool kind_is_carried(DbKind kind) { return kKinds[static_cast<int>(kind)].carried; }

std::string fast_lpss_uri(int n) { return "/dev/shm/ipfib_vobj_vdc_" + std::to_string(n) + "_lpss"; }

const char *profile_names() { return "tiny, small, default, large, wild"; }

bool make_profile(std::string_view name, uint64_t seed, Population *out, std::string *err) {
    const Shape *sh = nullptr;
    if (name == "tiny") sh = &kTiny;
    else if (name == "small") sh = &kSmall;
    else if (name == "default") sh = &kDefault;
    else if (name == "large") sh = &kLarge;
    if (name == "wild") {
        build_wild(seed, out);
        return true;
    }
    if (sh == nullptr) {
        if (err) *err = "unknown profile '" + std::string(name) + "' (" + profile_names() + ")";
        return false;
    }
    build_profile(*sh, sh == &kTiny, seed, out);
    return true;
}

uint32_t raw_type(const DbSpec &db) {
    return (db.kind == DbKind::Opaque6 ? db.code : kind_raw_type(db.kind)) | db.flags;
}

uint32_t current_token(const DbSpec &db) {
    if (db.has_current) return db.current;
    uint32_t c = db.last_commit + db.versions;
    for (const ExplicitEntry &e : db.entries)
        if (e.version > c) c = e.version;
    return c;
}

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

static void for_each_generated_version(const Population &pop, const DbSpec &db, const VersionFn &fn) {
    if (!is_lsdb(db.kind)) return;
    std::string key, val;
    uint64_t seed = db_seed(pop, db) ^ 0x7ffe0001ull;
    uint32_t vmax = view_value_max(db);
    uint32_t ksz = std::min(db.key_size, kViewMaxKeySize);
    for (uint32_t v = 0; v < db.versions && db.view_keys > 0; ++v) {
        VersionPlan p = plan_version(seed, db, v);
        uint32_t version = db.last_commit + 1 + v;
        for (uint32_t j = 0; j < p.count; ++j) {
            uint32_t k = (p.first_key + j) % db.view_keys;
            uint64_t s = seed ^ (uint64_t{version} << 32 | k);
            Rng r(s);
            bool deleted = r.below(5) == 0;
            make_key(k, ksz, key);
            if (deleted) val.clear();
            else make_value(s + 1, db.value_size, vmax, val);
            if (!fn(key, version, deleted, val)) return;
        }
    }
}

void for_each_version(const Population &pop, const DbSpec &db, const VersionFn &fn) {
    bool go = true;
    for_each_generated_version(pop, db, [&](std::string_view k, uint32_t v, bool d, std::string_view val) {
        return go = fn(k, v, d, val);
    });
    if (!go) return;
    // Explicit writes, in version order (their order within a version kept).
    std::vector<const ExplicitEntry *> ex;
    for (const ExplicitEntry &e : db.entries)
        if (e.version > 0) ex.push_back(&e);
    std::stable_sort(ex.begin(), ex.end(), [](const ExplicitEntry *a, const ExplicitEntry *b) {
        return a->version < b->version;
    });
    for (const ExplicitEntry *e : ex)
        if (!fn(e->key, e->version, e->deleted, e->deleted ? std::string_view() : std::string_view(e->value)))
            return;
}

bool validate(const Population &pop, std::string *err) {
    std::set<std::string> uris;
    std::map<std::string, const DbSpec *> by_uri;
    auto fail = [&](const DbSpec &d, const std::string &why) {
        if (err) *err = "database " + quote(d.uri) + ": " + why;
        return false;
    };
    for (const DbSpec &d : pop.dbs) by_uri[d.uri] = &d;
    for (const DbSpec &d : pop.dbs) {
        if (d.uri.empty()) {
            if (err) *err = "a database without URI";
            return false;
        }
        if (d.uri.find('\0') != std::string::npos) return fail(d, "a URI cannot hold a NUL byte");
        if (!uris.insert(d.uri).second) return fail(d, "URI given twice");
        if (d.kind == DbKind::SkeyviewLsdb && d.uri.find("_SKEYVIEW_") == std::string::npos)
            return fail(d, "a skeyview database has \"_SKEYVIEW_\" in its URI");
        if ((d.flags & 0xffffu) != 0) return fail(d, "flags= takes bits above the low 16 only");
        if (d.kind == DbKind::Opaque6 && d.code > 0xffffu) return fail(d, "code= takes a 16-bit type code");
        if (d.kind == DbKind::View) {
            // A view lies over an exclusive database or a view, and a chain
            // of views ends at an exclusive database.
            std::set<std::string> seen;
            const DbSpec *b = &d;
            while (b->kind == DbKind::View) {
                if (!seen.insert(b->uri).second) return fail(d, "its chain of bases comes back to itself");
                auto it = by_uri.find(b->base);
                if (b->base.empty() || it == by_uri.end() ||
                    (it->second->kind != DbKind::Exclusive && it->second->kind != DbKind::View))
                    return fail(d, "a view needs base= naming an exclusive database or a view");
                b = it->second;
            }
        } else if (!d.base.empty()) {
            return fail(d, "only views have a base");
        }
        if (is_lpss(d.kind)) {
            bool fast = false;
            for (int n = 1; n <= 9; ++n) fast = fast || d.uri == fast_lpss_uri(n);
            if (fast != (d.kind == DbKind::LpssFast))
                return fail(d, "the fast-list URIs /dev/shm/ipfib_vobj_vdc_<1..9>_lpss are lpss-fast and only those");
            // The snapshot records a fast-list database under the list's
            // owner, so that is the uuid it comes back with.
            if (fast && d.owner != kFastOwner) return fail(d, "fast-list databases belong to 378");
        }
        if (d.also_registered && d.kind != DbKind::LpssFast)
            return fail(d, "registered= is for lpss-fast databases");
        if (d.keys > 0) {
            if (d.key_size == 0 || d.key_size > d.params.maxkeysz)
                return fail(d, "keysz must be 1 to maxkeysz");
            if (d.keys > key_capacity(d.key_size))
                return fail(d, "more keys than keysz can number");
        }
        if (is_lsdb(d.kind)) {
            if (d.versions > 0 && d.view_keys == 0) return fail(d, "versions need viewkeys above 0");
            if (d.versions > 0 && d.view_keys > key_capacity(std::min(d.key_size, kViewMaxKeySize)))
                return fail(d, "more view keys than keysz can number");
            if (uint64_t{d.last_commit} + d.versions > UINT32_MAX) return fail(d, "tokens overflow");
            if (d.versions > 0 && std::min(d.key_size, kViewMaxKeySize) > d.params.maxkeysz)
                return fail(d, "special-view keys larger than maxkeysz");
        } else if (d.versions > 0 || d.view_keys > 0 || d.last_commit > 0 || d.has_current) {
            return fail(d, "last=, versions=, viewkeys= and curr= are for LSDBs");
        }
        for (const ExplicitEntry &e : d.entries) {
            if (e.key.empty() || e.key.size() > d.params.maxkeysz)
                return fail(d, "an entry's key is empty or larger than maxkeysz");
            if (e.value.size() > d.params.maxvalsz) return fail(d, "an entry's value is larger than maxvalsz");
            if (e.version == 0) continue;
            if (!is_lsdb(d.kind)) return fail(d, "ver/del lines are for LSDBs");
            if (d.versions > 0) return fail(d, "explicit special-view writes need versions=0");
        }
    }
    return true;
}

Summary summarize(const Population &pop) {
    Summary s;
    for (const DbSpec &d : pop.dbs) {
        KindTotals t;
        t.databases = 1;
        count_entries(pop, d, &t);
        for_each_version(pop, d, [&](std::string_view k, uint32_t, bool deleted, std::string_view v) {
            ++t.keys;
            t.bytes += k.size() + (deleted ? 0 : v.size());
            return true;
        });
        add_totals(s.by_kind[static_cast<int>(d.kind)], t);
        add_totals(s.all, t);
        if (kind_is_carried(d.kind)) {
            add_totals(s.carried, t);
            s.carried_dbs.push_back({d.uri, d.kind, t.keys, t.bytes});
        }
    }
    return s;
}

// Writes the explicit special-view writes of an LSDB as the gsync machinery
// does: one store transaction per version, the current token set to the
// version before it first, so that gaps and versions at or below the last
// commit come out as given; then the final tokens.
static uint32_t write_explicit_versions(const DbSpec &d, std::string *why) {
    std::map<uint32_t, std::vector<const ExplicitEntry *>> by_version;
    for (const ExplicitEntry &e : d.entries)
        if (e.version > 0) by_version[e.version].push_back(&e);
    if (by_version.empty()) return 0;
    const std::string uri = "volatile:" + d.uri;
    uint32_t curr = 0, last = 0, st = 0;
    pss2_db_t *h = pss2_sdb_open(uri.c_str(), 0, 1, 0, &curr, &last, &st);
    if (st != 0) {
        *why = "opening the special view";
        return st;
    }
    std::vector<unsigned char> buf;
    std::vector<pss2_datum_t> keys, vals;
    for (const auto &[version, writes] : by_version) {
        st = lsdb_set_curr_token(h, version - 1, d.last_commit);
        if (st != 0) {
            *why = "setting the token before version " + std::to_string(version);
            break;
        }
        buf.assign(40 + 20 * writes.size(), 0);
        keys.resize(writes.size());
        vals.resize(writes.size());
        pss2_ops_t *tx = pss2_ops_init(buf.data(), static_cast<uint32_t>(buf.size()), &st);
        if (st == 0) st = pss2_ops_add_db(tx, h);
        for (size_t i = 0; st == 0 && i < writes.size(); ++i) {
            const ExplicitEntry &e = *writes[i];
            keys[i] = {const_cast<char *>(e.key.data()), static_cast<uint32_t>(e.key.size())};
            vals[i] = {const_cast<char *>(e.value.data()), static_cast<uint32_t>(e.value.size())};
            st = pss2_ops_add(tx, e.deleted ? LSDB_OP_DELETE : LSDB_OP_STORE, &keys[i],
                              e.deleted ? nullptr : &vals[i]);
        }
        if (st == 0) st = pss2_ops_exec(tx);
        if (st != 0) {
            *why = "the transaction of version " + std::to_string(version);
            break;
        }
    }
    if (st == 0) st = lsdb_set_curr_token(h, current_token(d), d.last_commit);
    uint32_t cst = pss2_close(h);
    return st != 0 ? st : cst;
}

uint32_t populate(const Population &pop, Summary *out, std::string *err) {
    std::string why;
    if (!validate(pop, &why)) {
        if (err) *err = why;
        return PSS2_ERR_INVAL;
    }
    uint32_t st = 0;
    auto failed = [&](const DbSpec &d, const std::string &what) {
        if (err) *err = what + " of " + quote(d.uri) + " failed: " + status_text(st);
        return st;
    };
    // Views once their bases exist, at any depth.
    std::set<std::string> made;
    std::vector<const DbSpec *> order;
    while (order.size() < pop.dbs.size()) {
        for (const DbSpec &d : pop.dbs) {
            if (made.count(d.uri) || (d.kind == DbKind::View && !made.count(d.base))) continue;
            made.insert(d.uri);
            order.push_back(&d);
        }
    }
    for (const DbSpec *dp : order) {
        const DbSpec &d = *dp;
        st = pss_sim_create(d.uri.c_str(), raw_type(d), d.owner,
                            d.kind == DbKind::View ? d.base.c_str() : nullptr, &d.params);
        if (st != 0) return failed(d, "creating");
        std::string target = is_lsdb(d.kind) ? d.uri + "_LSDB_" : d.uri;
        for_each_entry(pop, d, [&](std::string_view k, std::string_view v) {
            st = pss_sim_put(target.c_str(), k.data(), static_cast<uint32_t>(k.size()), v.data(),
                             static_cast<uint32_t>(v.size()));
            return st == 0;
        });
        if (st != 0) return failed(d, "storing an entry");
        if (is_lsdb(d.kind)) {
            for_each_generated_version(pop, d, [&](std::string_view k, uint32_t ver, bool del, std::string_view v) {
                st = pss_sim_lsdb_add_version(d.uri.c_str(), k.data(), static_cast<uint32_t>(k.size()), ver,
                                              del ? 1 : 0, v.data(), static_cast<uint32_t>(v.size()));
                return st == 0;
            });
            if (st != 0) return failed(d, "adding a special-view version");
            st = pss_sim_lsdb_set_tokens(d.uri.c_str(), current_token(d), d.last_commit);
            if (st != 0) return failed(d, "setting the tokens");
            st = write_explicit_versions(d, &why);
            if (st != 0) return failed(d, why);
        }
        switch (d.kind) {
        case DbKind::LpssFast:
            if (d.also_registered) st = pss_sim_lpss_register(kVumRegistry, d.uri.c_str(), 0, d.owner);
            break;
        case DbKind::LpssRegistry:
            st = pss_sim_lpss_register(kVumRegistry, d.uri.c_str(), 0, d.owner);
            break;
        case DbKind::LpssDme:
            st = pss_sim_lpss_register(kVumRegistry, d.uri.c_str(), 0, d.owner);
            if (st == 0) st = pss_sim_lpss_register(kDmeRegistry, d.uri.c_str(), 0, d.owner);
            break;
        case DbKind::LpssGlobal:
            st = pss_sim_lpss_register(kVumRegistry, d.uri.c_str(), kGlobalLpssFlag, d.owner);
            break;
        default:
            break;
        }
        if (st != 0) return failed(d, "registering");
    }
    if (out) *out = summarize(pop);
    return 0;
}

bool parse_population(std::string_view text, Population *out, std::string *err) {
    Population pop;
    std::map<std::string, size_t> index;
    std::vector<std::array<bool, 3>> given;
    std::vector<std::string> f;
    size_t lineno = 0, pos = 0;
    std::string why;
    auto fail = [&](const std::string &m) {
        if (err) *err = "line " + std::to_string(lineno) + ": " + m;
        return false;
    };
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++lineno;
        if (!split_fields(line, &f, &why)) return fail(why);
        if (f.empty()) continue;
        const std::string &dir = f[0];
        if (dir == "seed") {
            uint64_t v;
            if (f.size() != 2 || !parse_number(f[1], &v)) return fail("seed takes one number");
            pop.seed = v;
        } else if (dir == "db") {
            if (f.size() < 3) return fail("db takes a kind and a URI");
            DbSpec d;
            if (!kind_from_name(f[1], &d.kind)) return fail("unknown kind '" + f[1] + "'");
            d.uri = f[2];
            d.keys = 0;
            if (d.kind == DbKind::LpssFast) d.owner = kFastOwner;
            std::array<bool, 3> g = {false, false, false};
            for (size_t i = 3; i < f.size(); ++i) {
                size_t eq = f[i].find('=');
                if (eq == std::string::npos) return fail("option without '=': " + f[i]);
                if (!apply_db_option(d, std::string_view(f[i]).substr(0, eq),
                                     std::string_view(f[i]).substr(eq + 1), g.data(), &why))
                    return fail(why);
            }
            if (index.count(d.uri)) return fail("database " + d.uri + " given twice");
            index[d.uri] = pop.dbs.size();
            pop.dbs.push_back(std::move(d));
            given.push_back(g);
        } else if (dir == "put" || dir == "ver" || dir == "del") {
            size_t want = dir == "put" ? 4 : dir == "ver" ? 5 : 4;
            if (f.size() != want) return fail(dir + " takes " + std::to_string(want - 1) + " fields");
            auto it = index.find(f[1]);
            if (it == index.end()) return fail("no db line for " + f[1] + " before this entry");
            ExplicitEntry e;
            size_t k = 2;
            if (dir != "put") {
                uint64_t v;
                if (!parse_number(f[2], &v) || v == 0 || v > UINT32_MAX) return fail("bad version");
                e.version = static_cast<uint32_t>(v);
                k = 3;
            }
            e.key = f[k];
            if (dir == "del") e.deleted = true;
            else e.value = f[k + 1];
            pop.dbs[it->second].entries.push_back(std::move(e));
        } else {
            return fail("unknown directive '" + dir + "'");
        }
    }
    for (size_t i = 0; i < pop.dbs.size(); ++i) fit_params(pop.dbs[i], given[i].data());
    if (!validate(pop, &why)) {
        if (err) *err = why;
        return false;
    }
    *out = std::move(pop);
    return true;
}

bool load_population_file(const std::string &path, Population *out, std::string *err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (err) *err = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in.good() && !in.eof()) {
        if (err) *err = "cannot read " + path;
        return false;
    }
    std::string why;
    if (!parse_population(ss.str(), out, &why)) {
        if (err) *err = path + ": " + why;
        return false;
    }
    return true;
}

std::string format_population(const Population &pop) {
    std::ostringstream o;
    o << "# rerido2vore population\n";
    o << "seed " << pop.seed << "\n";
    for (const DbSpec &d : pop.dbs) {
        o << "db " << kind_name(d.kind) << " " << uri_field(d.uri) << " owner=" << d.owner;
        if (!d.base.empty()) o << " base=" << uri_field(d.base);
        if (d.flags != 0) o << " flags=0x" << std::hex << d.flags << std::dec;
        if (d.kind == DbKind::Opaque6 && d.code != 6) o << " code=" << d.code;
        if (d.has_current) o << " curr=" << d.current;
        o << " keys=" << d.keys << " keysz=" << d.key_size << " valsz=" << d.value_size
          << " maxkeysz=" << d.params.maxkeysz << " maxvalsz=" << d.params.maxvalsz
          << " maxndkey=" << d.params.maxndkey << " field4=" << d.params.field4
          << " field5=" << d.params.field5 << " field6=" << d.params.field6;
        if (is_lsdb(d.kind))
            o << " last=" << d.last_commit << " versions=" << d.versions << " viewkeys=" << d.view_keys;
        if (d.kind == DbKind::LpssFast) o << " registered=" << (d.also_registered ? "yes" : "no");
        o << "\n";
    }
    for (const DbSpec &d : pop.dbs) {
        for (const ExplicitEntry &e : d.entries) {
            if (e.version == 0)
                o << "put " << uri_field(d.uri) << " " << quote(e.key) << " " << quote(e.value) << "\n";
            else if (e.deleted)
                o << "del " << uri_field(d.uri) << " " << e.version << " " << quote(e.key) << "\n";
            else
                o << "ver " << uri_field(d.uri) << " " << e.version << " " << quote(e.key) << " "
                  << quote(e.value) << "\n";
        }
    }
    return o.str();
}

}  // namespace rerido::population
