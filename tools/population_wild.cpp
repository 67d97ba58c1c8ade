// The "wild" profile: small populations that mix, by their seed, every
// shape the store accepts, and the shapes a population holds.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "population.h"
#include "pss_sim.h"

namespace rerido::population {

namespace {

// Builds a random population from a seed and, separately, reads shapes back out of a population's
// description. build_wild runs one WildBuilder, which appends databases straight into the caller's
// population, then drops repeated URIs and settles the kind of marked LSDBs. shapes_of looks only
// at the descriptions, and the builder itself asks it late in the build whether something must
// already be refused. All random choices come from one stream, so adding, removing or reordering a
// draw changes what the later draws give for the same seed.
constexpr uint32_t kVariantFlag = 0x20000u, kGlobalFlag = 0x10000u;
// One write more than a version may hold, the smallest count that shapes_of reports as
// "many-writes-one-version".
constexpr uint32_t kManyWrites = kMaxVersionRecords + 1;

// "a/b" gives "b", a URI without a slash gives itself, and "a/" gives the empty string, which
// callers have to expect.
std::string last_part(const std::string &uri) {
    size_t p = uri.rfind('/');
    return p == std::string::npos ? uri : uri.substr(p + 1);
}

class WildBuilder {
public:
    WildBuilder(uint64_t seed, Population *pop)
        : rng_(seed * 0x9e3779b97f4a7c15ull + 7), pop_(pop) {
        pop_->seed = seed;
        pop_->dbs.clear();
    }

    // The exclusive databases come first because add_views and share_last_component pick from
    // bases_, which must not be empty by then; at least two are made.
    void build() {
        int excl = 2 + below(4);
        for (int i = 0; i < excl; ++i) add_plain(DbKind::Exclusive, "e");
        add_views();
        int lsdbs = 1 + below(3);
        for (int i = 0; i < lsdbs; ++i) add_lsdb();
        if (chance(0.5)) add_plain(DbKind::Gsdb, "g");
        if (chance(0.5)) add_plain(DbKind::Opaque6, "o");
        if (chance(0.6)) add_type7();
        if (chance(0.06)) {
            static const uint32_t kCodes[] = {0, 1, 8, 10, 0x1b};
            // Each of these codes is at most 1 or at least 8, the range shapes_of reports as
            // "no-writer-type".
            add_plain(DbKind::Opaque6, "n")->code = kCodes[below(5)];
        }
        add_lpss();
        if (chance(0.06)) bad_last_component();
        // Exclusive databases named as the metatable or an LSDB's base
        // snapshot would be.
        if (chance(0.03)) add_plain(DbKind::Exclusive, "e")->uri = "meta/pss2_metatable";
        if (chance(0.03) && !lsdb_uris_.empty())
            add_plain(DbKind::Exclusive, "e")->uri =
                "shadow/" + last_part(lsdb_uris_[0]) + "_LSDB_";
        if (chance(0.4)) share_last_component();
        // Last, so that the draws above stay as they were for every seed: an
        // LSDB whose type word has a flag, which the snapshot must refuse;
        // only where nothing else is refused, so that it decides the outcome.
        if (chance(0.06) && !refuses_a_shape())
            add_plain(DbKind::Lsdb, "f")->flags = chance(0.75) ? kVariantFlag : kGlobalFlag;
    }

private:
    // Judges the population as built so far, before build_wild drops repeats or turns marked LSDBs
    // into the skeyview kind.
    bool refuses_a_shape() const {
        for (const ShapeHit &h : shapes_of(*pop_))
            if (h.must_refuse) return true;
        return false;
    }
    // Gives 0 to n-1. For n of 0 it returns 0 without taking a draw, which also avoids a division
    // by zero.
    uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

    // A byte for a name: mostly letters, now and then one the file format
    // must escape or that means something elsewhere.
    char name_byte() {
        // Holds neither NUL, which a URI may not contain, nor '/', which would split a component.
        // Being a list of characters and not a string literal, it has no terminator for sizeof to
        // count.
        static const char kOdd[] = {' ',  '"',    '#',    '\\',   ':',    '=', '%', '\t',
                                    '\n', '\x01', '\x7f', '\x80', '\xff', '.', '-', '_'};
        if (chance(0.08)) return kOdd[below(sizeof kOdd)];
        return static_cast<char>('a' + below(26));
    }

    // A fresh URI: a few components, then the serial that keeps it unique;
    // sometimes padded to a length near one of the library's name bounds.
    std::string fresh_uri(const char *tag) {
        std::string u;
        int parts = below(3);
        for (int p = 0; p < parts; ++p) {
            for (int k = 1 + below(5); k > 0; --k) u.push_back(name_byte());
            u.push_back('/');
        }
        // The tag and serial follow the last slash, so the last component of a fresh URI is never
        // empty.
        u += tag;
        u += std::to_string(serial_++);
        for (int k = below(4); k > 0; --k) u.push_back(name_byte());
        if (chance(0.12)) {
            static const size_t kBounds[] = {kRegistryKeyMax, kEngineNameMax, kUpgradeNameMax};
            // Aims one below, at or one above a bound: for 219 that is 218, 219 or 220, the same
            // window "name-near-bound" tests. A name already longer is left as it is.
            size_t want = kBounds[below(3)] + below(3) - 1;
            if (u.size() < want) u.insert(0, std::string(want - u.size(), 'p'));
        }
        // Inserted after the padding, so a name padded to 219 grows to 229. The mark goes before
        // the last byte, so it never ends the name.
        if (chance(0.1)) u.insert(u.size() - 1, "_SKEYVIEW_");
        return u;
    }

    // Appends a database with small generated contents and returns a pointer into pop_->dbs. The
    // next append may move the vector, so callers finish with the pointer, or copy what they need,
    // before adding another database.
    DbSpec *add_plain(DbKind kind, const char *tag) {
        DbSpec d;
        d.kind = kind;
        d.uri = fresh_uri(tag);
        d.owner = 100 + below(50);
        d.keys = below(5);
        d.key_size = 4 + below(12);
        d.value_size = 4 + below(40);
        // Either 64 or 4064. Both hold the generated keys, at most 15 bytes, and the odd ones, at
        // most 8.
        d.params.maxkeysz = 64 + below(2) * 4000;
        d.params.maxvalsz = 128;
        d.params.maxndkey = static_cast<uint16_t>(below(2) ? 26 : 30);
        if ((kind == DbKind::Exclusive || kind == DbKind::View) && chance(0.25))
            d.flags = chance(0.5) ? kGlobalFlag : kVariantFlag;
        if (chance(0.3)) d.entries.push_back({odd_key(), odd_key(), 0, false});
        pop_->dbs.push_back(d);
        // Positions are kept rather than pointers because they survive the vector's growth. Views
        // are listed too, which is how a later view can lie over an earlier one.
        if (kind == DbKind::Exclusive || kind == DbKind::View)
            bases_.push_back(pop_->dbs.size() - 1);
        return &pop_->dbs.back();
    }

    // One to eight bytes, never empty. About a third of them are drawn from all 256 values, so
    // unlike a URI a key or value may contain NUL.
    std::string odd_key() {
        std::string k;
        for (int n = 1 + below(8); n > 0; --n)
            k.push_back(chance(0.3) ? static_cast<char>(below(256)) : name_byte());
        return k;
    }

    void add_views() {
        int views = below(4);
        for (int i = 0; i < views; ++i) {
            size_t b = bases_[below(static_cast<uint32_t>(bases_.size()))];
            // Copied, since add_plain may move the element it is read from. The base is chosen
            // before the view is added, so a view can't lie over itself and no cycle can form.
            std::string base = pop_->dbs[b].uri;
            DbSpec *v = add_plain(DbKind::View, "v");
            v->base = base;
            v->kind = DbKind::View;
            // Now and then a view whose base sorts after it.
            if (chance(0.3)) v->uri = std::string(1, '!') + v->uri;
        }
    }

    // Gives the LSDB either a generated history (versions and view_keys) or explicit writes, not
    // both: explicit special-view writes go with versions left at 0.
    void add_lsdb() {
        DbSpec *d = add_plain(DbKind::Lsdb, "l");
        lsdb_uris_.push_back(d->uri);
        d->params.maxkeysz = 64;
        d->params.maxndkey = 30;
        d->last_commit = chance(0.3) ? 0 : 1 + below(50);
        // The generated kind of history: the counts are set here and the writes are derived from
        // them elsewhere, hence the early return.
        if (chance(0.3)) {
            d->versions = 1 + below(4);
            d->view_keys = 2 + below(4);
            return;
        }
        // A hand-made history: versions with gaps, at or below the last
        // commit, keys rewritten and deleted within a version.
        uint32_t v = chance(0.3) && d->last_commit > 1 ? d->last_commit - below(d->last_commit)
                                                       : d->last_commit + 1;
        // Up to four versions, in rising order. v steps by 1, or by 2 to 6 to leave a gap, and
        // after the loop it is a version not yet written.
        for (int n = below(5); n > 0; --n) {
            int writes = 1 + below(4);
            for (int w = 0; w < writes; ++w) {
                // Only four key names exist, so two writes of one version may also meet on a key
                // by chance, besides the deliberate rewrite below.
                std::string key = "k" + std::to_string(below(4));
                bool del = chance(0.25);
                d->entries.push_back({key, del ? std::string() : odd_key(), v, del});
                if (chance(0.15)) d->entries.push_back({key, odd_key(), v, false});
            }
            v += chance(0.3) ? 2 + below(5) : 1;
        }
        if (chance(0.05)) {
            // The keys m0, m1 and so on are all different and all at v, so only the number of
            // writes is out of bounds, not a repeated key.
            for (uint32_t k = 0; k < kManyWrites; ++k)
                d->entries.push_back({"m" + std::to_string(k), "x", v, false});
        }
        if (chance(0.2)) {
            // v is at or above every version written, so the token never falls below one; a token
            // above the last of them counts as a version gap.
            d->has_current = true;
            d->current = v + below(3);
        }
    }

    // Sometimes adds an exclusive database whose last component is the file name the store gives
    // the type-7 one, the pair reported as "type7-collision".
    void add_type7() {
        DbSpec *t = add_plain(DbKind::Mksdb7, "t");
        if (!chance(0.15)) return;
        char name[600];
        if (pss_sim_mksdb_file_name(t->uri.c_str(), name, sizeof name) != 0) return;
        // Copied out of the buffer; from the next add_plain on, t may dangle.
        std::string file = name;
        DbSpec *e = add_plain(DbKind::Exclusive, "e");
        e->uri = "clash/" + file;
    }

    void add_lpss() {
        int fast = below(3);
        for (int i = 0; i < fast; ++i) {
            DbSpec d;
            d.kind = DbKind::LpssFast;
            d.uri = fast_lpss_uri(1 + static_cast<int>(below(9)));
            // There are only nine fast URIs, so two draws can agree. The second is skipped before
            // any of its contents are drawn.
            bool taken = false;
            for (const DbSpec &o : pop_->dbs) taken = taken || o.uri == d.uri;
            if (taken) continue;
            d.owner = kFastOwner;
            d.keys = below(4);
            d.key_size = 8;
            d.params.maxkeysz = 64;
            d.params.maxvalsz = 128;
            d.also_registered = chance(0.3);
            if (chance(0.3)) d.flags = chance(0.5) ? kVariantFlag : kGlobalFlag;
            pop_->dbs.push_back(d);
        }
        static const DbKind kListed[] = {DbKind::LpssRegistry, DbKind::LpssDme, DbKind::LpssGlobal};
        int listed = below(4);
        for (int i = 0; i < listed; ++i) {
            DbSpec *d = add_plain(kListed[below(3)], "r");
            // The prefix adds ten bytes, so a name fresh_uri padded to 219 ends at 229 and already
            // counts as a long registry key.
            d->uri = "/var/lpss/" + d->uri;
            // Always ends above kRegistryKeyMax: a URI of 30 bytes gets 190 more and becomes 220,
            // and one of 219 or longer gets a single byte.
            if (chance(0.05))
                d->uri.insert(
                    0, std::string(kRegistryKeyMax + 1 - std::min(d->uri.size(), kRegistryKeyMax),
                                   'q'));
        }
    }

    // The endings make last_part return an empty string, "." or "..", the three values tested for
    // "bad-last-component".
    void bad_last_component() {
        static const char *const kEnds[] = {"/", "/.", "/.."};
        static const DbKind kKinds[] = {DbKind::Exclusive, DbKind::Lsdb};
        DbSpec *d = add_plain(kKinds[below(2)], "b");
        d->uri += kEnds[below(3)];
    }

    void share_last_component() {
        size_t a = bases_[below(static_cast<uint32_t>(bases_.size()))];
        std::string last = last_part(pop_->dbs[a].uri);
        // bases_ may hold the exclusive database made by bad_last_component. Copying its ending
        // would add a second refused name instead of a shared one.
        if (last.empty() || last == "." || last == "..") return;
        DbSpec *d = add_plain(chance(0.5) ? DbKind::Exclusive : DbKind::Lsdb, "s");
        d->uri = "twin" + std::to_string(serial_++) + "/" + last;
    }

    // Shared by all draws; its state after each one decides the rest of the population.
    std::mt19937_64 rng_;
    Population *pop_;
    std::vector<size_t> bases_;
    std::vector<std::string> lsdb_uris_;
    int serial_ = 0;
};

bool is_listed_lpss(const DbSpec &d) {
    return d.kind == DbKind::LpssRegistry || d.kind == DbKind::LpssDme ||
           d.kind == DbKind::LpssGlobal || (d.kind == DbKind::LpssFast && d.also_registered);
}

// The kinds whose last component must be usable as a name; shapes_of adds type 7 to them when it
// looks for shared last components.
bool writes_own_file(DbKind k) {
    return k == DbKind::Exclusive || k == DbKind::View || k == DbKind::Lsdb;
}

}  // namespace

void build_wild(uint64_t seed, Population *pop) {
    WildBuilder(seed, pop).build();
    // A URI the builder made twice (a fixed name) is kept once; an LSDB
    // whose name holds the mark is of the skeyview kind.
    std::set<std::string> uris;
    std::vector<DbSpec> kept;
    // The set takes its copy of the URI before the description is moved away. The first holder
    // stays, so a view naming that URI as its base still finds one.
    for (DbSpec &d : pop->dbs)
        if (uris.insert(d.uri).second) kept.push_back(std::move(d));
    pop->dbs = std::move(kept);
    for (DbSpec &d : pop->dbs)
        if (d.kind == DbKind::Lsdb && d.uri.find("_SKEYVIEW_") != std::string::npos)
            d.kind = DbKind::SkeyviewLsdb;
}

// These must match the strings shapes_of passes to hit. Nothing checks this, so a new shape has to
// be entered in both places.
const std::vector<const char *> &shape_names() {
    static const std::vector<const char *> kNames = {
        "key-twice-in-one-version",
        "version-gap",
        "version-at-or-below-last-commit",
        "lsdb-delete",
        "many-writes-one-version",
        "view-over-view",
        "view-over-later-base",
        "skeyview-not-lsdb",
        "flagged-type-word",
        "flagged-lsdb",
        "fast-variant-unregistered",
        "long-registry-key",
        "shared-last-component",
        "type7-collision",
        "bad-last-component",
        "no-writer-type",
        "name-near-bound",
        "uri-odd-bytes",
    };
    return kNames;
}

// Reports one hit per database and shape, so a shape may appear several times; collisions give one
// hit per pair, and shared last components one per group.
std::vector<ShapeHit> shapes_of(const Population &pop) {
    std::vector<ShapeHit> hits;
    auto hit = [&](const char *shape, std::vector<std::string> uris, bool refuse = false) {
        hits.push_back({shape, std::move(uris), refuse});
    };
    // Filled in a pass of its own, because a view may be listed before its base.
    std::map<std::string, const DbSpec *> by_uri;
    std::map<std::string, std::vector<std::string>> by_last;
    for (const DbSpec &d : pop.dbs) {
        by_uri[d.uri] = &d;
        if (writes_own_file(d.kind) || d.kind == DbKind::Mksdb7)
            by_last[last_part(d.uri)].push_back(d.uri);
    }
    for (const DbSpec &d : pop.dbs) {
        std::map<uint32_t, std::vector<std::string>> writes;
        // Version 0 marks an entry of the base database, not a write of the special view, so it is
        // left out.
        for (const ExplicitEntry &e : d.entries)
            if (e.version > 0) writes[e.version].push_back(e.key);
        uint32_t prev = d.last_commit;
        bool gap = false, low = false, twice = false, many = false, del = false;
        for (auto &[v, keys] : writes) {
            // The map runs in version order. With last_commit 5 and versions 6 and 9, 6 follows
            // directly, while 9 is above 6 + 1 and makes a gap.
            gap = gap || (v > prev + 1 && v > d.last_commit);
            low = low || v <= d.last_commit;
            prev = v;
            // Sorting puts equal keys side by side for adjacent_find. The order of writes is lost,
            // but only in this local list.
            std::sort(keys.begin(), keys.end());
            twice = twice || std::adjacent_find(keys.begin(), keys.end()) != keys.end();
            many = many || keys.size() > kMaxVersionRecords;
        }
        for (const ExplicitEntry &e : d.entries) del = del || (e.version > 0 && e.deleted);
        if (twice) hit("key-twice-in-one-version", {d.uri});
        // A final token above the last written version also leaves versions unused. Generated
        // histories don't count, as writes holds explicit entries only.
        if (gap || (d.has_current && d.current > prev && !writes.empty()))
            hit("version-gap", {d.uri});
        if (low) hit("version-at-or-below-last-commit", {d.uri});
        if (del) hit("lsdb-delete", {d.uri});
        if (many) hit("many-writes-one-version", {d.uri}, true);
        if (d.kind == DbKind::View) {
            auto b = by_uri.find(d.base);
            if (b != by_uri.end() && b->second->kind == DbKind::View)
                hit("view-over-view", {d.uri});
            if (d.base > d.uri) hit("view-over-later-base", {d.uri, d.base});
        }
        // Plain LSDBs are excepted as well, since the builder calls this before build_wild has
        // changed the kind of the marked ones.
        if (d.uri.find("_SKEYVIEW_") != std::string::npos && d.kind != DbKind::SkeyviewLsdb &&
            d.kind != DbKind::Lsdb)
            hit("skeyview-not-lsdb", {d.uri});
        if (d.flags != 0) hit("flagged-type-word", {d.uri});
        // The global flag is refused by the engine; any other by the snapshot,
        // since the restore creates an LSDB without a type word.
        if ((d.flags & ~kGlobalFlag) != 0 && d.kind == DbKind::Lsdb)
            hit("flagged-lsdb", {d.uri}, true);
        if (d.kind == DbKind::LpssFast && (d.flags & kVariantFlag) && !d.also_registered)
            hit("fast-variant-unregistered", {d.uri});
        if (is_listed_lpss(d) && d.uri.size() > kRegistryKeyMax)
            hit("long-registry-key", {d.uri}, true);
        std::string last = last_part(d.uri);
        if (writes_own_file(d.kind) && (last.empty() || last == "." || last == ".."))
            hit("bad-last-component", {d.uri}, true);
        if (d.kind == DbKind::Opaque6 && (d.code <= 1 || d.code >= 8))
            hit("no-writer-type", {d.uri}, true);
        // The three windows, 218 to 220, 238 to 240 and 244 to 246, don't overlap, so a URI gets
        // at most one such hit.
        for (size_t bound : {kRegistryKeyMax, kEngineNameMax, kUpgradeNameMax})
            if (d.uri.size() + 1 >= bound && d.uri.size() <= bound + 1)
                hit("name-near-bound", {d.uri});
        bool odd = false;
        // Blanks, control bytes and bytes from 0x7f up count as odd, along with four punctuation
        // marks; '=' and '%' do not.
        for (unsigned char c : d.uri)
            odd = odd || c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '\\' || c == ':';
        if (odd) hit("uri-odd-bytes", {d.uri});
        if (d.kind == DbKind::Mksdb7) {
            char name[600];
            // When the name can't be formed, the database is passed over and no collision is
            // reported.
            if (pss_sim_mksdb_file_name(d.uri.c_str(), name, sizeof name) == 0) {
                for (const DbSpec &e : pop.dbs)
                    if ((e.kind == DbKind::Exclusive || e.kind == DbKind::View) &&
                        last_part(e.uri) == name)
                        hit("type7-collision", {d.uri, e.uri}, true);
            }
        }
    }
    // Runs after the loop over the databases, so these hits come last, ordered by component, each
    // naming all the URIs that share it.
    for (const auto &[last, uris] : by_last)
        if (uris.size() > 1) hit("shared-last-component", uris);
    return hits;
}

}  // namespace rerido::population
