// The population generator: profiles, the population file format, and the
// filling of the stand-in's volatile store.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "population.h"
#include "pss_sim.h"
#include "pss_store.h"
#include "store_walk.h"

using namespace rerido::population;

namespace {

class PopulationTest : public ::testing::Test {
protected:
    void SetUp() override { pss_sim_reset(); }
    void TearDown() override {
        EXPECT_EQ(pss_sim_open_handles(), 0);
        pss_sim_reset();
    }
};

// Builds a named profile, with a fixed seed unless the test chooses one. A failure is recorded
// without ending the test, because the fatal assertions cannot be used in a function that returns
// a value.
Population profile(const char *name, uint64_t seed = 7) {
    Population p;
    std::string err;
    EXPECT_TRUE(make_profile(name, seed, &p, &err)) << err;
    return p;
}

// The round trip is judged on text: a population is written, parsed and written again, and both
// writings must match. This avoids a field-by-field comparison of the specs.
TEST_F(PopulationTest, ProfilesAreValidAndRoundTripThroughTheFileFormat) {
    for (const char *name : {"tiny", "small", "default", "large", "wild"}) {
        Population p = profile(name);
        std::string err;
        EXPECT_TRUE(validate(p, &err)) << name << ": " << err;
        std::string text = format_population(p);
        Population q;
        ASSERT_TRUE(parse_population(text, &q, &err)) << name << ": " << err;
        EXPECT_EQ(format_population(q), text) << name;
        // The wild profile has to be valid and survive the round trip, but it is not required to
        // contain every kind.
        if (std::string(name) == "wild") continue;
        // Every kind appears in every sized profile.
        Summary s = summarize(p);
        for (int k = 0; k < kKindCount; ++k)
            EXPECT_GT(s.by_kind[k].databases, 0u)
                << name << " " << kind_name(static_cast<DbKind>(k));
    }
    // An unknown name must be refused even when there is nowhere to put the population or the
    // message.
    EXPECT_FALSE(make_profile("huge", 1, nullptr, nullptr));
}

TEST_F(PopulationTest, ProfileSizesGrowAndLargeIsAFewHundredMegabytes) {
    uint64_t prev = 0;
    for (const char *name : {"tiny", "small", "default", "large"}) {
        Summary s = summarize(profile(name));
        EXPECT_GT(s.all.bytes, prev) << name;
        prev = s.all.bytes;
    }
    // After the loop prev holds the size of the large profile. The limits are 200 and 600 times
    // 2^20 bytes, that is 209715200 and 629145600, and both still fit an unsigned int.
    EXPECT_GT(prev, 200u << 20);
    EXPECT_LT(prev, 600u << 20);
}

// What a restore must reproduce: special-view versions run from last+1 to
// the current token without a gap, at most 8192 writes each, one write per
// key and version, within the view snapshot's limits.
TEST_F(PopulationTest, SpecialViewVersionsAreConsecutiveFromTheLastCommit) {
    for (const char *name : {"tiny", "small", "default", "large"}) {
        Population p = profile(name);
        int with_versions = 0;
        for (const DbSpec &d : p.dbs) {
            std::map<uint32_t, std::set<std::string>> seen;
            for_each_version(p, d, [&](std::string_view k, uint32_t v, bool, std::string_view val) {
                // The insert reports false when the key was already written in this version, which
                // is how a second write of the same key shows up.
                EXPECT_TRUE(seen[v].insert(std::string(k)).second) << d.uri << " v" << v;
                EXPECT_LE(k.size(), kViewMaxKeySize);
                EXPECT_LE(val.size(), kViewMaxValueSize);
                return true;
            });
            if (seen.empty()) {
                // Without any version writes the current token must not have moved past the last
                // commit.
                EXPECT_EQ(current_token(d), d.last_commit) << d.uri;
                continue;
            }
            ++with_versions;
            // The map is ordered by version, so its two ends are the lowest and highest version
            // seen. The three checks together rule out a gap: with last commit 10 and current
            // token 13, the first must be 11, the last 13, and there must be 3 distinct versions.
            EXPECT_EQ(seen.begin()->first, d.last_commit + 1) << d.uri;
            EXPECT_EQ(seen.rbegin()->first, current_token(d)) << d.uri;
            EXPECT_EQ(seen.size(), current_token(d) - d.last_commit) << d.uri;
            for (const auto &[v, keys] : seen) EXPECT_LE(keys.size(), kMaxVersionRecords);
        }
        EXPECT_GE(with_versions, 1) << name;
    }
}

TEST_F(PopulationTest, ContentsDependOnSeedAndUriOnly) {
    Population a = profile("small", 11), b = profile("small", 11), c = profile("small", 12);
    // Returning false from the callback stops the walk after the first entry. A database without
    // entries gives an empty string.
    auto first_value = [](const Population &p, const DbSpec &d) {
        std::string v;
        for_each_entry(p, d, [&](std::string_view, std::string_view val) {
            v = std::string(val);
            return false;
        });
        return v;
    };
    ASSERT_EQ(format_population(a), format_population(b));
    const DbSpec *big = nullptr;
    for (const DbSpec &d : a.dbs)
        if (d.kind == DbKind::LpssFast) big = &d;
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(first_value(a, *big), first_value(b, *big));
    // The spec comes from population a but is read within c, so the URI and options stay the same
    // while the seed changes from 11 to 12.
    DbSpec same_uri = *big;
    EXPECT_NE(first_value(a, *big), first_value(c, same_uri));
}

// Covers comments, a hexadecimal seed, quoted and bare words, and explicit writes to both a plain
// database and an LSDB, then checks that the parsed result can be written and read again.
TEST_F(PopulationTest, ParsesExplicitEntriesWithEscapes) {
    const char *text =
        "# hand-made\n"
        "seed 0x10\n"
        "db excl cfg/a owner=5 keys=2 keysz=8 valsz=4   # trailing comment\n"
        "put cfg/a \"k\\x00\\\"q\" \"line\\nnext\"\n"
        "put cfg/a bare value\n"
        "db lsdb /db/s owner=9 last=10\n"
        "ver /db/s 11 \"x\" \"1\"\n"
        "del /db/s 12 x\n"
        "put /db/s base v\n";
    Population p;
    std::string err;
    ASSERT_TRUE(parse_population(text, &p, &err)) << err;
    EXPECT_EQ(p.seed, 16u);
    ASSERT_EQ(p.dbs.size(), 2u);
    const DbSpec &a = p.dbs[0];
    ASSERT_EQ(a.entries.size(), 2u);
    // The length is given because the key holds a NUL byte: k, NUL, a double quote and q make 4
    // bytes, and a plain C string would end after the first.
    EXPECT_EQ(a.entries[0].key, std::string("k\0\"q", 4));
    EXPECT_EQ(a.entries[0].value, "line\nnext");
    EXPECT_EQ(a.entries[1].key, "bare");
    // Limits raised to fit; maxndkey as the snapshot sets it.
    EXPECT_GE(a.params.maxkeysz, 8u);
    // The value "line\nnext" is 9 bytes long, more than the valsz=4 of the db line, so the limit
    // has to follow the explicit entry.
    EXPECT_GE(a.params.maxvalsz, 9u);
    EXPECT_EQ(a.params.maxndkey, kSnapshotMaxndkey);
    const DbSpec &s = p.dbs[1];
    // No current token is given in the text, so it comes from the highest version written, 12, and
    // not from last=10.
    EXPECT_EQ(current_token(s), 12u);
    std::vector<std::string> writes;
    for_each_version(p, s, [&](std::string_view k, uint32_t v, bool del, std::string_view val) {
        writes.push_back(std::to_string(v) + std::string(k) + (del ? "-" : "=" + std::string(val)));
        return true;
    });
    EXPECT_EQ(writes, (std::vector<std::string>{"11x=1", "12x-"}));
    Summary sum = summarize(p);
    // The two keys asked for with keys=2 count together with the two put lines.
    EXPECT_EQ(sum.by_kind[static_cast<int>(DbKind::Exclusive)].keys, 4u);
    EXPECT_EQ(sum.by_kind[static_cast<int>(DbKind::Lsdb)].keys, 3u);
    // The text written back reads back the same.
    Population q;
    ASSERT_TRUE(parse_population(format_population(p), &q, &err)) << err;
    EXPECT_EQ(format_population(q), format_population(p));
}

// The source tree's tools/ directory, found from this file's own path.
std::string tools_dir() {
    // When the compiler was given a relative path, the result is relative too, and the test must
    // then run from the directory the compiler ran in.
    std::string self = __FILE__;
    return self.substr(0, self.rfind('/')) + "/../tools";
}

TEST_F(PopulationTest, ExampleFileHasEveryKind) {
    Population p;
    std::string err;
    ASSERT_TRUE(load_population_file(tools_dir() + "/example.pop", &p, &err)) << err;
    Summary s = summarize(p);
    for (int k = 0; k < kKindCount; ++k)
        EXPECT_GT(s.by_kind[k].databases, 0u) << kind_name(static_cast<DbKind>(k));
    ASSERT_EQ(populate(p, nullptr, &err), 0u) << err;
    EXPECT_FALSE(load_population_file(tools_dir() + "/no-such.pop", &p, &err));
    EXPECT_NE(err.find("cannot read"), std::string::npos) << err;
}

TEST_F(PopulationTest, RefusesOnlyWhatTheStoreOrTheFormatCannotTake) {
    // Each text must be refused for the stated reason. Only a part of the message is compared, so
    // the rest of its wording can change without touching this table.
    struct Case {
        const char *text;
        const char *reason;  // part of the message
    } cases[] = {
        {"frob x\n", "unknown directive"},
        {"db table x\n", "unknown kind"},
        {"db excl a/x keys=1 colour=red\n", "unknown option"},
        {"db excl a/x keys=z\n", "bad number"},
        {"put a/x k v\n", "no db line"},
        {"db excl a/x\nput a/x \"k\n", "unterminated"},
        {"db excl a/x\ndb excl a/x\n", "given twice"},
        {"db excl a\"b\n", "quote inside a bare word"},
        {"db view v/one base=nothing\n", "base="},
        {"db lsdb a/y\ndb view v/one base=a/y\n", "base="},
        {"db view v/a base=v/b\ndb view v/b base=v/a\n", "comes back to itself"},
        {"db lpss /dev/shm/ipfib_vobj_vdc_3_lpss\n", "fast-list"},
        {"db lpss-fast /var/x_lpss\n", "fast-list"},
        {"db lpss-fast /dev/shm/ipfib_vobj_vdc_3_lpss owner=1\n", "378"},
        {"db excl a/x flags=3\n", "above the low 16"},
        {"db excl a/x keys=200 keysz=2\n", "more keys"},
        {"db lsdb /db/s last=10 versions=2 viewkeys=3\nver /db/s 13 a 1\n", "versions=0"},
        {"db excl a/x\nver a/x 3 k v\n", "for LSDBs"},
        {"db excl \"a\\0b\"\n", "NUL"},
        {"db excl a/x maxkeysz=4\nput a/x toolong v\n", "larger than maxkeysz"},
    };
    for (const Case &c : cases) {
        // The population and message are fresh for each case, so a message left by an earlier
        // refusal cannot satisfy a later one.
        Population p;
        std::string err;
        EXPECT_FALSE(parse_population(c.text, &p, &err)) << c.text;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.text << " -> " << err;
    }
}

// Shapes the store accepts are carried or refused by the library, never by
// the generator: each parses, fills the stand-in and writes back to the
// same text.
TEST_F(PopulationTest, TakesEveryShapeTheStoreAccepts) {
    // The doubled backslashes belong to C++: the parser itself receives \x01 or \xff and turns it
    // into a byte.
    const char *const shapes[] = {
        "db excl a/x\ndb excl b/x\n",
        "db excl a/x maxkeysz=4096 maxndkey=30\n",
        "db lsdb /db/s last=10\nver /db/s 11 a 1\nver /db/s 13 b 2\n",
        "db lsdb /db/s last=10 curr=20\nver /db/s 10 a 1\nver /db/s 4 b 1\n",
        "db lsdb /db/s\nver /db/s 1 a 1\ndel /db/s 1 a\nver /db/s 1 a 2\n",
        "db excl z/b\ndb view y/v base=z/b\ndb view a/v base=y/v\n",
        "db excl a/pss2_metatable\ndb excl a/b_LSDB_\ndb type6 a/b_SKEYVIEW_\n",
        "db excl \"a b\\x01\\xff#\\\\:\"\ndb view v base=\"a b\\x01\\xff#\\\\:\"\n",
        "db excl a/ \ndb excl \"b/.\"\ndb excl b/..\n",
        "db excl g/x flags=0x10000\ndb view g/v flags=0x20000 base=g/x\n",
        "db type6 o/x code=8\ndb type6 o/y code=0x1b flags=0x10000\n",
        "db lpss-fast /dev/shm/ipfib_vobj_vdc_2_lpss flags=0x20000\n",
    };
    for (const char *text : shapes) {
        Population p;
        std::string err;
        ASSERT_TRUE(parse_population(text, &p, &err)) << text << " -> " << err;
        // The shapes reuse URIs such as a/x and /db/s, and populate fails when a database is
        // already there, so each shape starts with an empty store.
        pss_sim_reset();
        EXPECT_EQ(populate(p, nullptr, &err), 0u) << text << " -> " << err;
        for (const DbSpec &d : p.dbs) {
            struct pss_sim_db_info info;
            ASSERT_EQ(pss_sim_info(d.uri.c_str(), &info), 0u) << d.uri;
            // The expected type is computed from the whole spec, not from its kind alone, because
            // several shapes set flags or a code of their own.
            EXPECT_EQ(info.raw_type, raw_type(d)) << d.uri;
        }
        Population q;
        ASSERT_TRUE(parse_population(format_population(p), &q, &err)) << err;
        // The first writing is compared with the second, not with the input, so the input's
        // quoting and spacing need not be preserved.
        EXPECT_EQ(format_population(q), format_population(p)) << text;
    }
}

// A key written twice in one version reaches the store as one transaction,
// so the special view holds what the store's transaction makes of it; a gap
// and a version below the last commit keep their numbers.
TEST_F(PopulationTest, ExplicitVersionsAreTransactionsWithTheirOwnNumbers) {
    Population p;
    std::string err;
    ASSERT_TRUE(parse_population(
        "db lsdb d/s last=10 curr=30\nver d/s 8 a 1\nver d/s 12 a 2\nver d/s 12 b 3\n", &p, &err))
        << err;
    ASSERT_EQ(populate(p, nullptr, &err), 0u) << err;
    uint32_t curr = 0, last = 0;
    ASSERT_EQ(pss_sim_lsdb_get_tokens("d/s", &curr, &last, nullptr), 0u);
    // The explicit curr=30 stands although the highest version written is 12.
    EXPECT_EQ(curr, 30u);
    EXPECT_EQ(last, 10u);
    uint32_t cur2 = 0, last2 = 0, st = 0;
    pss2_db_t *h = pss2_sdb_open("volatile:d/s", 0, 1, 0, &cur2, &last2, &st);
    ASSERT_EQ(st, 0u);
    std::vector<uint32_t> versions;
    pss2_datum_t key = {const_cast<char *>("a"), 1}, val = {nullptr, 0};
    uint32_t ver = 0;
    // The walk is for key a alone: the first call positions at its first version, later calls move
    // on, and any nonzero status ends the loop. The write of b in version 12 therefore adds
    // nothing to the list.
    for (uint32_t pos = PSS2_POS_FIRST; lsdb_view_ver_move2loc(h, pos, &key, &ver, &val) == 0;
         pos = PSS2_POS_NEXT)
        versions.push_back(ver);
    pss2_close(h);
    EXPECT_EQ(versions, (std::vector<uint32_t>{8, 12}));
}

// Walks a volatile database through the store and returns its entries.
std::map<std::string, std::string> read_back(const std::string &uri) {
    // Takes the URI without its volatile: prefix. A failed read is recorded as a test failure and
    // the caller still gets whatever was collected.
    std::map<std::string, std::string> out;
    EXPECT_EQ(rerido::store_walk::read_entries("volatile:" + uri, &out), 0u) << uri;
    return out;
}

// Fills the store from the tiny profile and compares each database with its spec: type, entries,
// tokens for LSDBs, and finally its presence in the registry.
TEST_F(PopulationTest, FillsTheStandInWithEveryKind) {
    Population p = profile("tiny");
    Summary s;
    std::string err;
    ASSERT_EQ(populate(p, &s, &err), 0u) << err;
    EXPECT_EQ(s.all.databases, p.dbs.size());
    for (const DbSpec &d : p.dbs) {
        ASSERT_TRUE(pss_sim_exists(d.uri.c_str())) << d.uri;
        uint32_t st = 0;
        uint32_t type = pss2_get_psstype(("volatile:" + d.uri).c_str(), nullptr, &st);
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(type, kind_raw_type(d.kind)) << d.uri;
        if (d.kind == DbKind::View) continue;  // reads through to its base
        std::map<std::string, std::string> want;
        for_each_entry(p, d, [&](std::string_view k, std::string_view v) {
            want[std::string(k)] = std::string(v);
            return true;
        });
        bool lsdb = d.kind == DbKind::Lsdb || d.kind == DbKind::SkeyviewLsdb;
        // The entries of an LSDB are read under its URI with _LSDB_ appended, while its tokens
        // come from opening the plain URI below.
        EXPECT_EQ(read_back(lsdb ? d.uri + "_LSDB_" : d.uri), want) << d.uri;
        if (!lsdb) continue;
        uint32_t curr = 0, last = 0;
        pss2_db_t *sdb = pss2_sdb_open(("volatile:" + d.uri).c_str(), 0, 1, 0, &curr, &last, &st);
        ASSERT_EQ(st, 0u) << d.uri;
        EXPECT_EQ(curr, current_token(d));
        EXPECT_EQ(last, d.last_commit);
        pss2_close(sdb);
    }
    // The registries list the LPSS databases as the snapshot expects.
    uint32_t st = 0;
    lpss_reg_t *vum = lpss_open("vum_lpss_registry_db", 0x8AA45, 0, 4, &st);
    ASSERT_EQ(st, 0u);
    std::map<std::string, uint32_t> listed;
    lpss_cursor_t cur;
    {
        // This call with 1 only prepares the cursor. Its small buffers are discarded, and the
        // entries are collected by the calls with 0 in the loop that follows.
        char kb[8], vb[8];
        pss2_datum_t k{kb, sizeof kb}, v{vb, sizeof vb};
        ASSERT_EQ(lpss_iterate(vum, &k, &v, &cur, 1), 0u);
    }
    for (;;) {
        char kb[2048], vb[256];
        pss2_datum_t k{kb, sizeof kb}, v{vb, sizeof vb};
        st = lpss_iterate(vum, &k, &v, &cur, 0);
        if (st != 0) break;
        uint32_t flags;
        // The flags are the first four bytes of the value. Copying them avoids reading an integer
        // from a char buffer that may not be aligned for it.
        memcpy(&flags, vb, 4);
        // The length is bounded by k.len, so a key gives the same string whether or not its length
        // includes a terminating NUL.
        listed[std::string(kb, strnlen(kb, k.len))] = flags;
    }
    // The loop stops at any nonzero status, so this check tells a finished walk from one cut short
    // by an error.
    EXPECT_EQ(st, LPSS_ITER_END);
    lpss_close(vum);
    for (const DbSpec &d : p.dbs) {
        // Databases of these three kinds must be listed, and others only when their spec says they
        // are also registered. The comparison works both ways, so an unexpected listing fails as
        // well.
        bool want = d.kind == DbKind::LpssRegistry || d.kind == DbKind::LpssDme ||
                    d.kind == DbKind::LpssGlobal || d.also_registered;
        EXPECT_EQ(listed.count(d.uri), want ? 1u : 0u) << d.uri;
        if (d.kind == DbKind::LpssGlobal) {
            // A URI missing from the map reads as flags 0 here, so it fails this check too.
            EXPECT_EQ(listed[d.uri] & 0x10000u, 0x10000u);
        }
    }
}

TEST_F(PopulationTest, ReportsWhatTheStandInRefuses) {
    Population p;
    std::string err;
    ASSERT_TRUE(parse_population("db excl a/x keys=1\n", &p, &err)) << err;
    ASSERT_EQ(populate(p, nullptr, &err), 0u) << err;
    // The same database again: the stand-in refuses, the reason names it.
    EXPECT_NE(populate(p, nullptr, &err), 0u);
    // The message must carry both the URI and the status in hexadecimal, so that a refusal can be
    // traced to one database of a large population.
    EXPECT_NE(err.find("a/x"), std::string::npos) << err;
    EXPECT_NE(err.find("0x"), std::string::npos) << err;
}

}  // namespace
