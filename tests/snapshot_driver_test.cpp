// The snapshot-all driver and the per-type dispatch: store settings, filter
// modes, count rules, failure rows, the final line and the module log, and
// the refusal of two databases that would share one file.
#include <cstring>
#include <optional>
#include <regex>

#include "failure_mark.h"
#include "issu/issu_internal.h"
#include "sim_fixture.h"
#include "snapshot_support.h"
#include "trace.h"

using snaptest::meta_key;
using snaptest::meta_rec;

namespace {

// Count is preset to this value, so a test can tell a driver that never wrote the count from one
// that returned 0.
constexpr uint32_t kUntouched = 0xdeadbeefu;

// Gives a line the prefix of the driver's own messages. Lines from the dispatch, the writers and
// the LPSS step carry other prefixes and are compared without this helper.
std::string drv(const std::string &text) {
    return "pss2_snapshot_all_kernel2file: " + text;
}

// Tests create databases with db(), call run() once per snapshot, and then check the members. Each
// run() replaces them all, so a value needed across two runs has to be copied first.
class DriverTest : public SnapshotFixture {
protected:
    // The type word goes to the store as given, so a test can set flag bits in it. A failed ASSERT
    // leaves only this helper, and the calling test goes on.
    void db(const std::string &uri, uint32_t raw_type, uint32_t uuid = 1,
            const char *base = nullptr) {
        ASSERT_EQ(pss_sim_create(uri.c_str(), raw_type, uuid, base, nullptr), 0u) << uri;
    }

    // One snapshot; leaves count (kUntouched when not returned), the log
    // texts, the calls and the metatable entries in the members.
    uint32_t run(const std::string &dirarg, const char *pattern = nullptr, int32_t mode = 0,
                 uint32_t source = 0) {
        // Drops the calls made while the databases were created, so that positions in the call
        // list count from the driver's first call.
        pss_sim_log_clear();
        count = kUntouched;
        const uint32_t verinfo[2] = {source, 0};
        uint32_t st = pss2_snapshot_all_kernel2file(dirarg.c_str(), &count, pattern, mode, verinfo);
        // Lines and calls are taken before the metatable is read back below, so nothing that read
        // does can show up in them.
        lines = log_texts();
        calls = simtest::call_log();
        // Checked on every run, so each test that goes through run() also proves that its path,
        // failing or not, closes the module log.
        EXPECT_EQ(rerido::trace::g_module_log, nullptr) << "module log left open";
        uint32_t rst = 0;
        // Read through dir(), not the argument, so a scheme in the argument makes no difference
        // here. The read's status is not checked; a run that ended early is judged by the driver's
        // status instead.
        entries = snaptest::read_db(snaptest::metatable_uri(dir()), &rst);
        clear_log();
        return st;
    }
    uint32_t run() { return run(dir()); }

    // Compares whole lines; a line that merely contains the text does not count.
    bool has_line(const std::string &l) const {
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    }
    // The opening parenthesis is part of the match, so asking for pss2_snapshot does not also
    // accept a longer call name that begins the same way.
    bool called(const std::string &name) const {
        for (const std::string &c : calls)
            if (c.rfind(name + "(", 0) == 0) return true;
        return false;
    }
    // The databases recorded: every entry but the failure mark.
    std::set<std::string> recorded() const {
        // A metatable key is the URI plus one closing byte, which is cut off here so that tests
        // can compare with plain URIs.
        std::set<std::string> out;
        for (const auto &e : entries)
            if (!rerido::is_failure_mark_key(e.first.data(), static_cast<uint32_t>(e.first.size())))
                out.insert(e.first.substr(0, e.first.size() - 1));
        return out;
    }
    // The status is unpadded hex and the count decimal: PSS2_ERR_IO with one database gives "ec
    // 0x80480006 count 1" after the driver's prefix.
    std::string final_line(uint32_t st, uint32_t n) const {
        char buf[64];
        snprintf(buf, sizeof buf, "ec 0x%x count %u", st, n);
        return drv(buf);
    }

    uint32_t count = 0;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
    std::map<std::string, std::string> entries;
};

// Bare call names, used both to filter the call log and to test whether a single call is a
// setting.
const std::set<std::string> kSettingCalls = {
    "pss_set_pages",  "pss_disable_buffer_checks",    "pss_enable_buffer_checks",
    "pss_sysctl_set", "pss_enable_pss1optimizations", "pss_disable_pss1optimizations",
};

// The first six entries are made before any other store call and the last three put the store
// back. The sysctl value 2147483651 is 0x80000003, which the settings test reads back from the
// simulator.
const std::vector<std::string> kSettingsOrder = {
    "pss_set_pages(3)",
    "pss_disable_buffer_checks()",
    "pss_set_pages(1)",
    "pss_disable_buffer_checks()",
    "pss_sysctl_set(1, 2147483651)",
    "pss_enable_pss1optimizations()",
    "pss_set_pages(1)",
    "pss_enable_buffer_checks()",
    "pss_disable_pss1optimizations()",
};

// ---- Store settings ----

TEST_F(DriverTest, StoreSettingsAreMadeFirstAndPutBackLast) {
    db("db/x", PSS2_TYPE_EXCL);
    ASSERT_EQ(run(), 0u);
    EXPECT_EQ(simtest::calls_named(kSettingCalls), kSettingsOrder);
    // Nothing else before the six settings, nothing after the three.
    ASSERT_GE(calls.size(), 9u);
    // Each logged call is cut at its parenthesis to get the bare name. Indexes 0 to 5 must be
    // settings, which makes index 6 the metatable's open.
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(kSettingCalls.count(calls[i].substr(0, calls[i].find('('))), 1u) << calls[i];
    for (size_t i = calls.size() - 3; i < calls.size(); ++i)
        EXPECT_EQ(kSettingCalls.count(calls[i].substr(0, calls[i].find('('))), 1u) << calls[i];
    // The metatable, opened first, is closed last, after the iterator.
    const std::string &last = calls[calls.size() - 4];
    const std::string &mt_open = calls[6];
    ASSERT_EQ(mt_open.rfind("pss2_open(\"" + snaptest::metatable_uri(dir()) + "\"", 0), 0u);
    std::smatch m;
    // Takes the handle out of the open call's result. The exclusive writer closes handles too, so
    // the name pss2_close alone would not prove that the metatable is the one closed last.
    ASSERT_TRUE(std::regex_search(mt_open, m, std::regex(R"(-> (h\d+) st=0x0$)")));
    EXPECT_EQ(simtest::call_of(last), "pss2_close(" + m[1].str() + ")");
    EXPECT_EQ(calls[calls.size() - 5].rfind("pss2_iterator_free(", 0), 0u);
    // The end state after a good run: pages, buffer checks and optimizations are put back, while
    // the sysctl value stays as it was set because none of the three closing calls touches it.
    pss_sim_settings s;
    pss_sim_get_settings(&s);
    EXPECT_EQ(s.pages, 1u);
    EXPECT_EQ(s.buffer_checks, 1);
    EXPECT_EQ(s.pss1_optimizations, 0);
    EXPECT_EQ(s.sysctl_setting, 1u);
    EXPECT_EQ(s.sysctl_value, 0x80000003u);
}

// ---- The walk ----

TEST_F(DriverTest, EmptyStoreCountsTheLpssDatabases) {
    ASSERT_EQ(pss_sim_create("/dev/shm/ipfib_vobj_vdc_4_lpss", 9, 378, nullptr, nullptr), 0u);
    ASSERT_EQ(run(), 0u);
    // The database written by the LPSS step is in the count although the walk adds nothing, and it
    // is counted once.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(lines.back(), final_line(0, 1));
}

TEST_F(DriverTest, EveryKindGoesToItsWriterAndIsRecordedByItsRule) {
    db("a/excl", 0x10003, 11);  // raw word with a flag: recorded raw, written as type 3
    db("b/view", PSS2_TYPE_VIEW, 12, "a/excl");
    db("c/lsdb", PSS2_TYPE_LSDB, 13);
    db("d/gsdb", PSS2_TYPE_GSDB, 14);
    db("e/six", PSS2_TYPE_OPAQUE6, 15);
    db("f/seven", PSS2_TYPE_MKSDB, 16);
    db("g/x_SKEYVIEW_", PSS2_TYPE_LSDB, 17);
    ASSERT_EQ(run(), 0u);

    // Seven databases exist but six count. The GSDB is traced and dispatched, yet it gets no
    // metatable entry and does not add to the count.
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(entries, (std::map<std::string, std::string>{
                           {meta_key("a/excl"), meta_rec(0x10003, 11, "", 2)},
                           {meta_key("b/view"), meta_rec(2, 12, "a/excl", 2)},
                           {meta_key("c/lsdb"), meta_rec(4, 13, "", 2)},
                           {meta_key("e/six"), meta_rec(6, 15, "", 2)},
                           {meta_key("f/seven"), meta_rec(7, 16, "", 2)},
                           {meta_key("g/x_SKEYVIEW_"), meta_rec(4, 17, "", 2)},
                       }));
    const std::set<std::string> files = dir_.files();
    // An LSDB leaves two files, one under its plain name and one with _LSDB_ appended.
    for (const char *f : {"pss2_metatable", "excl", "view", "lsdb", "lsdb_LSDB_"})
        EXPECT_EQ(files.count(f), 1u) << f;
    // A _SKEYVIEW_ database is the opposite of the GSDB: recorded and counted, but with no file
    // and no dispatch line.
    EXPECT_EQ(files.count("x_SKEYVIEW_"), 0u);

    // One line per database, then the dispatch's line for each written one
    // (none for the _SKEYVIEW_ database).
    EXPECT_TRUE(has_line(drv("uri a/excl uuid 11 size 0 nrkeys 0")));
    EXPECT_TRUE(has_line(drv("uri d/gsdb uuid 14 size 0 nrkeys 0")));
    EXPECT_TRUE(has_line(drv("uri g/x_SKEYVIEW_ uuid 17 size 0 nrkeys 0")));
    EXPECT_TRUE(has_line("write_snapshot_to_file: uri a/excl 0x10003 type 3"));
    EXPECT_TRUE(has_line("write_snapshot_to_file: uri d/gsdb 0x5 type 5"));
    EXPECT_TRUE(has_line("write_snapshot_to_file: uri e/six 0x6 type 6"));
    EXPECT_TRUE(has_line("write_lsdb_snapshot: uri [volatile:c/lsdb] dir [nonvolatile:" + dir() +
                         "] uuid 13"));
    EXPECT_TRUE(has_line(
        "write_snapshot_to_file: src [volatile:f/seven] dest [nonvolatile:" + dir() + "] uuid 16"));
    for (const std::string &l : lines)
        EXPECT_EQ(l.find("write_snapshot_to_file: uri g/x_SKEYVIEW_"), std::string::npos);
    EXPECT_EQ(lines.back(), final_line(0, 6));
}

TEST_F(DriverTest, SizeAndKeyCountAreTraced) {
    db("db/x", PSS2_TYPE_EXCL, 3);
    snaptest::put("db/x", "ab", "cde");
    snaptest::put("db/x", "f", "");
    ASSERT_EQ(run(), 0u);
    // Size is the sum of key and value bytes: 2 + 3 for the first pair and 1 + 0 for the second
    // make 6, over 2 keys.
    EXPECT_TRUE(has_line(drv("uri db/x uuid 3 size 6 nrkeys 2")));
}

TEST_F(DriverTest, TypeSevenLineGoesToTheSdbTraceToo) {
    db("f/seven", PSS2_TYPE_MKSDB, 16);
    uint32_t st = 0;
    {
        // The snapshot has to run while the capture is alive, and the capture is searched before
        // the block ends it.
        test_support::TraceCapture sdb(test_support::TraceCapture::Sdb);
        st = run();
        EXPECT_TRUE(sdb.has("write_snapshot_to_file: src [volatile:f/seven] dest [nonvolatile:" +
                            dir() + "] uuid 16"));
    }
    EXPECT_EQ(st, 0u);
}

TEST_F(DriverTest, TypesWithoutWriterStopTheWalkAfterWhatCameBefore) {
    for (uint32_t t : {0u, 1u, 8u, 0x1234u}) {
        SCOPED_TRACE(t);
        // Every round reuses the same URIs, so the store is emptied first.
        pss_sim_reset();
        db("a/first", PSS2_TYPE_EXCL, 1);
        db("b/bad", t, 2);
        db("c/after", PSS2_TYPE_EXCL, 3);
        EXPECT_EQ(run(), SDB_ERR_NO_WRITER);
        // The count is returned on failure as well and covers what was finished before the bad
        // database.
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(recorded(), std::set<std::string>{"a/first"});
        char buf[96];
        // The type is printed in hex without 0x, so 0x1234 appears as "type 1234". The ec value is
        // SDB_ERR_NO_WRITER.
        snprintf(buf, sizeof buf, "write snapshot of b/bad type %x failed. ec 0x80480016", t);
        EXPECT_TRUE(has_line(drv(buf)));
        // The walk ends at the bad database, so the one after it is not even traced.
        EXPECT_FALSE(has_line(drv("uri c/after uuid 3 size 0 nrkeys 0")));
        EXPECT_EQ(lines.back(), final_line(SDB_ERR_NO_WRITER, 1));
    }
}

// The pattern is compared with the start of the URI. Mode 1 leaves out the URIs that begin with it
// and mode 2 keeps only those; the other modes tried here, and a null pattern, keep everything. An
// empty pattern begins every URI, so mode 1 then writes nothing and mode 2 writes all.
TEST_F(DriverTest, FilterModes) {
    struct Case {
        const char *pattern;
        int32_t mode;
        std::set<std::string> written;
    };
    // The names tell a prefix from a substring and from a path component: "a/sys" contains "sys"
    // but does not begin with it, and "sysx" begins with "sys" but not with "sys/".
    const std::set<std::string> all = {"a/sys", "sys/a", "sysx"};
    const Case cases[] = {
        {"sys", 0, all},
        {"sys", 1, {"a/sys"}},
        {"sys", 2, {"sys/a", "sysx"}},
        {"sys/", 2, {"sys/a"}},
        {"sys", 5, all},
        {"sys", -1, all},
        {nullptr, 0, all},
        {nullptr, 1, all},
        {nullptr, 2, all},
        {"", 1, {}},
        {"", 2, all},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern ? c.pattern : "(null)") + " mode " +
                     std::to_string(c.mode));
        pss_sim_reset();
        for (const std::string &u : all) db(u, PSS2_TYPE_EXCL, 1);
        EXPECT_EQ(run(dir(), c.pattern, c.mode), 0u);
        EXPECT_EQ(recorded(), c.written);
        // The count must agree with the metatable, so a database that is filtered out is neither
        // recorded nor counted.
        EXPECT_EQ(count, c.written.size());
        // Every database is traced, also one that the filter leaves out.
        for (const std::string &u : all)
            EXPECT_TRUE(has_line(drv("uri " + u + " uuid 1 size 0 nrkeys 0")));
    }
}

TEST_F(DriverTest, NullCountPointerIsAllowed) {
    db("db/x", PSS2_TYPE_EXCL);
    const uint32_t verinfo[1] = {0};
    EXPECT_EQ(pss2_snapshot_all_kernel2file(dir().c_str(), nullptr, nullptr, 0, verinfo), 0u);
    EXPECT_EQ(rerido::trace::g_module_log, nullptr);
}

TEST_F(DriverTest, DirectoryWithSchemeAndPlainPathGiveTheSameSnapshot) {
    db("db/x", PSS2_TYPE_EXCL, 4);
    db("db/l", PSS2_TYPE_LSDB, 5);
    ASSERT_EQ(pss_sim_create("/dev/shm/ipfib_vobj_vdc_2_lpss", 9, 378, nullptr, nullptr), 0u);
    ASSERT_EQ(run(dir()), 0u);
    // Copies are needed because the second run overwrites the members.
    const auto plain_entries = entries;
    const auto plain_files = dir_.files();
    const uint32_t plain_count = count;
    // Without this, files left by the first run could hide ones that the second run failed to
    // write.
    dir_.remove_files();

    ASSERT_EQ(run("nonvolatile:" + dir()), 0u);
    EXPECT_EQ(entries, plain_entries);
    EXPECT_EQ(dir_.files(), plain_files);
    EXPECT_EQ(count, plain_count);
    // Two equal file sets could both lack the LPSS file, so its presence is checked on its own.
    EXPECT_EQ(plain_files.count("ipfib_vobj_vdc_2_lpss"), 1u);
}

TEST_F(DriverTest, TargetVersionSourceReachesTheLpssStep) {
    ASSERT_EQ(pss_sim_create("/dev/shm/ipfib_vobj_vdc_2_lpss", 9, 378, nullptr, nullptr), 0u);
    pss_sim_set_version(3, "7.3(1)");
    // The source 3 is handed over as the first version word and selects the version registered
    // above under the same number. The run succeeds, but the LPSS database is not written, hence
    // the count of 0.
    ASSERT_EQ(run(dir(), nullptr, 0, 3), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(has_line("lpss_snapshot_version_compare: to_ver [7.3(1)]"));
}

// ---- Failure rows ----

// One store call made to fail. In the texts %D stands for the directory
// argument, %M for the metatable's URI.
struct DriverFault {
    const char *name;
    std::vector<std::pair<const char *, uint32_t>> dbs;  // URI and raw type, in walk order
    const char *call;
    // Counted from 1 among the calls of that name: 2 for pss2_snapshot lets the first database
    // through and fails the second.
    uint32_t nth;
    uint32_t status;
    bool with_scheme = false;            // the directory given as "nonvolatile:<dir>"
    // An optional left empty means that the row does not check this value, which is different from
    // expecting 0.
    std::optional<uint32_t> count = {};  // kUntouched: not returned
    // These lines may stand anywhere in the log, among others; the next field instead demands the
    // entire log, in order.
    std::vector<std::string> has = {};   // lines of the module log
    std::optional<std::vector<std::string>> lines = {};  // the whole module log
    std::vector<const char *> called = {};
    std::vector<const char *> not_called = {};
    std::optional<std::set<std::string>> recorded = {};
    std::optional<uint32_t> final_count = {};  // of the final line, with the status
    bool settings = false;                     // the store settings were made and put back in order
};

// GoogleTest finds this through the type's namespace and prints the row's name in failure output
// instead of the bytes of the struct.
void PrintTo(const DriverFault &f, std::ostream *os) {
    *os << f.name;
}

class DriverFailTest : public DriverTest, public ::testing::WithParamInterface<DriverFault> {
protected:
    // Replaces only the first %D and the first %M of a text. %D becomes the argument exactly as
    // passed, scheme included, while %M comes from dir() whichever form was passed.
    std::string expand(std::string text, const std::string &dirarg) const {
        for (auto [mark, with] : {std::pair<const char *, std::string>{"%D", dirarg},
                                  {"%M", snaptest::metatable_uri(dir())}}) {
            size_t at = text.find(mark);
            if (at != std::string::npos) text.replace(at, 2, with);
        }
        return text;
    }
};

TEST_P(DriverFailTest, EndsWithTheFailuresStatus) {
    const DriverFault &f = GetParam();
    for (auto [uri, type] : f.dbs) {
        // LPSS databases are created directly because db() would give them uuid 1 instead of 378.
        if (type == PSS2_TYPE_LPSS)
            ASSERT_EQ(pss_sim_create(uri, type, 378, nullptr, nullptr), 0u);
        else
            db(uri, type);
    }
    // Armed after the databases are in place, so that setup cannot run into the fault.
    pss_sim_fail(f.call, f.nth, f.status);
    const std::string dirarg = f.with_scheme ? "nonvolatile:" + dir() : dir();
    // In every row the injected status must come back unchanged; cleanup after the failure may not
    // replace it.
    EXPECT_EQ(run(dirarg), f.status);
    if (f.count) {
        EXPECT_EQ(count, *f.count);
    }
    for (const std::string &l : f.has) EXPECT_TRUE(has_line(expand(l, dirarg))) << l;
    if (f.lines) {
        std::vector<std::string> want;
        for (const std::string &l : *f.lines) want.push_back(expand(l, dirarg));
        EXPECT_EQ(lines, want);
    }
    for (const char *c : f.called) EXPECT_TRUE(called(c)) << c;
    for (const char *c : f.not_called) EXPECT_FALSE(called(c)) << c;
    if (f.recorded) {
        EXPECT_EQ(recorded(), *f.recorded);
    }
    if (f.final_count) {
        // Calling back() on an empty vector is undefined, so an empty log has to end the test
        // here.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), final_line(f.status, *f.final_count));
    }
    if (f.settings) {
        EXPECT_EQ(simtest::calls_named(kSettingCalls), kSettingsOrder);
    }
}

// The LPSS step takes these two in this order, so failing its second zor_db_snapshot leaves the
// first one recorded.
const char kLpss1[] = "/dev/shm/ipfib_vobj_vdc_1_lpss";
const char kLpss2[] = "/dev/shm/ipfib_vobj_vdc_2_lpss";

// A row's nth depends on the calls its databases cause, so changing dbs can move the fault. The
// first pss2_iterator_get_next already follows one written database, since the walk has its first
// entry by then, hence count 1. The second pss2_store is the record of b/y. Row names become test
// names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rows, DriverFailTest,
    ::testing::Values(
        // The metatable cannot be created: the settings are still put back
        // and the log closed.
        DriverFault{
            .name = "MetatableCreationFailureStillRestoresAndClosesTheLog",
            .dbs = {},
            .call = "pss2_open",
            .nth = 1,
            .status = PSS2_ERR_IO,
            .count = kUntouched,
            .lines =
                std::vector<std::string>{"create_nonvol_metatable: create uri %M ec 0x80480006",
                                         drv("ec 0x80480006 count 0")},
            .not_called = {"lpss_open", "pss2_iterator_init", "pss2_close"},
            .settings = true},
        DriverFault{
            .name = "LpssStepFailureClosesTheMetatableAndLeavesTheCount",
            .dbs = {{kLpss1, PSS2_TYPE_LPSS}, {kLpss2, PSS2_TYPE_LPSS}, {"db/x", PSS2_TYPE_EXCL}},
            .call = "zor_db_snapshot",
            .nth = 2,
            .status = PSS2_ERR_IO,
            .with_scheme = true,
            .count = kUntouched,
            .has = {"failed to snapshot all lpss databases under %D (1 done)"},
            .not_called = {"pss2_iterator_init"},
            .recorded = std::set<std::string>{kLpss1},
            .final_count = 1},
        DriverFault{.name = "IteratorInitFailureLeavesTheCount",
                    .dbs = {},
                    .call = "pss2_iterator_init",
                    .nth = 1,
                    .status = PSS2_ERR_NOMEM,
                    .count = kUntouched,
                    .called = {"pss2_close"},
                    .final_count = 0},
        DriverFault{.name = "IteratorFailureMidWalkReturnsItsStatusAndTheCount",
                    .dbs = {{"a/x", PSS2_TYPE_EXCL}, {"b/y", PSS2_TYPE_EXCL}},
                    .call = "pss2_iterator_get_next",
                    .nth = 1,
                    .status = PSS2_ERR_IO,
                    .count = 1,
                    .called = {"pss2_iterator_free"},
                    .final_count = 1},
        // Writer and record failures stop the walk.
        DriverFault{
            .name = "WriterFailureStopsTheWalk",
            .dbs = {{"a/x", PSS2_TYPE_EXCL}, {"b/y", PSS2_TYPE_EXCL}, {"c/z", PSS2_TYPE_EXCL}},
            .call = "pss2_snapshot",
            .nth = 2,
            .status = PSS2_ERR_IO,
            .count = 1,
            .has = {drv("write snapshot of b/y type 3 failed. ec 0x80480006")},
            .recorded = std::set<std::string>{"a/x"}},
        DriverFault{.name = "RecordFailureStopsTheWalk",
                    .dbs = {{"a/x", PSS2_TYPE_EXCL}, {"b/y", PSS2_TYPE_EXCL}},
                    .call = "pss2_store",
                    .nth = 2,
                    .status = PSS2_ERR_NOMEM,
                    .count = 1,
                    .has = {drv("save b/y info in metatable failed. 0x80480008")},
                    .final_count = 1},
        // Closes: the exclusive database's two handles, then the metatable.
        DriverFault{.name = "MetatableThatCannotBeClosedFailsTheSnapshot",
                    .dbs = {{"a/x", PSS2_TYPE_EXCL}},
                    .call = "pss2_close",
                    .nth = 3,
                    .status = PSS2_ERR_IO,
                    .count = 1,
                    .has = {drv("close of metatable failed. ec 0x80480006")},
                    .final_count = 1},
        DriverFault{.name = "FailureToLeaveBulkModeFailsTheSnapshot",
                    .dbs = {{"a/x", PSS2_TYPE_EXCL}},
                    .call = "pss_disable_pss1optimizations",
                    .nth = 1,
                    .status = PSS2_ERR_IO,
                    .has = {drv("leaving bulk mode failed. ec 0x80480006")},
                    .settings = true}),
    [](const ::testing::TestParamInfo<DriverFault> &info) { return std::string(info.param.name); });

TEST_F(DriverTest, NullArgumentsAreRejectedAndTheLogClosed) {
    const uint32_t verinfo[1] = {0};
    uint32_t n = kUntouched;
    EXPECT_EQ(pss2_snapshot_all_kernel2file(nullptr, &n, nullptr, 0, verinfo), SDB_ERR_REJECTED);
    EXPECT_EQ(rerido::trace::g_module_log, nullptr);
    // The rejected call above closed the log. It is opened again so that the next check proves the
    // second rejection closes it too.
    open_log();
    EXPECT_EQ(pss2_snapshot_all_kernel2file(dir().c_str(), &n, nullptr, 0, nullptr),
              SDB_ERR_REJECTED);
    EXPECT_EQ(rerido::trace::g_module_log, nullptr);
    EXPECT_EQ(n, kUntouched);
    // Neither rejection reached the store.
    EXPECT_EQ(pss_sim_log_count(), 0u);
}

// A directory argument that names no directory ("" or a scheme alone)
// would put every file at the root of the file system: refused before the
// store is asked for anything.
TEST_F(DriverTest, ADirectoryArgumentThatNamesNoDirectoryIsRefused) {
    db("a/x", PSS2_TYPE_EXCL);
    const uint32_t verinfo[1] = {0};
    for (const char *arg : {"", "nonvolatile:"}) {
        SCOPED_TRACE(arg);
        // Opened in each round because the refusal closes it, and the refusal's text is read from
        // it below.
        open_log();
        // Removes the creation of a/x from the call log; the zero counts below would fail
        // otherwise.
        pss_sim_log_clear();
        uint32_t n = kUntouched;
        EXPECT_EQ(pss2_snapshot_all_kernel2file(arg, &n, nullptr, 0, verinfo), SDB_ERR_REJECTED);
        EXPECT_EQ(n, kUntouched);
        EXPECT_EQ(pss_sim_log_count(), 0u);
        EXPECT_EQ(rerido::trace::g_module_log, nullptr);
        lines = log_texts();
        EXPECT_TRUE(has_line(std::string("pss2_snapshot_all_kernel2file: rejected directory "
                                         "argument \"") +
                             arg + "\": it names no directory"));
        int32_t count = -1;
        EXPECT_EQ(pss2_snapshot_all_file2kernel(arg, &count), SDB_ERR_REJECTED);
        // Unlike the snapshot, which leaves its count untouched on refusal, the restore sets it to
        // 0; the preset of -1 makes that visible.
        EXPECT_EQ(count, 0);
        EXPECT_EQ(pss_sim_log_count(), 0u);
    }
}

// ---- Two databases, one file ----

struct DupCase {
    const char *name;
    std::vector<std::pair<std::string, uint32_t>> dbs;  // in walk order
    // The order matters: first is the holder that claimed the file earlier, second the database
    // being refused, and the message names them in that order.
    std::string first, second, file;                    // file relative to the directory
    // The refusal's text when it is not "FIRST and SECOND would both be
    // written to file DIR/FILE".
    std::string line = "";
};

TEST_F(DriverTest, SecondDatabaseWithTheSameFileIsRefused) {
    const std::string lsdb_cut = "db/" + std::string(225, 'L');
    // Room left for the file name once the scheme, the directory and the slash are taken off. With
    // a directory of 20 characters it is 254 - 12 - 20 - 1 = 221, and the expected file name has
    // 220 characters. The 225 letters fill that, so the _LSDB_ ending of the second name is cut
    // away and both names are equal. A directory shorter than 15 characters would leave room for
    // part of the ending, and the case would no longer collide.
    const size_t room = 254 - std::strlen("nonvolatile:") - dir().size() - 1;
    // The metatable claims its own file before the walk, so it is the first party in the first
    // case. In the second case one LSDB collides with itself, which needs a text of its own.
    const DupCase cases[] = {
        {"exclusive named like the metatable",
         {{"a/pss2_metatable", 3}},
         snaptest::metatable_uri(dir()),
         "a/pss2_metatable",
         "pss2_metatable"},
        {"LSDB whose two names are equal once cut",
         {{lsdb_cut, 4}},
         lsdb_cut,
         lsdb_cut,
         std::string(225, 'L').substr(0, room - 1),
         "the view and base snapshots of " + lsdb_cut + " would both be written to file " + dir() +
             "/" + std::string(225, 'L').substr(0, room - 1) + ": its name is too long"},
    };
    for (const DupCase &c : cases) {
        SCOPED_TRACE(c.name);
        pss_sim_reset();
        for (const auto &d : c.dbs) {
            if (d.second == PSS2_TYPE_VIEW) {
                db("base/of_" + d.first.substr(0, 1), PSS2_TYPE_EXCL);
                db(d.first, d.second, 1, ("base/of_" + d.first.substr(0, 1)).c_str());
            } else {
                db(d.first, d.second);
            }
        }
        EXPECT_EQ(run(), PSS2_ERR_EXISTS);
        const std::string refusal = c.line.empty() ? c.first + " and " + c.second +
                                                         " would both be written to file " + dir() +
                                                         "/" + c.file
                                                   : c.line;
        // 0x80480011 is PSS2_ERR_EXISTS. On a mismatch the line before the last is shown, as the
        // last one is the final count line.
        EXPECT_TRUE(has_line(drv(refusal + ". ec 0x80480011")))
            << (lines.size() > 1 ? lines[lines.size() - 2] : "");
        // The refusal is the walk's one line of failure, and it comes
        // before anything of the refused database is written.
        for (const std::string &l : lines) {
            EXPECT_EQ(l.find("write snapshot of"), std::string::npos) << l;
            EXPECT_NE(l.rfind("write_snapshot_to_file: uri " + c.second + " ", 0), 0u) << l;
        }
        EXPECT_EQ(recorded().count(c.second), 0u);
        // Holds for both cases: nothing is recorded before the refusal, so both sides are 0.
        EXPECT_EQ(count, recorded().size());
        EXPECT_EQ(lines.back(), final_line(PSS2_ERR_EXISTS, count));
        // The cases share one directory, so each has to leave it empty for the next.
        dir_.remove_files();
    }
}

TEST_F(DriverTest, KindsWithoutFilesShareNamesFreely) {
    // Only this database really takes the file "dup". The opaque and GSDB ones below have the same
    // last component but write no file under it.
    db("a/dup", PSS2_TYPE_EXCL);
    db("b/dup", PSS2_TYPE_OPAQUE6);
    db("c/dup", PSS2_TYPE_GSDB);
    db("d/dup_SKEYVIEW_", PSS2_TYPE_LSDB);
    db("e/dup_SKEYVIEW_", PSS2_TYPE_EXCL);  // no file for any _SKEYVIEW_ database
    db("f/dup", PSS2_TYPE_LSDB);            // filtered out below: claims nothing
    // Mode 1 with "f/" leaves out f/dup, which would otherwise claim "dup" a second time and be
    // refused.
    ASSERT_EQ(run(dir(), "f/", 1), 0u);
    // c/dup is absent because a GSDB is not recorded, f/dup because it was filtered out.
    EXPECT_EQ(recorded(),
              (std::set<std::string>{"a/dup", "b/dup", "d/dup_SKEYVIEW_", "e/dup_SKEYVIEW_"}));
}

TEST_F(DriverTest, LpssFileRefusesALaterDatabaseOfTheSameName) {
    // The LPSS step runs before the walk, so its file is already claimed when the exclusive
    // database of the same last component comes up.
    ASSERT_EQ(pss_sim_create("/dev/shm/ipfib_vobj_vdc_1_lpss", 9, 378, nullptr, nullptr), 0u);
    db("q/ipfib_vobj_vdc_1_lpss", PSS2_TYPE_EXCL);
    EXPECT_EQ(run(), PSS2_ERR_EXISTS);
    // The one counted is the LPSS database; the refused one adds nothing.
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(
        has_line(drv("/dev/shm/ipfib_vobj_vdc_1_lpss and q/ipfib_vobj_vdc_1_lpss would "
                     "both be written to file " +
                     dir() +
                     "/ipfib_vobj_vdc_1_lpss. ec "
                     "0x80480011")));
}

}  // namespace
