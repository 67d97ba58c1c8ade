// The fill: a population written into the stand-in's volatile store.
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

// Writes the explicit special-view writes of an LSDB as the gsync machinery
// does: one store transaction per version, the current token set to the
// version before it first, so that gaps and versions at or below the last
// commit come out as given; then the final tokens.
uint32_t write_explicit_versions(const DbSpec &d, std::string *why) {
    // The map sorts by version, so transactions run in ascending order, while writes of one
    // version keep the order of d.entries. Two writes of the same key in one version therefore
    // reach the store as listed. Entries of version 0 are left out here because they are not
    // special-view writes.
    std::map<uint32_t, std::vector<const ExplicitEntry *>> by_version;
    for (const ExplicitEntry &e : d.entries)
        if (e.version > 0) by_version[e.version].push_back(&e);
    // Returning before the open leaves the tokens as populate has already set them.
    if (by_version.empty()) return 0;
    const std::string uri = "volatile:" + d.uri;
    uint32_t curr = 0, last = 0, st = 0;
    pss2_db_t *h = pss2_sdb_open(uri.c_str(), 0, 1, 0, &curr, &last, &st);
    if (st != 0) {
        *why = "opening the special view";
        return st;
    }
    std::vector<unsigned char> buf;
    // The transaction is handed the addresses of these elements, so both vectors get their full
    // size before the first add and must not grow until it has been executed.
    std::vector<pss2_datum_t> keys, vals;
    for (const auto &[version, writes] : by_version) {
        // Version 0 was filtered out above, so the subtraction cannot wrap. With versions 5 and 8
        // the token goes to 4 and then to 7, which leaves 6 and 7 without writes.
        st = lsdb_set_curr_token(h, version - 1, d.last_commit);
        if (st != 0) {
            *why = "setting the token before version " + std::to_string(version);
            break;
        }
        // The buffer grows with the number of writes, so three writes get 40 + 60 = 100 bytes, and
        // assign zeroes it again for each version.
        buf.assign(40 + 20 * writes.size(), 0);
        keys.resize(writes.size());
        vals.resize(writes.size());
        pss2_ops_t *tx = pss2_ops_init(buf.data(), static_cast<uint32_t>(buf.size()), &st);
        if (st == 0) st = pss2_ops_add_db(tx, h);
        // An error from the init, the database or an earlier add ends the loop through st, so the
        // one check after the execution covers the whole transaction.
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
    // The transactions have moved the current token, so the wanted one is put back last, and only
    // if they all succeeded.
    if (st == 0) st = lsdb_set_curr_token(h, current_token(d), d.last_commit);
    // The handle is closed after a failure too. The earlier error wins, and a close error is
    // returned only when everything before it succeeded.
    uint32_t cst = pss2_close(h);
    return st != 0 ? st : cst;
}

}  // namespace

// Returns 0 or the first failing status. out is filled only on success, err only on failure, and
// either may be null. Databases created before a failure stay in the store, as nothing here undoes
// them.
uint32_t populate(const Population &pop, Summary *out, std::string *err) {
    std::string why;
    if (!validate(pop, &why)) {
        if (err) *err = why;
        return PSS2_ERR_INVAL;
    }
    uint32_t st = 0;
    // st is captured by reference, so the message and the returned value both come from the latest
    // store call. Call this before st is assigned again.
    auto failed = [&](const DbSpec &d, const std::string &what) {
        if (err) *err = what + " of " + quote(d.uri) + " failed: " + status_text(st);
        return st;
    };
    // Views once their bases exist, at any depth.
    std::set<std::string> made;
    std::vector<const DbSpec *> order;
    // Each pass places the databases whose base is already placed. For a view B over a view A over
    // E, listed in that order, E is placed in the first pass, A in the second and B in the third.
    // The loop ends only if URIs are unique and each chain of bases ends at a database that is not
    // a view.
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
        // The plain entries of an LSDB go to its base snapshot under the suffixed name, while its
        // versions and tokens below use the plain URI.
        std::string target = is_lsdb(d.kind) ? d.uri + "_LSDB_" : d.uri;
        // Returning false stops the generator at the first failed put, and st carries the code out
        // of the callback.
        for_each_entry(pop, d, [&](std::string_view k, std::string_view v) {
            st = pss_sim_put(target.c_str(), k.data(), static_cast<uint32_t>(k.size()), v.data(),
                             static_cast<uint32_t>(v.size()));
            return st == 0;
        });
        if (st != 0) return failed(d, "storing an entry");
        if (is_lsdb(d.kind)) {
            for_each_generated_version(
                pop, d, [&](std::string_view k, uint32_t ver, bool del, std::string_view v) {
                    st = pss_sim_lsdb_add_version(d.uri.c_str(), k.data(),
                                                  static_cast<uint32_t>(k.size()), ver, del ? 1 : 0,
                                                  v.data(), static_cast<uint32_t>(v.size()));
                    return st == 0;
                });
            if (st != 0) return failed(d, "adding a special-view version");
            // Needed even though write_explicit_versions sets tokens itself, since that function
            // returns early for a database without explicit versions.
            st = pss_sim_lsdb_set_tokens(d.uri.c_str(), current_token(d), d.last_commit);
            if (st != 0) return failed(d, "setting the tokens");
            st = write_explicit_versions(d, &why);
            if (st != 0) return failed(d, why);
        }
        // st is 0 on entry, so kinds that are not registered pass the check after the switch. A
        // DME database is listed in both registries, and a fast one only when it asks for it.
        switch (d.kind) {
            case DbKind::LpssFast:
                if (d.also_registered)
                    st = pss_sim_lpss_register(kVumRegistry, d.uri.c_str(), 0, d.owner);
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
            default: break;
        }
        if (st != 0) return failed(d, "registering");
    }
    if (out) *out = summarize(pop);
    return 0;
}

}  // namespace rerido::population
