// The per-database restore: one walk over a metatable, by store type, in
// the first pass (flag 1) and the view pass (other flags).
#include "restore_support.h"

using namespace restore_test;

namespace {

using Lines = std::vector<std::string>;
using Entries = std::vector<std::pair<std::string, std::string>>;

const Entries kRows{{"k1", "v1"}, {"k2", "v2"}};

// Runs single walks of read_pss_file2kernel over a metatable in a scratch directory. A test writes
// the database files first, describes them with entry() and calls walk(). It then compares the
// status, the counter, the module log, the store calls and the rebuilt databases.
class Walk : public FixtureBase {
protected:
    std::string dir() const { return dir_.path(); }
    std::string nv(const std::string &name) const { return dir_.nv(name); }

    // Writes the metatable, then runs one walk over it with the given flag.
    // Faults are armed after the metatable is open, so their counts start
    // at the walk.
    uint32_t walk(const std::vector<MetaEntry> &entries, int32_t flag, int32_t *count,
                  void (*arm)() = nullptr) {
        // Only the first call in a test writes the metatable. Later calls walk the same file and
        // ignore their entries argument, so a second pass sees exactly what the first one saw.
        if (!written_) {
            EXPECT_EQ(write_metatable(dir(), entries), 0u);
            written_ = true;
        }
        uint32_t st = 0;
        pss2_db_t *h =
            pss2_open(metatable_uri(dir()).c_str(), PSS2_OPEN_READ, 0, nullptr, nullptr, &st);
        EXPECT_EQ(st, 0u);
        // Both logs are emptied after the metatable is open. Its own pss2_open is thus not
        // recorded, and a test can claim that the walk opened nothing.
        log_.clear();
        pss_sim_log_clear();
        if (arm != nullptr) arm();
        uint32_t res = read_pss_file2kernel(h, dir().c_str(), flag, count);
        pss2_close(h);
        return res;
    }
    // Puts the scratch directory in place of each "@DIR". The search restarts from the beginning
    // after every replacement, so the loop ends only because the path does not contain "@DIR"
    // itself.
    std::string line(const std::string &text) const {
        std::string out = text;
        for (size_t at; (at = out.find("@DIR")) != std::string::npos;) out.replace(at, 4, dir());
        return out;
    }

    ScratchDir dir_;
    ModuleLog log_{dir_};
    bool written_ = false;
};

TEST_F(Walk, EmptyMetatableReturnsZeroAndReportsTheCounterUnchanged) {
    // A start value other than 0 shows that the walk adds to the caller's counter and does not
    // reset it. The two passes of a restore can therefore share one counter.
    int32_t count = 5;
    EXPECT_EQ(walk({}, 1, &count), 0u);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(log_.lines(), Lines{"read_pss_file2kernel: count 5"});
}

TEST_F(Walk, ExclusiveInFirstPassViewInViewPassEachCountedOnce) {
    // The file carries only the last part of the database name: "db/e" is read from "e" and "vw/v"
    // from "v" in the same directory.
    ASSERT_EQ(write_db_file(nv("e"), 7, kRows), 0u);
    ASSERT_EQ(write_db_file(nv("v"), 7, {{"own", "o"}}), 0u);
    std::vector<MetaEntry> meta{entry("db/e", 3, 7), entry("vw/v", 2, 7, "db/e")};

    int32_t count = 0;
    ASSERT_EQ(walk(meta, 1, &count), 0u);
    // The first pass reads and logs the view's entry too, but leaves it unbuilt and uncounted.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(read_entries("volatile:db/e"), kRows);
    EXPECT_FALSE(pss_sim_exists("vw/v"));
    EXPECT_EQ(log_.lines(), (Lines{"read_pss_file2kernel: uri db/e. uuid 7 type 0x3 baseuri ()",
                                   line("read_pss_file2kernel: flag 1 type 3 dir (@DIR)"),
                                   "read_pss_file2kernel: call excl PSS db/e",
                                   line("create_excl_pss: uri volatile:db/e baseuri () srcuri "
                                        "nonvolatile:@DIR/e ec 0x0"),
                                   "read_pss_file2kernel: uri vw/v. uuid 7 type 0x2 baseuri (db/e)",
                                   line("read_pss_file2kernel: flag 1 type 2 dir (@DIR)"),
                                   "read_pss_file2kernel: count 1"}));

    // The counter goes on from 1. The exclusive database is logged again but neither rebuilt nor
    // counted, so both passes together give 2 for two entries.
    ASSERT_EQ(walk(meta, 2, &count), 0u);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(pss_sim_exists("vw/v"));
    EXPECT_EQ(log_.lines(),
              (Lines{"read_pss_file2kernel: uri db/e. uuid 7 type 0x3 baseuri ()",
                     line("read_pss_file2kernel: flag 2 type 3 dir (@DIR)"),
                     "read_pss_file2kernel: uri vw/v. uuid 7 type 0x2 baseuri (db/e)",
                     line("read_pss_file2kernel: flag 2 type 2 dir (@DIR)"),
                     "read_pss_file2kernel: create view vw/v over (db/e)",
                     "create_excl_pss: dstbaseuri (volatile:db/e)",
                     line("create_excl_pss: uri volatile:vw/v baseuri (volatile:db/e) srcuri "
                          "nonvolatile:@DIR/v ec 0x0"),
                     "read_pss_file2kernel: count 2"}));
}

TEST_F(Walk, AnyFlagButOneIsTheViewPass) {
    ASSERT_EQ(write_db_file(nv("e"), 7, kRows), 0u);
    // The view pass does not build "db/e", so the view needs a base that already exists. Creating
    // it directly in the store keeps the first pass out of this test.
    ASSERT_EQ(pss_sim_create("db/base", 3, 7, nullptr, nullptr), 0u);
    ASSERT_EQ(write_db_file(nv("v"), 7, {{"own", "o"}}), 0u);
    std::vector<MetaEntry> meta{entry("db/e", 3, 7), entry("vw/v", 2, 7, "db/base")};
    // The store is not reset between flags. From the second round on the view already exists, and
    // the walk must still return 0 and count it.
    for (int32_t flag : {0, 7, -1}) {
        SCOPED_TRACE(flag);
        int32_t count = 0;
        ASSERT_EQ(walk(meta, flag, &count), 0u);
        EXPECT_EQ(count, 1);
        EXPECT_FALSE(pss_sim_exists("db/e"));
        EXPECT_TRUE(pss_sim_exists("vw/v"));
    }
}

TEST_F(Walk, KindsWithoutARebuildAreCountedInTheFirstPassOnly) {
    TraceCapture store(TraceCapture::Store);
    // GSDB (also with the global flag), a kind without a step, an unknown kind.
    std::vector<MetaEntry> meta{entry("g/a", 5, 7), entry("g/b", 0x10005, 7), entry("o/six", 6, 7),
                                entry("o/twelve", 12, 7)};
    // All four kinds count although nothing is built for them. The second walk starts from 4 and
    // must leave it there, or these entries would be counted twice over the two passes.
    int32_t count = 0;
    ASSERT_EQ(walk(meta, 1, &count), 0u);
    EXPECT_EQ(count, 4);
    // Type 0x10005 takes the same step as 5. The other two kinds leave no line in this trace.
    EXPECT_EQ(store.lines(), (Lines{"create_gsdb: create gsdb g/a skipped.",
                                    "create_gsdb: create gsdb g/b skipped."}));
    for (const std::string &l : log_.lines())
        EXPECT_EQ(l.find("create gsdb"), std::string::npos) << l;
    EXPECT_EQ(find_call(calls(), "pss2_open("), -1);

    ASSERT_EQ(walk(meta, 2, &count), 0u);
    EXPECT_EQ(count, 4);
}

TEST_F(Walk, SkeyviewLsdbIsSkippedAndCounted) {
    int32_t count = 0;
    // The marker stands before a final "1", so it is matched anywhere in the name and not just at
    // its end.
    ASSERT_EQ(walk({entry("l/cfg_SKEYVIEW_1", 4, 7)}, 1, &count), 0u);
    EXPECT_EQ(count, 1);
    Lines lines = log_.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2],
              "read_pss_file2kernel: uri l/cfg_SKEYVIEW_1 containing _SKEYVIEW_ "
              "encountered. Skip");
    EXPECT_EQ(find_call(calls(), "pss2_open("), -1);
}

TEST_F(Walk, LsdbGoesToTheSnapshotReaderWithTheDirectoryAsSource) {
    // No snapshot files: the reader's first open fails and its status ends
    // the walk, after create_lsdb's own line.
    int32_t count = 0;
    // The second entry is there to prove the stop: its file must not be opened once the first
    // entry has failed.
    uint32_t st = walk({entry("l/cfg", 4, 9), entry("z/e", 3, 7)}, 1, &count);
    EXPECT_NE(st, 0u);
    EXPECT_EQ(count, 0);
    char ec[16];
    // The test does not fix which status the reader returns. It requires only that the walk's
    // result and the status in create_lsdb's line are the same.
    snprintf(ec, sizeof ec, "0x%x", st);
    Lines lines = log_.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "read_pss_file2kernel: create sdb l/cfg");
    EXPECT_EQ(lines[3], line("create_lsdb: uri volatile:l/cfg ec " + std::string(ec) +
                             " uuid 9 baseuri nonvolatile:@DIR"));
    EXPECT_EQ(lines[4], "read_pss_file2kernel: count 0");
    EXPECT_EQ(find_call(calls(), "pss2_open(\"" + nv("e")), -1);
}

// Each row pairs a record's type and file kind with what they must lead to: the URI scheme of the
// source file and the type as the flag line prints it.
struct LpssRow {
    const char *name;
    uint32_t raw_type;
    uint32_t filekind;
    const char *scheme;
    // The flag line prints the type in decimal, while the uri line uses hexadecimal. Thus 0x20009
    // appears here as 131081, which is 131072 + 9.
    const char *type_shown;
};

// Rows print by name in test output.
void PrintTo(const LpssRow &row, std::ostream *os) {
    *os << row.name;
}

class WalkLpss : public Walk, public ::testing::WithParamInterface<LpssRow> {};

TEST_P(WalkLpss, RestoresFromTheFileNamedAfterTheDatabase) {
    const LpssRow &row = GetParam();
    ASSERT_EQ(pss_sim_create("sys/lp/db1", row.raw_type, 7, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_put("sys/lp/db1", "k", 1, "v", 1), 0u);
    // The expected source is built by hand from the scheme, the directory and "db1", the last part
    // of "sys/lp/db1". It does not depend on the function under test.
    const std::string src = std::string(row.scheme) + dir() + "/db1";
    ASSERT_EQ(zor_db_snapshot("volatile:sys/lp/db1", src.c_str(), 7, &row.raw_type), 0u);
    // Empties the store but not the files on disk. The entry found after the walk can then only
    // come from the snapshot file.
    pss_sim_reset();
    ASSERT_FALSE(pss_sim_exists("sys/lp/db1"));

    int32_t count = 0;
    ASSERT_EQ(walk({entry("sys/lp/db1", row.raw_type, 7, "", row.filekind)}, 1, &count), 0u);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(read_entries("volatile:sys/lp/db1"), (Entries{{"k", "v"}}));
    EXPECT_TRUE(
        calls_in_order(calls(), {"lpss_uri2dbname(\"sys/lp/db1\"",
                                 "zor_db_restore(\"" + src + "\", \"volatile:sys/lp/db1\", 7"}));
    Lines lines = log_.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], line("read_pss_file2kernel: flag 1 type " + std::string(row.type_shown) +
                             " dir (@DIR)"));
    EXPECT_EQ(lines[2], "read_pss_file2kernel: create LPSS sys/lp/db1");
    EXPECT_EQ(lines[3], "create_lpss: srcuri:" + src + " dsturi:volatile:sys/lp/db1 ec:0x0");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WalkLpss,
    ::testing::Values(LpssRow{"FlatFile", 9, PSS2_FILEKIND_FLAT, "flatfile:", "9"},
                      LpssRow{"Nonvolatile", 9, PSS2_FILEKIND_NONVOL, "nonvolatile:", "9"},
                      LpssRow{"VariantUntranslated", 0x20009, PSS2_FILEKIND_FLAT,
                              "flatfile:", "131081"}),
    [](const ::testing::TestParamInfo<LpssRow> &info) { return info.param.name; });

TEST_F(Walk, LpssNameThatIsNoSafeFileNameStopsTheWalk) {
    int32_t count = 0;
    // Used as a file name, ".." would lead out of the snapshot directory. The walk returns the
    // invalid-argument status and never reaches the restore call.
    EXPECT_EQ(walk({entry("sys/lp/..", 9, 7, "", PSS2_FILEKIND_FLAT)}, 1, &count), PSS2_ERR_INVAL);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(find_call(calls(), "zor_db_restore("), -1);
    Lines lines = log_.lines();
    ASSERT_EQ(lines.size(), 5u);
    // The third dot ends the phrase; the database name has only two.
    EXPECT_EQ(lines[3], "create_lpss: no database name for sys/lp/... ec 0x80480001");
}

TEST_F(Walk, TypeSevenIsReadBackByTheStoreLibrary) {
    ASSERT_EQ(pss_sim_create("m/x", 7, 7, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_put("m/x", "k", 1, "v", 1), 0u);
    // The snapshot is given the directory, not a file in it, and the walk passes the same
    // directory back to mksdb_read_snapshot.
    ASSERT_EQ(mksdb_write_snapshot("volatile:m/x", ("nonvolatile:" + dir()).c_str(), 7), 0u);
    pss_sim_reset();
    // Capturing starts after the snapshot and the reset, so the trace holds only what the restore
    // writes: the same line that goes to the module log.
    TraceCapture sdb(TraceCapture::Sdb);

    int32_t count = 0;
    ASSERT_EQ(walk({entry("m/x", 7, 7)}, 1, &count), 0u);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(read_entries("volatile:m/x"), (Entries{{"k", "v"}}));
    EXPECT_TRUE(calls_in_order(
        calls(), {"mksdb_read_snapshot(\"volatile:m/x\", \"nonvolatile:" + dir() + "\", 7"}));
    const std::string text =
        line("read_pss_file2kernel: src [nonvolatile:@DIR] dest [volatile:m/x] uuid 7");
    Lines lines = log_.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], text);
    EXPECT_EQ(sdb.lines(), Lines{text});
}

// Makes the walk's first pss2_snapshot call fail with the status that otherwise marks the end of
// an iteration.
void arm_snapshot_end_status() {
    pss_sim_fail("pss2_snapshot", 1, PSS2_ITER_END);
}

// The end of the metatable turns into a result of 0, but the same status from a rebuild step must
// not. Otherwise a failed restore would pass for a finished one, with the remaining entries
// silently left out.
TEST_F(Walk, StepFailingWithTheEndStatusIsAFailureAndStopsTheWalk) {
    ASSERT_EQ(write_db_file(nv("e1"), 7, kRows), 0u);
    ASSERT_EQ(write_db_file(nv("e2"), 7, kRows), 0u);
    int32_t count = 0;
    EXPECT_EQ(walk({entry("a/e1", 3, 7), entry("a/e2", 3, 7)}, 1, &count, arm_snapshot_end_status),
              PSS2_ITER_END);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(find_call(calls(), "pss2_open(\"" + nv("e2")), -1);
    EXPECT_EQ(log_.lines().back(), "read_pss_file2kernel: count 0");
}

void arm_first_move() {
    pss_sim_fail("pss2_move2location", 1, PSS2_ERR_IO);
}
// The first move goes to the first entry and the second one past it, so this fault strikes after
// one entry has been handled.
void arm_next_move() {
    pss_sim_fail("pss2_move2location", 2, PSS2_ERR_DAMAGED);
}
void arm_getkey() {
    pss_sim_fail("pss2_getkey", 1, PSS2_ERR_IO);
}
void arm_getvalue() {
    pss_sim_fail("pss2_getvalue", 2, PSS2_ERR_NOMEM);
}

TEST_F(Walk, FailedMovesEndTheWalkWithTheirStatusAndTheCountLine) {
    ASSERT_EQ(write_db_file(nv("e1"), 7, kRows), 0u);
    std::vector<MetaEntry> meta{entry("a/e1", 3, 7), entry("a/six", 6, 7)};
    int32_t count = 0;
    EXPECT_EQ(walk(meta, 1, &count, arm_first_move), PSS2_ERR_IO);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(log_.lines(), Lines{"read_pss_file2kernel: count 0"});

    // The first entry is rebuilt and counted before the second move fails, so the counter goes
    // from 0 to 1 and keeps that value despite the error.
    EXPECT_EQ(walk(meta, 1, &count, arm_next_move), PSS2_ERR_DAMAGED);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(log_.lines().back(), "read_pss_file2kernel: count 1");
}

TEST_F(Walk, FailedReadOfKeyOrValueReturnsAtOnceWithoutTheCountLine) {
    ASSERT_EQ(write_db_file(nv("e1"), 7, kRows), 0u);
    std::vector<MetaEntry> meta{entry("a/e1", 3, 7), entry("a/six", 6, 7)};
    int32_t count = 0;
    EXPECT_EQ(walk(meta, 1, &count, arm_getkey), PSS2_ERR_IO);
    // Unlike a failed move, a failed read leaves the walk without its closing count line. With the
    // first key unreadable, nothing is logged at all.
    EXPECT_TRUE(log_.lines().empty());

    // The second entry's value: the first entry is rebuilt and counted.
    EXPECT_EQ(walk(meta, 1, &count, arm_getvalue), PSS2_ERR_NOMEM);
    // The caller's counter still holds the finished entry even though no count line reports it.
    EXPECT_EQ(count, 1);
    for (const std::string &l : log_.lines()) EXPECT_EQ(l.find(": count "), std::string::npos) << l;
}

// Describes one damaged entry: the exact key bytes, including any zeros inside them, and how many
// bytes of an otherwise valid record are stored.
struct MalformedRow {
    const char *name;
    std::string key;
    size_t value_len;
};

// Rows print by name in test output.
void PrintTo(const MalformedRow &row, std::ostream *os) {
    *os << row.name;
}

class WalkMalformed : public Walk, public ::testing::WithParamInterface<MalformedRow> {};

TEST_P(WalkMalformed, EntryStopsTheWalkAsRejected) {
    const MalformedRow &row = GetParam();
    ASSERT_EQ(write_db_file(nv("e"), 7, kRows), 0u);
    // Built without entry(), which would add the terminating zero that some rows need to be
    // missing.
    MetaEntry bad{row.key, make_record(3, 7, "", PSS2_FILEKIND_NONVOL).substr(0, row.value_len)};
    int32_t count = 0;
    EXPECT_EQ(walk({bad, entry("z/e", 3, 7)}, 1, &count), SDB_ERR_REJECTED);
    EXPECT_EQ(count, 0);
    // The valid entry after the bad one must not be reached either, so no database file is opened
    // at all.
    EXPECT_EQ(find_call(calls(), "pss2_open("), -1);
    char text[128];
    snprintf(text, sizeof text,
             "read_pss_file2kernel: malformed metatable entry: key length %zu value length %zu",
             row.key.size(), row.value_len);
    EXPECT_EQ(log_.lines(), (Lines{text, "read_pss_file2kernel: count 0"}));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WalkMalformed,
    ::testing::Values(MalformedRow{"EmptyValue", std::string("a/e\0", 4), 0},
                      MalformedRow{"ShortValue", std::string("a/e\0", 4), 100},
                      MalformedRow{"OneByteShort", std::string("a/e\0", 4), 267},
                      MalformedRow{"KeyWithoutNul", "a/e", 268},
                      MalformedRow{"NulNotLast", std::string("a/\0e", 4), 268},
                      // A URI followed by more bytes would be read as the
                      // shorter URI, a second entry for one database.
                      MalformedRow{"BytesAfterTheNul", std::string("a/e\0x\0", 6), 268},
                      MalformedRow{"TwoNulsAtTheEnd", std::string("a/e\0\0", 5), 268},
                      // The failure mark's key with a NUL added is no mark, and
                      // no entry either: an empty URI of some type.
                      MalformedRow{"FailureMarkKeyWithANul",
                                   std::string("\0rerido2vore:snapshot-failed\0", 29), 268}),
    [](const ::testing::TestParamInfo<MalformedRow> &info) { return info.param.name; });

TEST_F(Walk, BaseuriFieldWithoutItsZeroIsReadOnlyWithinTheField) {
    ASSERT_EQ(write_db_file(nv("v"), 7, kRows), 0u);
    // 256 letters fill the field and leave no room for a zero. The walk must stop at 255
    // characters by itself and not run on into the bytes after it.
    const std::string full(256, 'b');
    int32_t count = 0;
    uint32_t st = walk({entry("vw/v", 2, 7, full)}, 2, &count);
    EXPECT_NE(st, 0u);  // no such base database
    Lines lines = log_.lines();
    // Lines up to index 3 are read below, so the test has to stop here if the walk logged fewer.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "read_pss_file2kernel: uri vw/v. uuid 7 type 0x2 baseuri (" +
                            full.substr(0, 255) + ")");
    EXPECT_EQ(lines[2],
              "read_pss_file2kernel: create view vw/v over (" + full.substr(0, 255) + ")");
    // "volatile:" and 255 characters would be cut to another database's name.
    EXPECT_EQ(lines[3], "create_excl_pss: name " + ("volatile:" + full).substr(0, 254) +
                            "... is too long, it would be cut. ec 0x411a0011");
}

// Entries that name one file between them: a snapshot refuses the second
// database of such a pair before writing it, so no snapshot leaves this
// metatable, and the restore refuses the entry rather than rebuild it from
// the other database's file. What came before it is rebuilt from its own.
TEST_F(Walk, EntriesThatNameOneFileAreRefused) {
    const std::string mt = "nonvolatile:" + dir() + "/pss2_metatable";
    const struct {
        const char *name;
        std::vector<MetaEntry> meta;     // in key order
        std::vector<std::string> files;  // database files in the directory
        std::string first, second, file;
        const char *func = "read_pss_file2kernel";  // the step that refuses
    } rows[] = {
        {"exclusive database named like the metatable",
         {entry("x/pss2_metatable", PSS2_TYPE_EXCL, 7)},
         {},
         mt,
         "x/pss2_metatable",
         "pss2_metatable"},
        {"LPSS database named like the metatable",
         {entry("lp/pss2_metatable", PSS2_TYPE_LPSS, 7)},
         {},
         mt,
         "lp/pss2_metatable",
         "pss2_metatable",
         "create_lpss"},
        {"exclusive and LPSS database",
         {entry("cfg/x", PSS2_TYPE_EXCL, 7), entry("lp/x", PSS2_TYPE_LPSS, 7)},
         {"x"},
         "cfg/x",
         "lp/x",
         "x",
         "create_lpss"},
        {"exclusive database named like a type-7 file",
         {entry("a/mksdb.zz", PSS2_TYPE_EXCL, 7), entry("zz", PSS2_TYPE_MKSDB, 7)},
         {"mksdb.zz"},
         "a/mksdb.zz",
         "zz",
         "mksdb.zz"},
        {"derived name already taken",
         {entry("a/uri.b%2Fx", PSS2_TYPE_EXCL, 7), entry("a/x", PSS2_TYPE_EXCL, 7),
          entry("b/x", PSS2_TYPE_EXCL, 7)},
         {"uri.b%2Fx", "x"},
         "a/uri.b%2Fx",
         "b/x",
         "uri.b%2Fx"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        pss_sim_reset();
        dir_.remove_files();
        written_ = false;
        for (const std::string &f : row.files) ASSERT_EQ(write_db_file(nv(f), 7, kRows), 0u);
        int32_t count = 0;
        EXPECT_EQ(walk(row.meta, 1, &count), SDB_ERR_REJECTED);
        EXPECT_EQ(count, static_cast<int32_t>(row.files.size()));
        EXPECT_FALSE(pss_sim_exists(row.second.c_str()));
        const Lines lines = log_.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], std::string(row.func) + ": " + row.first + " and " +
                                               row.second + " name one file " + dir() + "/" +
                                               row.file +
                                               ", which no snapshot writes. ec 0x411a0011");
    }
}

TEST_F(Walk, WithoutACounterNothingIsCountedAndNoCountLineWritten) {
    ASSERT_EQ(write_db_file(nv("e"), 7, kRows), 0u);
    // A null counter is allowed. It turns off the counting and the count line, but the databases
    // are still rebuilt.
    ASSERT_EQ(walk({entry("db/e", 3, 7), entry("o/six", 6, 7)}, 1, nullptr), 0u);
    EXPECT_TRUE(pss_sim_exists("db/e"));
    for (const std::string &l : log_.lines()) EXPECT_EQ(l.find(": count "), std::string::npos) << l;
}

TEST_F(Walk, EachCallStartsAtTheFirstEntry) {
    ASSERT_EQ(write_db_file(nv("e"), 7, kRows), 0u);
    std::vector<MetaEntry> meta{entry("db/e", 3, 7), entry("o/six", 6, 7)};
    int32_t count = 0;
    ASSERT_EQ(write_metatable(dir(), meta), 0u);
    written_ = true;
    uint32_t st = 0;
    pss2_db_t *h =
        pss2_open(metatable_uri(dir()).c_str(), PSS2_OPEN_READ, 0, nullptr, nullptr, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(read_pss_file2kernel(h, dir().c_str(), 1, &count), 0u);
    // The second walk uses the same handle without reopening it. Each walk counts both entries,
    // giving 4; continuing from where the first one stopped would leave 2. Rebuilding "db/e" over
    // the existing database must also succeed.
    EXPECT_EQ(read_pss_file2kernel(h, dir().c_str(), 1, &count), 0u);
    pss2_close(h);
    EXPECT_EQ(count, 4);
}

TEST_F(Walk, NullArgumentsAreRefused) {
    int32_t count = 0;
    EXPECT_EQ(read_pss_file2kernel(nullptr, dir().c_str(), 1, &count), SDB_ERR_REJECTED);
    // An all-zero record is enough, because the calls that receive it are refused for another
    // argument. Each create_lsdb call leaves out a different one, so each check is exercised
    // alone.
    const uint8_t rec[PSS2_METATABLE_REC_SIZE] = {};
    EXPECT_EQ(create_lsdb(nullptr, rec, "/d"), SDB_ERR_REJECTED);
    EXPECT_EQ(create_lsdb("l/x", nullptr, "/d"), SDB_ERR_REJECTED);
    EXPECT_EQ(create_lsdb("l/x", rec, nullptr), SDB_ERR_REJECTED);
    EXPECT_EQ(pss_sim_log_count(), 0u);
    EXPECT_EQ(log_.lines(),
              (Lines{"read_pss_file2kernel: rejected null argument",
                     "create_lsdb: rejected null argument", "create_lsdb: rejected null argument",
                     "create_lsdb: rejected null argument"}));
}

TEST_F(Walk, NullDirectoryIsRefusedWithoutMovingTheHandle) {
    ASSERT_EQ(write_metatable(dir(), {}), 0u);
    uint32_t st = 0;
    pss2_db_t *h =
        pss2_open(metatable_uri(dir()).c_str(), PSS2_OPEN_READ, 0, nullptr, nullptr, &st);
    ASSERT_EQ(st, 0u);
    // Drops the open from the call log, so a count of 0 means that the handle was not touched. The
    // count is read before pss2_close for the same reason.
    pss_sim_log_clear();
    EXPECT_EQ(read_pss_file2kernel(h, nullptr, 1, nullptr), SDB_ERR_REJECTED);
    EXPECT_EQ(pss_sim_log_count(), 0u);
    pss2_close(h);
}

// Runs without the fixture and therefore resets the store itself. Both functions must return 0 and
// make no store call.
TEST(KeptEntryPoints, CreateViewAndCreateViewsDoNothing) {
    pss_sim_reset();
    EXPECT_EQ(create_view(), 0u);
    EXPECT_EQ(create_views(), 0u);
    EXPECT_EQ(pss_sim_log_count(), 0u);
}

}  // namespace
