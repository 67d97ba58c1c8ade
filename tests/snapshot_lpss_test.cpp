// The LPSS step of the snapshot: version check, fast list, registry pass.
#include <cstring>
#include <regex>

#include "issu/issu_internal.h"
#include "issu/snapshot_names.h"
#include "sim_fixture.h"
#include "snapshot_support.h"

using snaptest::meta_key;
using snaptest::meta_rec;

namespace {

// The LPSS registry. Its keys are database URIs and its values hold each database's flags and
// owner, and the registry pass walks it entry by entry. A registry is an LPSS database too, so it
// can appear in its own list.
constexpr const char kReg[] = "vum_lpss_registry_db";
// The DME registry is used as a lookup set: a database listed both here and in kReg is written as
// a flat file when the target version allows flat files, otherwise as a nonvolatile one.
constexpr const char kDme[] = "dme_lpss_registry_db";
// Key under which the tests register a target version text. Source 0 means that no target version
// is given, which leaves the fast pass on. kSource + 1 has to stay unregistered, because one test
// uses it as the source without a text.
constexpr uint32_t kSource = 17;

// For n from 1 to 9 this gives the URIs of the delivered table's first entry, which
// FastTableAsDelivered pins. fast_name is the last path component of the same URI, and the step
// uses that component as the file name in the snapshot directory.
std::string fast_uri(int n) {
    return "/dev/shm/ipfib_vobj_vdc_" + std::to_string(n) + "_lpss";
}
std::string fast_name(int n) {
    return "ipfib_vobj_vdc_" + std::to_string(n) + "_lpss";
}

// Prefix of the step's own lines. Some lines of the pass, such as "skip glpss dbs ..." and
// "snapshotted N lpss databases", carry no prefix, so the tests compare those as bare text.
std::string step(const std::string &text) {
    return "lpss_snapshot_all_to_pss: " + text;
}
std::string ver(const std::string &text) {
    return "lpss_snapshot_version_compare: " + text;
}

// Decimal of a status as the "%d" lines print it.
std::string dec(uint32_t st) {
    // A status with its top bit set prints as a negative number: 0x80480006 becomes -2142765050.
    return std::to_string(static_cast<int32_t>(st));
}

// Runs the LPSS step alone, without the rest of the snapshot, over a metatable that run() creates.
// Tests set up databases, registries, the fast table and faults first, call run(), then check the
// results it left in the members.
class LpssStepTest : public SnapshotFixture {
protected:
    void TearDown() override {
        // The fast table is a global of the process, and some tests store pointers to their local
        // strings in it. Without this copy back, the next test would start with those edits and
        // with pointers to strings that are gone.
        std::memcpy(fast_snapshot_for_lpss_uri_table, saved_, sizeof saved_);
        SnapshotFixture::TearDown();
    }
    void SetUp() override {
        SnapshotFixture::SetUp();
        // Taken before the test body runs, so it holds the table as it was delivered. The copy is
        // shallow: the URI pointers are saved, not the text behind them.
        std::memcpy(saved_, fast_snapshot_for_lpss_uri_table, sizeof saved_);
    }

    // Each database gets exactly one entry whose key contains its own URI, so expect_database can
    // tell that the right content came back and not merely some database of that name. raw_type
    // may carry flags above the type code.
    void lpss(const std::string &uri, uint32_t owner = 378, uint32_t raw_type = PSS2_TYPE_LPSS) {
        ASSERT_EQ(pss_sim_create(uri.c_str(), raw_type, owner, nullptr, nullptr), 0u) << uri;
        snaptest::put(uri, "key-of-" + uri, "val");
    }
    // Adds a registry entry only; the database itself has to be made with lpss(). Flag 0x10000
    // marks the entry as global, which makes the registry pass leave it out.
    void listed(const char *registry, const std::string &uri, uint32_t flags, uint32_t owner) {
        ASSERT_EQ(pss_sim_lpss_register(registry, uri.c_str(), flags, owner), 0u) << uri;
    }

    // Runs the step over a fresh metatable; leaves the count, the metatable
    // entries and the module log texts in the members.
    uint32_t run(uint32_t source, rerido::issu::SnapshotNames *names = nullptr) {
        // A new metatable for each call, so a test can run the step twice and see in entries just
        // what the second run recorded.
        pss2_db_t *mt = nullptr;
        EXPECT_EQ(create_nonvol_metatable(dir().c_str(), &mt), 0u);
        // Cleared after the metatable was created, so that lines and calls begin with the step
        // itself and can be compared as whole lists.
        clear_log();
        pss_sim_log_clear();
        count = 0;
        uint32_t st =
            rerido::issu::lpss_snapshot_all_to_pss(dir().c_str(), &count, mt, source, names);
        // Both logs are copied before the metatable is closed and read back, which keeps the calls
        // of the checks out of what the tests count.
        lines = log_texts();
        calls = simtest::call_log();
        // Closed first, because the entries are then read through the metatable's URI, that is,
        // from what reached the directory and not from the open handle.
        EXPECT_EQ(pss2_close(mt), 0u);
        entries = snaptest::read_db(snaptest::metatable_uri(dir()));
        return st;
    }
    // Restores the directory the step wrote into an emptied volatile store.
    uint32_t restore_fresh() {
        // The reset empties the volatile store but leaves the directory's files, so whatever
        // exists after the restore came from those files. The log is opened again before the
        // restore runs.
        pss_sim_reset();
        open_log();
        int32_t restored = 0;
        return pss2_snapshot_all_file2kernel(dir().c_str(), &restored);
    }
    // The raw type word and entries of a volatile database as the store holds them.
    void expect_database(const std::string &uri, uint32_t raw_type, uint32_t owner) {
        // raw_type is compared with its flags, not just the type code, so a variant that came back
        // as a plain LPSS database would fail here.
        pss_sim_db_info info{};
        ASSERT_EQ(pss_sim_info(uri.c_str(), &info), 0u) << uri << " was not rebuilt";
        EXPECT_EQ(info.raw_type, raw_type) << uri;
        EXPECT_EQ(info.uuid, owner) << uri;
        EXPECT_EQ(info.nrkeys, 1u) << uri;
        // Larger than the three bytes expected, so a value that came back too long shows up as a
        // mismatch. vlen gives the part that was filled.
        std::string val(8, '\0');
        uint32_t vlen = 0;
        const std::string key = "key-of-" + uri;
        ASSERT_EQ(pss_sim_get(uri.c_str(), key.data(), static_cast<uint32_t>(key.size()),
                              val.data(), static_cast<uint32_t>(val.size()), &vlen),
                  0u)
            << uri;
        EXPECT_EQ(val.substr(0, vlen), "val") << uri;
    }
    // flat and nonvol name the same path of the directory and differ only in the scheme. In the
    // metatable records the last argument of meta_rec tells them apart: 1 for a flat file, 2 for a
    // nonvolatile one.
    std::string flat(const std::string &name) { return "flatfile:" + dir() + "/" + name; }
    std::string nonvol(const std::string &name) { return "nonvolatile:" + dir() + "/" + name; }
    // The line the fast pass logs for each copy it tries, whether it worked or not: status 0 ends
    // it with "err 0x0.", a failed copy with its code.
    std::string fast_line(int n, uint32_t st = 0) {
        char buf[16];
        snprintf(buf, sizeof buf, "0x%x", st);
        return step("Snapshot volatile:" + fast_uri(n) + " into flatfile base DB " +
                    flat(fast_name(n)) + " err " + buf + ".");
    }
    // Matches a whole line, not a part of one, so a changed status or path in the text fails the
    // test.
    bool has_line(const std::string &l) const {
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    }

    uint32_t count = 0;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
    std::map<std::string, std::string> entries;
    lpss_fast_snapshot_entry saved_[LPSS_FAST_TABLE_ENTRIES];
};

// ---- The exported table ----

TEST_F(LpssStepTest, FastTableAsDelivered) {
    // The other tests index the two entries and their nine URI slots directly. An owner of 0, as
    // in the second entry here, ends the walk over the table.
    ASSERT_EQ(LPSS_FAST_TABLE_ENTRIES, 2);
    EXPECT_EQ(fast_snapshot_for_lpss_uri_table[0].owner, 378u);
    for (int i = 0; i < 9; ++i)
        EXPECT_STREQ(fast_snapshot_for_lpss_uri_table[0].uris[i], fast_uri(i + 1).c_str());
    EXPECT_EQ(fast_snapshot_for_lpss_uri_table[1].owner, 0u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(fast_snapshot_for_lpss_uri_table[1].uris[i], nullptr);
}

// ---- lpss_snapshot_version_compare ----

TEST_F(LpssStepTest, VersionCompareTracesAndAnswers) {
    // 8.1(0) is the boundary and belongs to the supported side; 8.0(9) lies just below it. The
    // caller reads the answer from the sign of result, so zero counts as supported.
    struct Case {
        const char *text;
        bool supported;
    };
    for (const Case &c : {Case{"9.2(1)", true}, Case{"8.1(0)", true}, Case{"7.0(3)I7(5)", false},
                          Case{"8.0(9)", false}}) {
        SCOPED_TRACE(c.text);
        clear_log();
        pss_sim_set_version(kSource, c.text);
        // A positive start value that no case expects: if the call left it alone, the two
        // unsupported cases and the exact zero for 8.1(0) would fail.
        int32_t result = 12345;
        EXPECT_EQ(lpss_snapshot_version_compare(&result, kSource), 0u);
        EXPECT_EQ(result >= 0, c.supported);
        if (std::strcmp(c.text, "8.1(0)") == 0) {
            EXPECT_EQ(result, 0);
        }
        EXPECT_EQ(log_texts(),
                  (std::vector<std::string>{
                      ver(std::string("to_ver [") + c.text + "]"),
                      ver(c.supported ? "to_ver >= 8.1(0), flatfile snapshot is supported"
                                      : "to_ver < 8.1(0), flatfile snapshot is NOT supported")}));
    }
}

// The text is found, and so traced, but cannot be compared. The status is the comparison's own, so
// the test asks only that it is not zero and builds the expected line from it.
TEST_F(LpssStepTest, VersionCompareErrorIsReturnedWithItsLine) {
    pss_sim_set_version(kSource, "not a version");
    int32_t result = 12345;
    uint32_t err = lpss_snapshot_version_compare(&result, kSource);
    ASSERT_NE(err, 0u);
    char buf[64];
    snprintf(buf, sizeof buf, "Error in infraconvert_compare_versions. err 0x%x.", err);
    EXPECT_EQ(log_texts(), (std::vector<std::string>{ver("to_ver [not a version]"), ver(buf)}));
}

// The 200 bytes include the terminating NUL, so 199 characters remain: "9." and 197 of the 250
// ones. The trace line shows the text after the cut.
TEST_F(LpssStepTest, VersionTextIsCopiedWithin200Bytes) {
    const std::string longver = "9." + std::string(250, '1');
    pss_sim_set_version(kSource, longver.c_str());
    int32_t result = 0;
    lpss_snapshot_version_compare(&result, kSource);
    auto l = log_texts();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], ver("to_ver [" + longver.substr(0, 199) + "]"));
}

// A source without a version text is refused, not taken as a new or an old target. The caller's
// result keeps its value, so it must not be read unless the status is 0.
TEST_F(LpssStepTest, MissingVersionTextIsRefusedAndResultUntouched) {
    int32_t result = 12345;
    EXPECT_EQ(lpss_snapshot_version_compare(&result, 99), SDB_ERR_REJECTED);
    EXPECT_EQ(result, 12345);
    EXPECT_EQ(log_texts(),
              std::vector<std::string>{ver("no target version for source 99. ec 0x411a0011")});
    EXPECT_EQ(lpss_snapshot_version_compare(nullptr, kSource), SDB_ERR_REJECTED);
}

// ---- Fast pass ----

TEST_F(LpssStepTest, FastPassWritesExistingLpssDatabasesAsFlatFiles) {
    // URIs 1, 2, 4 and 5 qualify, which gives the count of 4. Number 3 has another type, 6 and 7
    // are global, and 8 and 9 are not created, which is no failure either.
    lpss(fast_uri(1));
    lpss(fast_uri(2));
    lpss(fast_uri(5));
    // The variant type word is an LPSS database like 9, registered or not.
    lpss(fast_uri(4), 378, PSS2_TYPE_LPSS_VARIANT);
    // Not an LPSS database: left out silently (the volatile walk carries it).
    ASSERT_EQ(pss_sim_create(fast_uri(3).c_str(), PSS2_TYPE_EXCL, 378, nullptr, nullptr), 0u);
    // Global LPSS databases stay out, with a line, the variant flag or not.
    lpss(fast_uri(6), 378, PSS2_TYPE_LPSS | PSS2_TYPE_GLOBAL_FLAG);
    lpss(fast_uri(7), 378, PSS2_TYPE_LPSS_VARIANT | PSS2_TYPE_GLOBAL_FLAG);

    // With source 0 the version check is not made at all. The missing registries do not fail the
    // step: it returns 0 after logging both, and in that case it ends without the "snapshotted N"
    // line.
    EXPECT_EQ(run(0), 0u);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(dir_.files(), (std::set<std::string>{"pss2_metatable", fast_name(1), fast_name(2),
                                                   fast_name(4), fast_name(5)}));
    // The variant at number 4 is recorded with type 9 like the others. The record therefore cannot
    // tell the two apart; the restore test further down checks that the type word still comes
    // back.
    EXPECT_EQ(entries, (std::map<std::string, std::string>{
                           {meta_key(fast_uri(1)), meta_rec(9, 378, "", 1)},
                           {meta_key(fast_uri(2)), meta_rec(9, 378, "", 1)},
                           {meta_key(fast_uri(4)), meta_rec(9, 378, "", 1)},
                           {meta_key(fast_uri(5)), meta_rec(9, 378, "", 1)},
                       }));
    // No version lines with no target-version source; no registry at all.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         fast_line(1),
                         fast_line(2),
                         fast_line(4),
                         fast_line(5),
                         "skip glpss dbs " + fast_uri(6),
                         "skip glpss dbs " + fast_uri(7),
                         step("no dme lpss registry db."),
                         step("lpss registry open failed, errcode=" + dec(LPSS_NO_REGISTRY)),
                     }));
    // Every fast URI is asked for its type, with the owner 378.
    EXPECT_EQ(test_support::lines_starting(calls, "pss2_get_psstype(").size(), 9u);
}

// Below 8.1(0) no flat file may be written. fast_uri(1) exists but is in no registry, so it is
// left out entirely, and the DME-listed database is still reported as such yet written as
// nonvolatile, kind 2.
TEST_F(LpssStepTest, FastPassIsSkippedBelow81AndRegistryDatabasesAreNonvolatile) {
    lpss(fast_uri(1));
    lpss("/lpss/dme_one", 50);
    lpss("/lpss/plain", 51);
    listed(kReg, "/lpss/dme_one", 0, 50);
    listed(kReg, "/lpss/plain", 0, 51);
    listed(kDme, "/lpss/dme_one", 0, 50);
    pss_sim_set_version(kSource, "7.0(3)I7(5)");

    EXPECT_EQ(run(kSource), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(entries, (std::map<std::string, std::string>{
                           {meta_key("/lpss/dme_one"), meta_rec(9, 50, "", 2)},
                           {meta_key("/lpss/plain"), meta_rec(9, 51, "", 2)},
                       }));
    EXPECT_EQ(dir_.files(), (std::set<std::string>{"pss2_metatable", "dme_one", "plain"}));
    EXPECT_EQ(lines.front(), ver("to_ver [7.0(3)I7(5)]"));
    EXPECT_TRUE(has_line(step("/lpss/dme_one is a dme related lpss db.")));
    EXPECT_TRUE(
        has_line("doing snapshot for src:volatile:/lpss/dme_one dest:" + nonvol("dme_one")));
    EXPECT_EQ(lines.back(), "snapshotted 2 lpss databases");
}

TEST_F(LpssStepTest, FastEntryStopsAtItsFirstNullAndTheTableAtItsEnd) {
    for (int n = 1; n <= 9; ++n) lpss(fast_uri(n));
    lpss("/other/second_entry", 99);
    // A null slot ends the entry's list: URIs 1 and 2 are written, while 3 to 9 stay out although
    // their databases exist. Together with the one URI of the second entry that makes 3.
    fast_snapshot_for_lpss_uri_table[0].uris[2] = nullptr;
    // The second entry of the array has no terminator after it: the walk
    // ends with the array.
    fast_snapshot_for_lpss_uri_table[1].owner = 99;
    static const char second[] = "/other/second_entry";
    fast_snapshot_for_lpss_uri_table[1].uris[0] = second;

    EXPECT_EQ(run(0), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(entries, (std::map<std::string, std::string>{
                           {meta_key(fast_uri(1)), meta_rec(9, 378, "", 1)},
                           {meta_key(fast_uri(2)), meta_rec(9, 378, "", 1)},
                           {meta_key("/other/second_entry"), meta_rec(9, 99, "", 1)},
                       }));
}

// Two ways to switch the fast pass off: a null first URI empties one entry, an owner of 0 ends the
// table before that entry. Many later tests use the second to reach the registry pass alone.
TEST_F(LpssStepTest, FastEntryWithoutUrisOrTableWithoutEntriesContributesNothing) {
    lpss(fast_uri(1));
    fast_snapshot_for_lpss_uri_table[0].uris[0] = nullptr;
    EXPECT_EQ(run(0), 0u);
    EXPECT_EQ(count, 0u);

    // Puts the first URI back, so that the second half tests the owner alone.
    std::memcpy(fast_snapshot_for_lpss_uri_table, saved_, sizeof saved_);
    fast_snapshot_for_lpss_uri_table[0].owner = 0;
    EXPECT_EQ(run(0), 0u);
    EXPECT_EQ(count, 0u);
    // An owner of 0 stops the walk before any type query, so not even the existing fast_uri(1) is
    // asked about.
    for (const std::string &c : calls) EXPECT_NE(c.rfind("pss2_get_psstype(", 0), 0u) << c;
}

// A database can vanish between the type query and the copy, so "not found" from the copy skips
// that URI and goes on. The I/O error on the third copy ends the step with that status, and the
// second database stays written, recorded and counted.
TEST_F(LpssStepTest, FastPassLeavesOutNotFoundAndEndsOnOtherFailures) {
    lpss(fast_uri(1));
    lpss(fast_uri(2));
    lpss(fast_uri(3));
    pss_sim_fail("zor_db_snapshot", 1, PSS2_ERR_NOT_FOUND);
    pss_sim_fail("zor_db_snapshot", 3, PSS2_ERR_IO);
    EXPECT_EQ(run(0), PSS2_ERR_IO);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(
        entries,
        (std::map<std::string, std::string>{{meta_key(fast_uri(2)), meta_rec(9, 378, "", 1)}}));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         fast_line(1, PSS2_ERR_NOT_FOUND),
                         fast_line(2),
                         fast_line(3, PSS2_ERR_IO),
                         step("snapshot from volatile:" + fast_uri(3) + " to " +
                              flat(fast_name(3)) + " failed. 0x80480006"),
                         "snapshotted 1 lpss databases",
                     }));
}

// Checks the whole way there and back: the flat files are written, the volatile store is emptied,
// and the databases are rebuilt with the type word, owner and entry they had. The global one must
// not reappear.
TEST_F(LpssStepTest, FastListedDatabasesComeBackWithTheirTypeWord) {
    lpss(fast_uri(1));
    lpss(fast_uri(2), 378, PSS2_TYPE_LPSS_VARIANT);
    lpss(fast_uri(3), 378, PSS2_TYPE_LPSS | PSS2_TYPE_GLOBAL_FLAG);
    ASSERT_EQ(run(0), 0u);
    ASSERT_EQ(restore_fresh(), 0u);
    expect_database(fast_uri(1), PSS2_TYPE_LPSS, 378);
    expect_database(fast_uri(2), PSS2_TYPE_LPSS_VARIANT, 378);
    EXPECT_EQ(pss_sim_exists(fast_uri(3).c_str()), 0) << "a global database was carried";
}

TEST_F(LpssStepTest, FastPassNotFoundLeavesTheNameToTheRegistryPass) {
    // The companion does not find the fast-listed database that the type
    // query saw; the registry pass then writes it, under the same file name.
    lpss(fast_uri(1));
    listed(kReg, fast_uri(1), 0, 378);
    // The fault hits the first copy only, so the registry pass's copy of the same database
    // succeeds. This needs the fast pass to give up both its claim on the file name and its note
    // that the URI was written; otherwise the second try would be refused or skipped.
    pss_sim_fail("zor_db_snapshot", 1, PSS2_ERR_NOT_FOUND);
    ASSERT_EQ(run(0), 0u) << ::testing::PrintToString(lines);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(
        entries,
        (std::map<std::string, std::string>{{meta_key(fast_uri(1)), meta_rec(9, 378, "", 2)}}));
    EXPECT_EQ(dir_.files(), (std::set<std::string>{"pss2_metatable", fast_name(1)}));
    EXPECT_TRUE(has_line("doing snapshot for src:volatile:" + fast_uri(1) +
                         " dest:" + nonvol(fast_name(1))));
    ASSERT_EQ(restore_fresh(), 0u);
    expect_database(fast_uri(1), PSS2_TYPE_LPSS, 378);
}

// Unlike a type query that reports "not found", any other query failure must not be read as
// absence, because a database would then be missing from the snapshot without notice.
TEST_F(LpssStepTest, FastPassTypeQueryFailureOtherThanNotFoundEndsTheStep) {
    lpss(fast_uri(1));
    lpss(fast_uri(2));
    // The first URI's query fails as for a database that does not exist: left
    // out. The second's fails otherwise: its existence is unknown.
    pss_sim_fail("pss2_get_psstype", 1, PSS2_ERR_NOT_FOUND);
    pss_sim_fail("pss2_get_psstype", 2, PSS2_ERR_IO);
    EXPECT_EQ(run(0), PSS2_ERR_IO);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  step("getting the type of volatile:" + fast_uri(2) + " failed. 0x80480006"),
                  "snapshotted 0 lpss databases",
              }));
}

// The copy itself works here and the record fails. The count stays 0, since a database counts only
// once its metatable entry is stored.
TEST_F(LpssStepTest, FastPassRecordFailureEndsTheStep) {
    lpss(fast_uri(1));
    pss_sim_fail("pss2_store", 1, PSS2_ERR_NOMEM);
    EXPECT_EQ(run(0), PSS2_ERR_NOMEM);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(has_line(step("save " + fast_uri(1) + " info in metatable failed. 0x80480008")));
    EXPECT_EQ(lines.back(), "snapshotted 0 lpss databases");
}

// ---- Registry pass ----

TEST_F(LpssStepTest, RegistryPassChoosesFlatForDmeListedAndSkipsWhatItMust) {
    // Covers each choice of the pass in one walk: already written by the fast pass, DME-listed and
    // so flat, unlisted there and so nonvolatile, global, and the registry itself. The flag 0x4 on
    // /lpss/plain shows that flags other than the global one do not exclude a database.
    lpss(fast_uri(1));
    lpss("/lpss/dme_one", 50);
    lpss("/lpss/plain", 51);
    lpss("/lpss/global", 52);
    listed(kReg, fast_uri(1), 0, 378);
    listed(kReg, "/lpss/dme_one", 0, 50);
    listed(kReg, "/lpss/plain", 0x4, 51);
    listed(kReg, "/lpss/global", 0x10000, 52);
    listed(kReg, kReg, 0, 1);
    listed(kReg, kDme, 0, 2);  // the DME registry is not skipped by name
    listed(kDme, "/lpss/dme_one", 0, 50);
    pss_sim_set_version(kSource, "9.0(1)");

    EXPECT_EQ(run(kSource), 0u);
    // One from the fast pass and three from the registry: dme_one, plain and the DME registry.
    // fast_uri(1) is listed a second time but not counted again.
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(entries, (std::map<std::string, std::string>{
                           {meta_key(fast_uri(1)), meta_rec(9, 378, "", 1)},
                           {meta_key("/lpss/dme_one"), meta_rec(9, 50, "", 1)},
                           {meta_key("/lpss/plain"), meta_rec(9, 51, "", 2)},
                           {meta_key(kDme), meta_rec(9, 2, "", 2)},
                       }));
    EXPECT_EQ(dir_.files(),
              (std::set<std::string>{"pss2_metatable", fast_name(1), "dme_one", "plain", kDme}));
    EXPECT_TRUE(has_line(step(fast_uri(1) + " is already snapshotted into flatfile format.")));
    EXPECT_TRUE(has_line("skip lpss register db"));
    EXPECT_TRUE(has_line("skip glpss dbs /lpss/global"));
    EXPECT_TRUE(has_line(step("/lpss/dme_one is a dme related lpss db.")));
    EXPECT_TRUE(has_line("doing snapshot for src:volatile:/lpss/dme_one dest:" + flat("dme_one")));
    EXPECT_TRUE(has_line("doing snapshot for src:volatile:/lpss/plain dest:" + nonvol("plain")));
    EXPECT_EQ(lines.back(), "snapshotted 4 lpss databases");

    // Calls to the registries: opened DME first, closed registry first.
    std::vector<std::string> reg_calls;
    for (const std::string &c : calls)
        if (c.rfind("lpss_open(", 0) == 0 || c.rfind("lpss_close(", 0) == 0) reg_calls.push_back(c);
    ASSERT_EQ(reg_calls.size(), 4u);
    // The matches keep iterators into the strings of reg_calls, so that vector must not change
    // until the handles have been compared.
    std::smatch d, r;
    // Captures the handle that a successful open returned, which lets the checks below pair each
    // close with its open and prove the reverse order.
    static const std::regex h(R"(-> (h\d+) st=0x0)");
    ASSERT_TRUE(std::regex_search(reg_calls[0], d, h));
    ASSERT_TRUE(std::regex_search(reg_calls[1], r, h));
    EXPECT_EQ(simtest::call_of(reg_calls[0]),
              "lpss_open(\"dme_lpss_registry_db\", 567877, 0, 4, &)");
    EXPECT_EQ(simtest::call_of(reg_calls[1]),
              "lpss_open(\"vum_lpss_registry_db\", 567877, 0, 4, &)");
    EXPECT_EQ(simtest::call_of(reg_calls[2]), "lpss_close(" + r[1].str() + ")");
    EXPECT_EQ(simtest::call_of(reg_calls[3]), "lpss_close(" + d[1].str() + ")");
}

// A missing DME registry is not an error. There is no list to look the key up in, so the database
// is written as nonvolatile even though flat files are allowed with source 0.
TEST_F(LpssStepTest, WithoutDmeRegistryNothingIsFlatFromTheRegistry) {
    lpss("/lpss/a", 5);
    listed(kReg, "/lpss/a", 0, 5);
    EXPECT_EQ(run(0), 0u);
    EXPECT_EQ(entries,
              (std::map<std::string, std::string>{{meta_key("/lpss/a"), meta_rec(9, 5, "", 2)}}));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         step("no dme lpss registry db."),
                         "doing snapshot for src:volatile:/lpss/a dest:" + nonvol("a"),
                         "snapshotted 1 lpss databases"}));
}

TEST_F(LpssStepTest, EmptyRegistryEndsAtTheFirstEntryCall) {
    // A registry is itself an LPSS database; an empty one lists nothing.
    ASSERT_EQ(pss_sim_create(kReg, PSS2_TYPE_LPSS, 1, nullptr, nullptr), 0u);
    EXPECT_EQ(run(0), 0u);
    EXPECT_EQ(count, 0u);
    const std::vector<std::string> its = test_support::lines_starting(calls, "lpss_iterate(");
    // The first call, with last argument 1, starts the walk and succeeds. The next one, with 0,
    // asks for an entry and gets 0x40480044, which the step takes as the end of the registry and
    // not as a failure.
    ASSERT_EQ(its.size(), 2u);
    EXPECT_NE(its[0].find(", 1) -> 0x0"), std::string::npos) << its[0];
    EXPECT_NE(its[1].find(", 0) -> 0x40480044"), std::string::npos) << its[1];
    EXPECT_EQ(lines.back(), "snapshotted 0 lpss databases");
}

TEST_F(LpssStepTest, KeyOf219BytesIsWrittenAnd220IsRefused) {
    // Long keys with short database names, so that the files' names fit.
    const std::string k219 = "/" + std::string(208, 'a') + "/lpss_a_db";
    // The fill letters settle the order of the walk: 'a' sorts before 'b', so the 219-byte key is
    // written before the 220-byte one is refused. Both end in a ten-character component,
    // "/lpss_a_db" or "/lpss_b_db".
    const std::string k220 = "/" + std::string(209, 'b') + "/lpss_b_db";
    ASSERT_EQ(k219.size(), 219u);
    ASSERT_EQ(k220.size(), 220u);
    lpss(k219, 5);
    lpss(k220, 5);
    listed(kReg, k219, 0, 5);
    listed(kReg, k220, 0, 5);
    fast_snapshot_for_lpss_uri_table[0].owner = 0;
    EXPECT_EQ(run(0), SDB_ERR_REJECTED);
    // What was written before the refusal stays recorded (the registry walks
    // its keys in byte order).
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(entries,
              (std::map<std::string, std::string>{{meta_key(k219), meta_rec(9, 5, "", 2)}}));
    EXPECT_EQ(dir_.files(), (std::set<std::string>{"pss2_metatable", "lpss_a_db"}));
    EXPECT_TRUE(has_line("key size(220) is too big for lpss dbname"));
    EXPECT_TRUE(has_line(step("lpss database " + k220 +
                              " has a registry key of 220 bytes, more "
                              "than 219: it cannot be carried. ec 0x411a0011")))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "snapshotted 1 lpss databases");
}

// A registry key with a NUL inside names no database: taken as a string it
// would name the text before the NUL, here a database that the registry
// lists as global, or one it does not list at all. The key is refused and
// nothing of it written; a key whose last byte is its NUL is the string.
TEST_F(LpssStepTest, RegistryKeyWithANulInsideIsRefused) {
    fast_snapshot_for_lpss_uri_table[0].owner = 0;
    // The explicit length of 6 is needed, as a string built from the literal alone would stop at
    // the first NUL. In both keys the NUL at byte 4 is followed by another byte, so it does not
    // end the key, even where that byte is a NUL too.
    for (const std::string &inside : {std::string("/l/g\0x", 6), std::string("/l/g\0\0", 6)}) {
        SCOPED_TRACE(::testing::PrintToString(inside));
        pss_sim_reset();
        // The store's reset does not touch the directory, so files of the previous round would
        // otherwise spoil the check of the file set.
        dir_.remove_files();
        lpss("/l/g", 3);
        listed(kReg, "/l/g", 0x10000, 3);  // global: left out
        // A registry value is eight bytes, the flags and then the owner. Setting byte 4 alone
        // gives flags 0 and owner 3, so the entry is not global and cannot be passed over for that
        // reason.
        std::string v(8, '\0');
        v[4] = 3;
        ASSERT_EQ(pss_sim_put(kReg, inside.data(), static_cast<uint32_t>(inside.size()), v.data(),
                              static_cast<uint32_t>(v.size())),
                  0u);
        EXPECT_EQ(run(0), SDB_ERR_REJECTED);
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(entries.empty());
        EXPECT_EQ(dir_.files(), std::set<std::string>{"pss2_metatable"});
        EXPECT_TRUE(
            has_line(step("registry key /l/g... of 6 bytes holds a NUL at byte 4: it "
                          "names no database. ec 0x411a0011")))
            << ::testing::PrintToString(lines);
    }
    // The NUL that ends the key is its string's.
    pss_sim_reset();
    dir_.remove_files();
    lpss("/l/h", 4);
    listed(kReg, "/l/other", 0x10000, 4);  // makes the registry; global: left out
    std::string v(8, '\0');
    v[4] = 4;
    // Length 5 takes in the literal's own NUL. It is the last byte of the key, so the key names
    // /l/h and the database is written.
    ASSERT_EQ(pss_sim_put(kReg, "/l/h", 5, v.data(), static_cast<uint32_t>(v.size())), 0u);
    EXPECT_EQ(run(0), 0u);
    EXPECT_EQ(count, 1u);
}

// The length limit applies to a database the registry pass would write, so the global and
// already-written checks have to come before the refusal. The keys here have 306 and 234 bytes,
// both above 219.
TEST_F(LpssStepTest, LongKeyLeftOutOnPurposeIsNoRefusal) {
    // A long key that is global, or already written by the fast pass, stays
    // out as a short one would; only the size line tells of its length.
    const std::string global = "/" + std::string(300, 'g') + "/glob";
    const std::string fast = "/" + std::string(225, 'f') + "/fast_db";
    lpss(global, 5);
    lpss(fast, 6);
    listed(kReg, global, 0x10000, 5);
    listed(kReg, fast, 0, 6);
    fast_snapshot_for_lpss_uri_table[0].owner = 6;
    // The table keeps only the pointer, so the string has to outlive run(). The null in the next
    // slot hides the delivered URIs that follow.
    fast_snapshot_for_lpss_uri_table[0].uris[0] = fast.c_str();
    fast_snapshot_for_lpss_uri_table[0].uris[1] = nullptr;
    ASSERT_EQ(run(0), 0u) << ::testing::PrintToString(lines);
    EXPECT_EQ(entries,
              (std::map<std::string, std::string>{{meta_key(fast), meta_rec(9, 6, "", 1)}}));
    EXPECT_TRUE(
        has_line("key size(" + std::to_string(global.size()) + ") is too big for lpss dbname"));
    EXPECT_TRUE(has_line("skip glpss dbs " + global));
    EXPECT_TRUE(has_line(step(fast + " is already snapshotted into flatfile format.")));
}

// The key has 219 bytes and passes the key limit, but "nonvolatile:", the directory and the
// 218-character name together exceed the destination's 219 characters. The refusal comes before
// any file is made, and its line shows the part that would have fit.
TEST_F(LpssStepTest, DestinationThatWouldBeCutIsRefused) {
    // The database name fits as a key but not in the destination's 219
    // characters: a cut file name would never be found by the restore.
    const std::string key = "/" + std::string(218, 'a');
    lpss(key, 5);
    listed(kReg, key, 0, 5);
    EXPECT_EQ(run(0), SDB_ERR_REJECTED);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(entries.empty());
    const std::string cut = nonvol(key.substr(1)).substr(0, 219);
    EXPECT_TRUE(has_line(step("name " + cut + "... is too long, it would be cut. ec 0x411a0011")))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(dir_.files(), std::set<std::string>{"pss2_metatable"});
}

TEST_F(LpssStepTest, ShortRegistryValueIsAClearFailure) {
    ASSERT_EQ(pss_sim_create(kReg, PSS2_TYPE_LPSS, 1, nullptr, nullptr), 0u);
    lpss("/lpss/short", 5);
    // The length is given because the bytes are NULs. Three bytes are too few for flags and owner,
    // and reading them as a full value would take bytes that are not part of it.
    snaptest::put(kReg, "/lpss/short", std::string("\0\0\0", 3));
    EXPECT_EQ(run(0), SDB_ERR_REJECTED);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(
        has_line(step("registry value of /lpss/short has 3 bytes, less than its flags "
                      "and owner. ec 0x411a0011")));
    EXPECT_EQ(lines.back(), "snapshotted 0 lpss databases");
    // No copy may have started: without flags the step cannot know whether the database is global.
    for (const std::string &c : calls) EXPECT_NE(c.rfind("zor_db_snapshot(", 0), 0u) << c;
}

TEST_F(LpssStepTest, VersionFailuresEndBeforeAnythingIsWritten) {
    lpss(fast_uri(1));
    pss_sim_set_version(kSource, "garbage");
    uint32_t st = run(kSource);
    EXPECT_NE(st, 0u);
    EXPECT_EQ(count, 0u);
    // Only the beginning of the line is compared, since the comparison's status at its end is not
    // fixed by this test.
    EXPECT_EQ(lines.back().rfind(ver("Error in infraconvert_compare_versions."), 0), 0u);

    EXPECT_EQ(run(kSource + 1), SDB_ERR_REJECTED);  // no text registered
    EXPECT_EQ(lines,
              std::vector<std::string>{ver("no target version for source 18. ec 0x411a0011")});
    EXPECT_TRUE(entries.empty());
}

// The DME registry is opened first, so the first lpss_open fault meets it and the second meets the
// LPSS registry. Neither failure is followed by a "snapshotted N" line, because the registry walk
// has not begun.
TEST_F(LpssStepTest, RegistryOpenFailures) {
    // DME registry: any status but "missing" ends the step at once.
    pss_sim_fail("lpss_open", 1, PSS2_ERR_IO);
    EXPECT_EQ(run(0), PSS2_ERR_IO);
    EXPECT_EQ(lines, std::vector<std::string>{
                         step("dme lpss registry open failed, errcode=" + dec(PSS2_ERR_IO))});

    // LPSS registry: its status, after the DME registry was closed.
    listed(kDme, "/lpss/a", 0, 5);
    // The DME registry exists by now, so its open succeeds and the fault falls on the second open.
    // The single lpss_close shows that the first handle is not leaked.
    pss_sim_fail("lpss_open", 2, PSS2_ERR_IO);
    EXPECT_EQ(run(0), PSS2_ERR_IO);
    EXPECT_EQ(lines, std::vector<std::string>{
                         step("lpss registry open failed, errcode=" + dec(PSS2_ERR_IO))});
    EXPECT_EQ(test_support::lines_starting(calls, "lpss_close(").size(), 1u);
}

// One fault for each call the registry pass makes on its way to a recorded database. Every row
// must return the fault's own status, count nothing, close both registries and still log the
// summary. An empty line text means that no particular message is required.
TEST_F(LpssStepTest, RegistryPassFailureRows) {
    struct Row {
        const char *call;
        uint32_t nth;
        uint32_t status;
        std::string line;
    };
    const Row rows[] = {
        {"lpss_iterate", 1, PSS2_ERR_IO, ""},
        {"lpss_iterate", 2, PSS2_ERR_IO, ""},
        {"pss2_fetch", 1, PSS2_ERR_IO, step("fetching key /lpss/a failed. 0x80480006")},
        {"lpss_lookup", 1, PSS2_ERR_IO,
         step("looking up key /lpss/a in dme_lpss_registry_db failed. 0x80480006")},
        {"zor_db_snapshot", 1, PSS2_ERR_IO, "zor_db_snapshot failed. Err: 0x80480006"},
        // In the registry pass "not found" is a failure like any other.
        {"zor_db_snapshot", 1, PSS2_ERR_NOT_FOUND, "zor_db_snapshot failed. Err: 0x80480002"},
        {"pss2_store", 1, PSS2_ERR_IO, step("save /lpss/a info in metatable failed. 0x80480006")},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.call) + " #" + std::to_string(r.nth));
        pss_sim_reset();
        lpss("/lpss/a", 5);
        listed(kReg, "/lpss/a", 0, 5);
        // Gives the DME registry some other database, so that it can be opened and the lookup of
        // /lpss/a is really made. That key is not in it, which without a fault means a nonvolatile
        // file.
        listed(kDme, "/lpss/other", 0, 5);
        // The fast table is emptied so the faults meet the registry pass.
        fast_snapshot_for_lpss_uri_table[0].owner = 0;
        // Set after the databases and registries are built, so that the setup's own store calls
        // cannot use up the fault.
        pss_sim_fail(r.call, r.nth, r.status);
        EXPECT_EQ(run(0), r.status);
        EXPECT_EQ(count, 0u);
        if (!r.line.empty()) {
            EXPECT_TRUE(has_line(r.line));
        }
        EXPECT_EQ(lines.back(), "snapshotted 0 lpss databases");
        EXPECT_EQ(test_support::lines_starting(calls, "lpss_close(").size(), 2u);
    }
}

// The registry is walked in key order: /lpss/a is written and recorded, then the copy of /lpss/b
// fails. The step does not undo the first one; its entry and count stay for the caller to see.
TEST_F(LpssStepTest, FailureKeepsWhatWasRecordedBefore) {
    lpss("/lpss/a", 5);
    lpss("/lpss/b", 6);
    listed(kReg, "/lpss/a", 0, 5);
    listed(kReg, "/lpss/b", 0, 6);
    pss_sim_fail("zor_db_snapshot", 2, PSS2_ERR_IO);
    fast_snapshot_for_lpss_uri_table[0].owner = 0;
    EXPECT_EQ(run(0), PSS2_ERR_IO);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(lines.back(), "snapshotted 1 lpss databases");
}

// ---- File names shared by two databases ----

TEST_F(LpssStepTest, SecondDatabaseOfTheSameFileNameIsRefused) {
    // The file name is the last component of the URI, so databases in different places can share
    // one. The fast pass has taken the name first; writing the second would replace the first
    // one's file while the metatable listed both.
    lpss(fast_uri(1));
    lpss("/elsewhere/" + fast_name(1), 7);
    listed(kReg, "/elsewhere/" + fast_name(1), 0, 7);
    EXPECT_EQ(run(0), PSS2_ERR_EXISTS);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(has_line(step(fast_uri(1) + " and /elsewhere/" + fast_name(1) +
                              " would both be written to file " + dir() + "/" + fast_name(1) +
                              ". ec 0x80480011")));
    EXPECT_EQ(lines.back(), "snapshotted 1 lpss databases");
    for (const std::string &c : calls) {
        if (c.rfind("zor_db_snapshot(", 0) == 0) {
            EXPECT_EQ(c.find("/elsewhere/"), std::string::npos) << "never written: " << c;
        }
    }
}

// The metatable lies in the same directory, so its file name is taken before any database is
// written. Called without a set of names, the step reserves it itself and reports the metatable's
// URI as the holder.
TEST_F(LpssStepTest, DatabaseNamedLikeTheMetatableIsRefused) {
    lpss("/lpss/pss2_metatable", 7);
    listed(kReg, "/lpss/pss2_metatable", 0, 7);
    fast_snapshot_for_lpss_uri_table[0].owner = 0;
    EXPECT_EQ(run(0), PSS2_ERR_EXISTS);
    EXPECT_TRUE(has_line(step(snaptest::metatable_uri(dir()) +
                              " and /lpss/pss2_metatable would both be written to file " + dir() +
                              "/pss2_metatable. ec 0x80480011")));

    // The same with the driver's set of names.
    rerido::issu::SnapshotNames names;
    // The second argument is the text that a later refusal prints for the holder of the name, as
    // the expected line below shows. Names claimed by the caller thus bind the step as well.
    ASSERT_EQ(names.claim((dir() + "/pss2_metatable").c_str(), "the metatable"), 0u);
    EXPECT_EQ(run(0, &names), PSS2_ERR_EXISTS);
    EXPECT_TRUE(
        has_line(step("the metatable and /lpss/pss2_metatable would both be written to "
                      "file " +
                      dir() + "/pss2_metatable. ec 0x80480011")));
}

// The check goes by path, not by scheme: /a/same becomes "flatfile:" and /b/same "nonvolatile:",
// yet both end at the file "same". The first is written and counted, the second refused.
TEST_F(LpssStepTest, FlatAndNonvolatileFilesOfOneNameCollide) {
    // One name in the DME registry (flat) and one outside it (nonvolatile):
    // both would be the same file of the directory.
    lpss("/a/same", 5);
    lpss("/b/same", 6);
    listed(kReg, "/a/same", 0, 5);
    listed(kReg, "/b/same", 0, 6);
    listed(kDme, "/a/same", 0, 5);
    fast_snapshot_for_lpss_uri_table[0].owner = 0;
    EXPECT_EQ(run(0), PSS2_ERR_EXISTS);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(has_line(step("/a/same and /b/same would both be written to file " + dir() +
                              "/same. ec 0x80480011")));
}

// Nothing follows the last slash, so no file name can be formed. The status is "invalid", not
// "exists", and no copy is started.
TEST_F(LpssStepTest, NameThatIsNoFileNameIsRefusedBeforeWriting) {
    lpss("/lpss/dir/", 5);
    listed(kReg, "/lpss/dir/", 0, 5);
    fast_snapshot_for_lpss_uri_table[0].owner = 0;
    EXPECT_EQ(run(0), PSS2_ERR_INVAL);
    EXPECT_TRUE(has_line(step("no lpss database name for /lpss/dir/. 0x80480001")));
    for (const std::string &c : calls) EXPECT_NE(c.rfind("zor_db_snapshot(", 0), 0u) << c;
}

TEST_F(LpssStepTest, NullArgumentsAreRejected) {
    uint32_t n = 0;
    pss2_db_t *mt = nullptr;
    // A real metatable, so that in each call below the null argument is the one thing wrong. The
    // step does not close it when it refuses, so it is still the caller's to close.
    ASSERT_EQ(create_nonvol_metatable(dir().c_str(), &mt), 0u);
    EXPECT_EQ(rerido::issu::lpss_snapshot_all_to_pss(nullptr, &n, mt, 0), SDB_ERR_REJECTED);
    EXPECT_EQ(rerido::issu::lpss_snapshot_all_to_pss(dir().c_str(), nullptr, mt, 0),
              SDB_ERR_REJECTED);
    EXPECT_EQ(rerido::issu::lpss_snapshot_all_to_pss(dir().c_str(), &n, nullptr, 0),
              SDB_ERR_REJECTED);
    EXPECT_EQ(pss2_close(mt), 0u);
}

}  // namespace

// The marker excludes a database wherever it stands in the name. The registry one is also listed
// in the DME registry, so without the skip it would have become a flat file; /lpss/kept shows that
// the walk goes on after a skip.
TEST_F(LpssStepTest, SkeyviewNamesAreLeftOutOfBothPasses) {
    // Neither written nor recorded, in the fast pass (a caller's table may
    // list one) or the registry pass: no flat file of them is left for the
    // restore's conversion either.
    const std::string fast = "/dev/shm/a_SKEYVIEW_fast";
    const std::string reg = "/lpss/b_SKEYVIEW_reg";
    lpss(fast, 6);
    lpss(reg, 7);
    lpss("/lpss/kept", 8);
    listed(kReg, reg, 0, 7);
    listed(kReg, "/lpss/kept", 0, 8);
    listed(kDme, reg, 0, 7);
    fast_snapshot_for_lpss_uri_table[0].owner = 6;
    fast_snapshot_for_lpss_uri_table[0].uris[0] = fast.c_str();
    fast_snapshot_for_lpss_uri_table[0].uris[1] = nullptr;
    ASSERT_EQ(run(0), 0u) << ::testing::PrintToString(lines);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(
        entries,
        (std::map<std::string, std::string>{{meta_key("/lpss/kept"), meta_rec(9, 8, "", 2)}}));
    EXPECT_EQ(dir_.files(), (std::set<std::string>{"pss2_metatable", "kept"}));
    EXPECT_TRUE(has_line(step("skip lpss db " + fast + ": its name holds _SKEYVIEW_")));
    EXPECT_TRUE(has_line(step("skip lpss db " + reg + ": its name holds _SKEYVIEW_")));
}

// The step skips such names, so the directory is put together by hand: first the database's file,
// then a metatable with its entry. The skip belongs to writing a snapshot; the restore follows
// what the metatable lists.
TEST_F(LpssStepTest, OlderDirectoryWithAnSkeyviewLpssEntryRestoresIt) {
    // Older snapshots recorded and wrote such a database; their directories
    // restore as they did.
    const std::string uri = "/lpss/c_SKEYVIEW_old";
    lpss(uri, 9);
    const std::string src = "volatile:" + uri;
    const uint32_t type = PSS2_TYPE_LPSS;
    ASSERT_EQ(zor_db_snapshot(src.c_str(), nonvol("c_SKEYVIEW_old").c_str(), 9, &type), 0u);
    pss2_db_t *mt = nullptr;
    ASSERT_EQ(create_nonvol_metatable(dir().c_str(), &mt), 0u);
    // Zeroed first, so that a member not set below is not left indeterminate. The uri and baseuri
    // members point at strings that must stay alive until the entry is added.
    struct uriinfo info {};
    info.uri = uri.c_str();
    info.baseuri = "";
    info.uuid = 9;
    info.type = PSS2_TYPE_LPSS;
    // Must agree with the "nonvolatile:" scheme the file was written with above, since the record
    // states the kind of file that belongs to the entry.
    info.filekind = PSS2_FILEKIND_NONVOL;
    ASSERT_EQ(add_uriinfo_to_metatable(mt, &info), 0u);
    ASSERT_EQ(pss2_close(mt), 0u);
    // Empties the volatile store first, so the database checked next can only have been rebuilt
    // from the directory.
    ASSERT_EQ(restore_fresh(), 0u);
    expect_database(uri, PSS2_TYPE_LPSS, 9);
}
