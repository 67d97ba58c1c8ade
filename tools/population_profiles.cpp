// The generated profiles: tiny, small, default and large by shape (wild
// is population_wild.cpp).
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

using namespace detail;

namespace {

// ---- profiles ----

struct Shape {
    // How many databases of each kind to build. The constants below are initialized by position,
    // so a field added or moved here means changing each of them. big_values and long_keys add one
    // exclusive database each on top of excl.
    int excl, view, lsdb, skeyview, gsdb, type6, type7, fast, reg, dme, global;
    uint32_t key_scale;  // keys of the exclusive ladder: 1, 10, 100, 1000 times this
    bool big_values;     // one database of values near the largest allowed
    bool long_keys;      // one database of 2048-byte keys
    // Upper bound on the versions of one LSDB; build_profile cuts its own list of version counts
    // to it.
    uint32_t lsdb_versions_max;
};

// key_scale is 0 here because the tiny branches of build_profile use fixed key counts and never
// multiply by it.
const Shape kTiny = {3, 2, 2, 1, 1, 1, 1, 2, 2, 1, 1, 0, false, false, 5};
const Shape kSmall = {24, 6, 6, 1, 2, 2, 2, 3, 6, 3, 1, 2, false, true, 40};
const Shape kDefault = {64, 16, 16, 2, 3, 3, 3, 9, 16, 8, 2, 4, true, true, 200};
const Shape kLarge = {256, 48, 32, 2, 4, 4, 4, 9, 32, 16, 2, 8, true, true, 1000};

const char *const kAreas[] = {"sys",   "cfg",  "l2",  "l3",  "acl", "qos",  "vlan", "fib",
                              "mcast", "snmp", "aaa", "ntp", "bgp", "ospf", "stp",  "lldp"};
constexpr int kAreaCount = sizeof kAreas / sizeof kAreas[0];
const uint32_t kValueLadder[] = {24, 100, 400, 1200};

// Callers mostly pass their loop index as variant, so neighbouring databases cycle through three
// settings. Variant 4 gives 4 % 3 = 1 and so the 1, 7, 4000 set, while multiples of three keep the
// library defaults in these fields.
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
    // A nominal 400 gives 400 + 200 + 8 = 608. The cap keeps large nominals within what the store
    // accepts.
    return std::min<uint32_t>(kMaxValueSize, nominal + nominal / 2 + 8);
}

// Names and owners come from one generator drawn in a fixed order, so the same shape and seed give
// the same population. Adding, removing or moving a draw changes the names and owners of the
// databases built after it.
void build_profile(const Shape &sh, bool tiny, uint64_t seed, Population *pop) {
    pop->seed = seed;
    pop->dbs.clear();
    Rng r(seed ^ 0x70707070ull);
    auto area = [&]() { return std::string(kAreas[r.below(kAreaCount)]); };
    auto owner = [&]() { return 100u + r.below(60); };
    char name[96];

    // Positions rather than pointers, because later push_back calls may move the elements of
    // pop->dbs.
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
            // The first of the three is empty, so even the tiny profile has a database without
            // keys.
            static const uint32_t keys[] = {0, 3, 6};
            d.keys = keys[i % 3];
            d.key_size = 12;
            d.value_size = 16;
        } else {
            static const uint32_t ladder[] = {1, 10, 100, 1000};
            // The three sizes step at different rates: the key count with each database, the value
            // size every 4, the key size every 16. Sixteen databases thus pair each key count with
            // each value size, and 48 add the three key sizes. For i = 21 that is 10 * key_scale
            // keys of 24 bytes with values of nominally 100.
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
        // The value limit is the store's maximum instead of one derived by valsz_for, and the key
        // limit is lowered to 64, which still holds the 24-byte keys.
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
        // The key limit has to equal the key size here, since the keys are as long as the store
        // allows.
        d.params = params_for(kMaxKeySize, valsz_for(32), kSnapshotMaxndkey, 1);
        excl_idx.push_back(pop->dbs.size());
        pop->dbs.push_back(d);
    }
    for (int i = 0; i < sh.view; ++i) {
        // This reference points into pop->dbs and is good only until the push_back at the end of
        // the iteration, so everything taken from the base is copied before it.
        const DbSpec &b = pop->dbs[excl_idx[i % excl_idx.size()]];
        DbSpec d;
        d.kind = DbKind::View;
        std::snprintf(name, sizeof name, "%s_view_%04d", kAreas[i % kAreaCount], i);
        d.uri = "views/" + std::string(name);
        d.owner = b.owner;
        d.base = b.uri;
        // The + 1 gives a view at least one key even over an empty or very small base; a base of
        // 400 keys gets a view of 41.
        d.keys = tiny ? 2 : b.keys / 10 + 1;
        d.key_size = b.key_size;
        d.value_size = b.value_size;
        d.params = b.params;
        pop->dbs.push_back(d);
    }
    // One counter runs through both kinds, the skeyview ones last, so their serial numbers
    // continue and the rotations below carry on across the boundary.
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
            // About half the exclusive ladder, with + 1 so that none is empty. With key_scale 4
            // and i = 3 this is 4000 / 2 + 1 = 2001 keys.
            d.keys = ladder[i % 4] * sh.key_scale / 2 + 1;
            d.key_size = 20;
            d.value_size = kValueLadder[(i / 4) % 3];
            // One LSDB with an empty special view; the others with one
            // version up to the profile's most.
            static const uint32_t vers[] = {0, 1, 7, 40, 1000};
            // With a limit of 40 the list becomes 0, 1, 7, 40, 40.
            d.versions = std::min(vers[i % 5], sh.lsdb_versions_max);
        }
        // Every third LSDB starts from commit 0, the others from 1000 to 100999.
        d.last_commit = (i % 3 == 0) ? 0 : 1000 + r.below(100000);
        // Twice the versions but at least 3, so 1 version gives 3 keys and 40 give 80. An empty
        // special view has no keys.
        d.view_keys = d.versions == 0 ? 0 : std::max<uint32_t>(3, d.versions * 2);
        d.params = params_for(256, 4096, 30, i);
        pop->dbs.push_back(d);
    }
    // Shared by the kinds that need only a key count. It writes its name into the outer buffer,
    // which is free again once the URI is built.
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
    for (int i = 0; i < sh.gsdb; ++i)
        small_db(DbKind::Gsdb, "gsdb", i, tiny ? 3 : 50 * sh.key_scale);
    for (int i = 0; i < sh.type6; ++i)
        small_db(DbKind::Opaque6, "opq", i, tiny ? 3 : 20 * sh.key_scale);
    for (int i = 0; i < sh.type7; ++i)
        small_db(DbKind::Mksdb7, "mk", i, tiny ? 4 : 100 * sh.key_scale);

    // The caller passes the URI and owner because fast databases take both from fixed values,
    // unlike the registered ones.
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
    // Numbers for fast_lpss_uri start at 1, hence i + 1. The flag is set on back(), which is the
    // database lpss_db has just appended.
    for (int i = 0; i < sh.fast; ++i) {
        lpss_db(DbKind::LpssFast, fast_lpss_uri(i + 1), kFastOwner, i,
                tiny ? 3 : (i % 3 + 1) * 100 * sh.key_scale);
        // The first fast-list database is also listed in the registry.
        pop->dbs.back().also_registered = (i == 0);
    }
    // Registry databases come first and DME ones continue the numbering. Key counts rotate through
    // 50, 100, 150 and 200 times key_scale, so i = 6 gives 150 times it.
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

}  // namespace

// make_profile puts this text in its error message, so keep it in step with the names compared
// there.
const char *profile_names() {
    return "tiny, small, default, large, wild";
}

// An unknown name returns false, leaves out untouched and describes the problem in err if that is
// given. The wild profile has no Shape, so it is handled before the null check.
bool make_profile(std::string_view name, uint64_t seed, Population *out, std::string *err) {
    const Shape *sh = nullptr;
    if (name == "tiny")
        sh = &kTiny;
    else if (name == "small")
        sh = &kSmall;
    else if (name == "default")
        sh = &kDefault;
    else if (name == "large")
        sh = &kLarge;
    if (name == "wild") {
        build_wild(seed, out);
        return true;
    }
    if (sh == nullptr) {
        if (err) *err = "unknown profile '" + std::string(name) + "' (" + profile_names() + ")";
        return false;
    }
    // The address comparison tells build_profile to use its fixed tiny sizes instead of the scaled
    // ones.
    build_profile(*sh, sh == &kTiny, seed, out);
    return true;
}

}  // namespace rerido::population
