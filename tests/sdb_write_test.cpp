// LSDB snapshot writer: view snapshot records, base snapshot, argument
// checks, flat-file destinations, failure rows and trace texts.
#include <optional>

#include "sdb_test_support.h"

using namespace sdbt;

namespace {

// Owner number given both to the LSDB when it is created and to the writer. The writer passes it
// on when it opens the source base database, so the literal 7 in the call order test has to change
// with it.
constexpr uint32_t kUuid = 7;
// The part after the last slash, "cfg1", becomes the file name of the view snapshot. Several
// expected trace and call texts spell this URI out in full, so they have to change with it.
const std::string kSrc = "volatile:db/cfg1";

// Each test gets its own scratch directory, so file checks see only what that test wrote.
class WriteTest : public SdbTest {
protected:
    ScratchDir dir;
    // The writer takes only a destination directory and derives both file names itself. These two
    // helpers repeat that rule: the last part of the source name for the view snapshot, and the
    // same name plus "_LSDB_" for the base snapshot.
    std::string view_uri() const { return dir.nv("cfg1"); }
    std::string base_uri() const { return dir.nv("cfg1_LSDB_"); }

    // db/cfg1: tokens 5 and 3; "k1" at versions 4 and 5, "key2" deleted at
    // 5; two base entries.
    void make_cfg1() {
        make_lsdb("db/cfg1", kUuid, {{"b1", "base one"}, {"b2", "base two"}},
                  {{"k1", 4, false, "a"}, {"k1", 5, false, "bb"}, {"key2", 5, true, ""}}, 5, 3);
        // Building the LSDB goes through the store as well. Clearing the log here lets the tests
        // count and order only the calls made by the writer.
        pss_sim_log_clear();
    }
    // Writes db/cfg1 into the scratch directory, so a test must have created that LSDB first. A
    // second call writes to the same two file names again.
    uint32_t write() { return _sdb_write_snapshot(kSrc.c_str(), dir.nv().c_str(), kUuid); }
};

// The six records in the order the writer stores them: both tokens, one record per version, then
// the count. The count is 3 because it counts versions, not keys: "k1" twice and "key2" once. A
// record key is 8 bytes of version and flags plus the view key, so "k1" gives 10 bytes. Flag 1
// marks the deletion, whose value is the top byte of its version: version 5 is 00 00 00 05, hence
// the zero byte.
const Entries kCfg1View = {
    {z("lsdb_curr_token_lsdb"), be32(5)},
    {z("lsdb_last_commit_lsdb"), be32(3)},
    {view_key(4, 0, "k1"), "a"},
    {view_key(5, 0, "k1"), "bb"},
    {view_key(5, 1, "key2"), std::string(1, '\0')},
    {z("lsdb_nr_keys_spcl_view_lsdb"), be32(3)},
};

// Entries in the order they were stored, found by key in a snapshot read
// back in key order.
Entries sorted(Entries e) {
    // Strings compare as unsigned bytes, so binary keys such as 00 00 00 04 come before those
    // starting with "lsdb_". The argument is taken by value, which leaves a shared constant such
    // as kCfg1View in its stored order.
    std::sort(e.begin(), e.end());
    return e;
}

TEST_F(WriteTest, WritesEveryVersionOfEveryKeyAndTheBaseDatabase) {
    make_cfg1();
    ASSERT_EQ(write(), 0u);
    // Reading back gives key order, so this checks the contents only. The order of the stores can
    // be seen only in the call log, which the next test uses.
    EXPECT_EQ(read_entries(view_uri()), sorted(kCfg1View));
    EXPECT_EQ(read_entries(base_uri()), (Entries{{"b1", "base one"}, {"b2", "base two"}}));
    // The base snapshot carries the source base database's parameters.
    pss2_params_t want = big_params();
    // make_lsdb creates the source with big_params(), that is 1024 and 65536. Those differ from
    // the view snapshot's sizes, so a base snapshot made with the wrong parameters would show
    // here.
    pss2_params_t got = read_params(base_uri());
    EXPECT_EQ(got.maxkeysz, want.maxkeysz);
    EXPECT_EQ(got.maxvalsz, want.maxvalsz);
    // The view snapshot does not inherit the source's sizes. The writer opens it with its own
    // parameters, 512 for keys and 4096 for values.
    pss2_params_t view = read_params(view_uri());
    EXPECT_EQ(view.maxkeysz, 512u);
    EXPECT_EQ(view.maxvalsz, 4096u);
}

TEST_F(WriteTest, RecordsAreStoredInTheirFixedOrder) {
    make_cfg1();
    ASSERT_EQ(write(), 0u);
    // Two tokens, three versions and one count make six stores. Index 2 is the first record of the
    // walk and index 5 the count, which can be written only after the walk because its value is
    // not known before. The \x00 at the end of the special keys shows that their terminator is
    // part of the stored key.
    auto stores = calls_starting("pss2_store(");
    ASSERT_EQ(stores.size(), 6u) << join(stores);
    EXPECT_NE(stores[0].find("\"lsdb_curr_token_lsdb\\x00\", \"\\x00\\x00\\x00\\x05\""),
              std::string::npos)
        << stores[0];
    EXPECT_NE(stores[1].find("\"lsdb_last_commit_lsdb\\x00\", \"\\x00\\x00\\x00\\x03\""),
              std::string::npos)
        << stores[1];
    EXPECT_NE(stores[2].find("\"\\x00\\x00\\x00\\x04\\x00\\x00\\x00\\x00k1\", \"a\""),
              std::string::npos)
        << stores[2];
    EXPECT_NE(stores[5].find("\"lsdb_nr_keys_spcl_view_lsdb\\x00\", \"\\x00\\x00\\x00\\x03\""),
              std::string::npos)
        << stores[5];
}

TEST_F(WriteTest, CallsTheStoreInTheWritersOrder) {
    make_cfg1();
    ASSERT_EQ(write(), 0u);
    std::string v = "\"" + view_uri() + "\"";
    std::string b = "\"" + base_uri() + "\"";
    // The list names landmarks, not every call: it has three stores where the writer makes six,
    // and one step of the walk stands for all of them. What matters is that the view snapshot is
    // finished and closed before the base database is opened.
    EXPECT_TRUE(calls_in_order({
        "pss2_get_psstype(\"volatile:db/cfg1\", NULL",
        "pss2_get_psstype(\"volatile:db/cfg1\", NULL",
        "pss2_sdb_open(\"volatile:db/cfg1\", 0, 1, 0, ",
        "pss2_set_view_scope(h",
        "pss2_open(" + v + ", 18, 0, NULL, {512,4096,30,0,0,2000}, ",
        "pss2_store(",
        "pss2_store(",
        "pss2_move2location(",
        "pss2_getkey(",
        "lsdb_view_ver_move2loc(",
        "pss2_store(",
        "pss2_close(",
        "pss2_close(",
        "pss2_open(\"volatile:db/cfg1_LSDB_\", 1, 7, NULL, NULL, ",
        "pss2_get_params(",
        "pss2_open(" + b + ", 18, 0, NULL, ",
        "pss2_snapshot(",
        "pss2_close(",
        "pss2_close(",
    }));
    EXPECT_TRUE(calls_starting("pss2_sdb_snapshot_to_flatfile(").empty());
    // Close orders: the SDB handle before the view snapshot, the source base
    // database before the base snapshot.
    auto log = calls();
    // Handles differ from run to run, so each open is looked up in the log and its handle is
    // compared with the one in the matching close. The count of four shows that each of the four
    // opened handles is closed once.
    long sdb = find_call(log, "pss2_sdb_open(");
    long view = find_call(log, "pss2_open(" + v);
    long src = find_call(log, "pss2_open(\"volatile:db/cfg1_LSDB_\"");
    long snap = find_call(log, "pss2_open(" + b);
    auto closes = calls_starting("pss2_close(");
    ASSERT_EQ(closes.size(), 4u);
    EXPECT_TRUE(starts_with(closes[0], "pss2_close(" + handle_of(log[sdb]) + ")")) << closes[0];
    EXPECT_TRUE(starts_with(closes[1], "pss2_close(" + handle_of(log[view]) + ")")) << closes[1];
    EXPECT_TRUE(starts_with(closes[2], "pss2_close(" + handle_of(log[src]) + ")")) << closes[2];
    EXPECT_TRUE(starts_with(closes[3], "pss2_close(" + handle_of(log[snap]) + ")")) << closes[3];
}

TEST_F(WriteTest, TraceTexts) {
    // One key with a live version and a deleted one is enough to reach both forms of the record
    // trace. The "key is deleted" line follows "ver 5" only, and the count is 2.
    make_lsdb("db/cfg1", kUuid, {}, {{"k", 4, false, "v"}, {"k", 5, true, ""}}, 5, 3);
    SdbTrace trace;
    ASSERT_EQ(write(), 0u);
    // On a good write the summary line carries two statuses: ec is success, while err is the
    // end-of-iteration status that stopped the walk. That end status is the normal way out of the
    // loop, not a failure.
    std::string ok = syserr2str(0);
    std::vector<std::string> want = {
        "is_global_pss: pss volatile:db/cfg1 type " + std::string(pss2_type2str(4)) + " err " + ok +
            " uuid 0",
        "gsync_write_lsdb_view: write volatile:db/cfg1 to " + view_uri(),
        "store_curr_token: currtoken 5 last_comm 3 pss ",
        "lsdb_store_nvpss: ver 4",
        "lsdb_store_nvpss: ver 5",
        "        key is deleted",
        "store_nrkeys_spcl_view: 2",
        "gsync_write_lsdb_view volatile:db/cfg1 to " + view_uri() + " returning ec=" + ok +
            " (err=" + syserr2str(PSS2_ITER_END) + ") nrkeys 2",
        "done with _sdb_write_snapshot of uri volatile:db/cfg1 to " + dir.nv() + ". " + ok,
    };
    auto got = trace.lines();
    ASSERT_EQ(got.size(), want.size()) << join(got);
    for (size_t i = 0; i < want.size(); ++i) {
        // The expected text of this line stops after "pss ", so only its start is compared. The
        // other lines must match in full.
        if (i == 2)
            EXPECT_TRUE(starts_with(got[i], want[i])) << got[i];
        else
            EXPECT_EQ(got[i], want[i]);
    }
    EXPECT_EQ(sdb_assert_line, 573);
}

TEST_F(WriteTest, TracingDoesNotChangeTheSnapshot) {
    make_cfg1();
    ASSERT_EQ(write(), 0u);
    // The quiet write is the reference. The traced write then goes to the same names, so the test
    // also shows that writing over an existing snapshot gives the same entries again.
    Entries quiet = read_entries(view_uri());
    Entries quiet_base = read_entries(base_uri());
    {
        SdbTrace trace;
        ASSERT_EQ(write(), 0u);
    }
    EXPECT_EQ(read_entries(view_uri()), quiet);
    EXPECT_EQ(read_entries(base_uri()), quiet_base);
}

TEST_F(WriteTest, EmptySpecialViewGivesThreeRecordsAndTheBaseSnapshot) {
    // With both tokens at 9 and no versions, the walk stores nothing, yet the count record is
    // still written with the value 0. An empty view does not cut the write short either: the base
    // snapshot follows as usual.
    make_lsdb("db/cfg1", kUuid, {{"b", "1"}}, {}, 9, 9);
    ASSERT_EQ(write(), 0u);
    EXPECT_EQ(read_entries(view_uri()), sorted({{z("lsdb_curr_token_lsdb"), be32(9)},
                                                {z("lsdb_last_commit_lsdb"), be32(9)},
                                                {z("lsdb_nr_keys_spcl_view_lsdb"), be32(0)}}));
    EXPECT_EQ(read_entries(base_uri()), (Entries{{"b", "1"}}));
}

TEST_F(WriteTest, DeletionAfterTwoVersionsOfATenByteKey) {
    const std::string key = "0123456789";
    // The deletion's one-byte value is the most significant byte of its
    // version: 0x05 here.
    make_lsdb("db/cfg1", kUuid, {},
              {{key, 0x05000001u, false, "x"},
               {key, 0x05000002u, false, "yy"},
               {key, 0x05000003u, true, ""}},
              0x05000003u, 0);
    // The top byte of 0x05000003 is 05, so the deletion's value differs here from the zero byte
    // that version 5 gives in kCfg1View. A writer that stored a fixed zero would pass there and
    // fail here.
    ASSERT_EQ(write(), 0u);
    Entries got = read_entries(view_uri());
    Entries want = sorted({{z("lsdb_curr_token_lsdb"), be32(0x05000003u)},
                           {z("lsdb_last_commit_lsdb"), be32(0)},
                           {view_key(0x05000001u, 0, key), "x"},
                           {view_key(0x05000002u, 0, key), "yy"},
                           {view_key(0x05000003u, 1, key), std::string(1, '\x05')},
                           {z("lsdb_nr_keys_spcl_view_lsdb"), be32(3)}});
    EXPECT_EQ(got, want);
    // A version such as 0x05000001 starts with the byte 05 once stored big-endian, while the
    // special keys start with "l". The test on the first byte therefore picks out just the three
    // version records, each 8 header bytes plus 10 key bytes long.
    for (const auto &[k, v] : got)
        if (k[0] == '\x05') {
            EXPECT_EQ(k.size(), 18u);
        }
}

TEST_F(WriteTest, IntegersAreBigEndian) {
    // 258 is 0x0102, so its byte order is visible: 00 00 01 02 big-endian against 02 01 00 00 the
    // other way round. The version also lies above the current token, 5, and is stored all the
    // same.
    make_lsdb("db/cfg1", kUuid, {}, {{"k", 258, false, "v"}}, 5, 2);
    ASSERT_EQ(write(), 0u);
    Entries got = read_entries(view_uri());
    // Without this flag the loop would pass when no record matched. The keys are built with an
    // explicit length because a plain literal would end at its first zero byte.
    bool found = false;
    for (const auto &[k, v] : got) {
        if (k == std::string("\x00\x00\x01\x02\x00\x00\x00\x00k", 9)) found = true;
        if (k == z("lsdb_curr_token_lsdb")) {
            EXPECT_EQ(v, std::string("\x00\x00\x00\x05", 4));
        }
    }
    EXPECT_TRUE(found) << "no record keyed 00 00 01 02 00 00 00 00 'k'";
}

// ---- Argument checks ----

TEST_F(WriteTest, RefusedArgumentsTouchNoDatabase) {
    // Three existing databases that the writer must turn down by type. The type 0x10004 is 4, the
    // type number the trace test expects for an LSDB, with one higher bit set, so a check of the
    // low bits alone would accept it.
    ASSERT_EQ(pss_sim_create("db/gsdb", PSS2_TYPE_GSDB, 1, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_create("db/glsdb", 0x10004, 1, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_create("db/lpss", PSS2_TYPE_LPSS, 1, nullptr, nullptr), 0u);
    // "volatile:" is 9 characters, so 240 more give 249, one above the longest source the URI
    // check accepts.
    std::string long_src = "volatile:" + std::string(249 - 9, 'a');
    std::string nv = dir.nv();
    // Each row holds the two arguments and the trace line that must come last. The destination
    // rows name a source that was never created, so their text shows that the destination is what
    // is refused.
    struct Case {
        const char *src;
        const char *dst;
        std::string line;
    } cases[] = {
        {nullptr, nv.c_str(), "_sdb_write_snapshot: unexpected uri format. (null)"},
        {long_src.c_str(), nv.c_str(), "_sdb_write_snapshot: unexpected uri format. " + long_src},
        {"VOLATILE:/db/x", nv.c_str(),
         "_sdb_write_snapshot: unexpected uri format. VOLATILE:/db/x"},
        {"nonvolatile:/db/x", nv.c_str(),
         "_sdb_write_snapshot: unexpected uri format. nonvolatile:/db/x"},
        {"volatile:db/x", "volatile:/snap",
         "_sdb_write_snapshot: cannot write gsync pss in volatile/kernel area (volatile:/snap)"},
        {"volatile:db/x", nullptr, "_sdb_write_snapshot: destination uri missing"},
        {"volatile:db/gsdb", nv.c_str(),
         "_sdb_write_snapshot: uri volatile:db/gsdb must be local shared pss"},
        {"volatile:db/glsdb", nv.c_str(),
         "_sdb_write_snapshot: uri volatile:db/glsdb must be local shared pss"},
        {"volatile:db/lpss", nv.c_str(), "_sdb_write_snapshot: LPSS is not supported!"},
    };
    // The log is cleared and a new trace opened for each row, so nothing carries over from the row
    // before. Only the last trace line is compared, because the type lookup may write a line of
    // its own first. That lookup is also the one store call allowed before a refusal.
    for (const Case &c : cases) {
        pss_sim_log_clear();
        SdbTrace trace;
        EXPECT_EQ(_sdb_write_snapshot(c.src, c.dst, kUuid), SDB_ERR_REJECTED) << c.line;
        auto lines = trace.lines();
        ASSERT_FALSE(lines.empty()) << c.line;
        EXPECT_EQ(lines.back(), c.line);
        for (const std::string &name : call_names()) EXPECT_EQ(name, "pss2_get_psstype") << c.line;
    }
}

// The scope of a database comes from its type word. When the type cannot
// be read, a global LSDB would pass as local and come back local: the
// writer fails with the query's status and writes nothing, for a global
// LSDB as for a local one.
TEST_F(WriteTest, ATypeThatCannotBeReadStopsTheWriter) {
    for (const uint32_t raw : {PSS2_TYPE_LSDB | PSS2_TYPE_GLOBAL_FLAG, PSS2_TYPE_LSDB}) {
        SCOPED_TRACE(raw);
        pss_sim_reset();
        dir.remove_files();
        ASSERT_EQ(pss_sim_create("db/cfg1", raw, kUuid, nullptr, nullptr), 0u);
        pss_sim_fail("pss2_get_psstype", 1, PSS2_ERR_IO);
        SdbTrace trace;
        EXPECT_EQ(write(), PSS2_ERR_IO);
        const auto lines = trace.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "_sdb_write_snapshot: the type of volatile:db/cfg1 cannot be read, so "
                            "neither can its scope. err " +
                                std::string(syserr2str(PSS2_ERR_IO))),
                  lines.end())
            << join(lines);
        EXPECT_TRUE(calls_starting("pss2_sdb_open(").empty());
        EXPECT_FALSE(file_exists(dir.file("cfg1")));
        EXPECT_FALSE(file_exists(dir.file("cfg1_LSDB_")));
    }
}

TEST_F(WriteTest, A248CharacterSourcePassesTheUriCheck) {
    // Shown with a flat-file destination, which hands the source on as is.
    std::string src = "volatile:" + std::string(248 - 9, 'a');
    ASSERT_EQ(pss_sim_create(src.c_str() + 9, PSS2_TYPE_LSDB, kUuid, nullptr, nullptr), 0u);
    pss_sim_fail("pss2_sdb_snapshot_to_flatfile", 1, PSS2_ERR_IO);
    EXPECT_EQ(_sdb_write_snapshot(src.c_str(), "flatfile:/nowhere/x", kUuid), PSS2_ERR_IO);
    EXPECT_EQ(calls_starting("pss2_sdb_snapshot_to_flatfile(\"" + src + "\"").size(), 1u);
}

TEST_F(WriteTest, FlatFileDestinationsGoToTheStoreUnchanged) {
    make_cfg1();
    // The destination scheme is matched without regard to case, unlike the source scheme, where
    // "VOLATILE:" is refused. The store still receives the destination as the caller spelled it.
    for (const char *scheme : {"flatfile:", "FLATFILE:"}) {
        std::string dst = scheme + dir.file("x");
        pss_sim_fail("pss2_sdb_snapshot_to_flatfile", 1, PSS2_ERR_NOT_PERMITTED);
        SdbTrace trace;
        // The owner is 9 here, not kUuid, to show that the argument itself is handed on and not a
        // number read from the LSDB, which was created with 7. The store's status comes back
        // unchanged, and this path writes no "done with" line.
        EXPECT_EQ(_sdb_write_snapshot(kSrc.c_str(), dst.c_str(), 9), PSS2_ERR_NOT_PERMITTED);
        auto lines = trace.lines();
        ASSERT_EQ(lines.size(), 1u) << join(lines);  // is_global_pss's own line only
        EXPECT_TRUE(starts_with(lines[0], "is_global_pss: ")) << lines[0];
        auto ff = calls_starting("pss2_sdb_snapshot_to_flatfile(");
        ASSERT_EQ(ff.size(), 1u);
        EXPECT_TRUE(starts_with(
            ff[0], "pss2_sdb_snapshot_to_flatfile(\"volatile:db/cfg1\", \"" + dst + "\", 9)"))
            << ff[0];
        EXPECT_TRUE(calls_starting("pss2_sdb_open(").empty());
        pss_sim_log_clear();
    }
    // And a success is a success.
    std::string dst = "flatfile:" + dir.file("x");
    EXPECT_EQ(_sdb_write_snapshot(kSrc.c_str(), dst.c_str(), kUuid), 0u);
}

TEST_F(WriteTest, FlatFileChecksRunFirst) {
    ASSERT_EQ(pss_sim_create("db/gsdb", PSS2_TYPE_GSDB, 1, nullptr, nullptr), 0u);
    // The source is checked before the destination decides the route. Otherwise a database of the
    // wrong type could reach the store through the flat-file call.
    EXPECT_EQ(_sdb_write_snapshot("volatile:db/gsdb", "flatfile:/x/y", kUuid), SDB_ERR_REJECTED);
    EXPECT_TRUE(calls_starting("pss2_sdb_snapshot_to_flatfile(").empty());
}

TEST_F(WriteTest, A256CharacterFlatFileUriIsNotAFlatFile) {
    make_cfg1();
    // 9 plus 247 characters make 256. At that length the destination is no longer treated as a
    // flat file, and snapshot names built from it would exceed the 253-character limit, so the
    // write ends in a refusal instead of a store call.
    std::string dst = "flatfile:" + std::string(256 - 9, 'x');
    EXPECT_EQ(_sdb_write_snapshot(kSrc.c_str(), dst.c_str(), kUuid), SDB_ERR_REJECTED);
    EXPECT_TRUE(calls_starting("pss2_sdb_snapshot_to_flatfile(").empty());
}

TEST_F(WriteTest, UnrecognisedSchemesTakeTheLsdbPath) {
    make_cfg1();
    // The store refuses a ramfs destination; the writer tried it as a
    // directory of the LSDB path.
    uint32_t st = _sdb_write_snapshot(kSrc.c_str(), "ramfs:/snap", kUuid);
    EXPECT_NE(st, 0u);
    // The name in the call shows how the view snapshot URI is formed: the destination, a slash,
    // and the last part of the source name.
    EXPECT_EQ(calls_starting("pss2_open(\"ramfs:/snap/cfg1\", 18").size(), 1u);
}

// ---- Names ----

TEST_F(WriteTest, NamesThatWouldBeCutAreRefused) {
    // A view snapshot name of 247 characters leaves room for the base
    // snapshot's "_LSDB_"; one more character would make the cut base
    // snapshot name collide with the view snapshot.
    std::string dirpath = dir.path() + "/";
    // Length of the view snapshot name without the subdirectory still to be chosen: scheme,
    // scratch path with its slash, then "/cfg1". Padding with 247 - fixed characters brings the
    // whole name to exactly 247.
    size_t fixed = std::string("nonvolatile:").size() + dirpath.size() + 1 + 4;  // "/cfg1"
    // The subtraction below is unsigned, so a scratch path that is too long would wrap to a huge
    // length. Stopping here keeps the padding at eight characters or more.
    ASSERT_LT(fixed, 240u);
    std::string sub = std::string(247 - fixed, 'd');
    ASSERT_EQ(mkdir((dirpath + sub).c_str(), 0700), 0);
    std::string sub2 = sub + "e";
    // Both directories exist before either write, so the second one cannot fail for want of a
    // directory. The limits work out as 247 + 6 = 253, accepted, and 248 + 6 = 254, refused.
    ASSERT_EQ(mkdir((dirpath + sub2).c_str(), 0700), 0);
    make_cfg1();

    std::string ok_dst = "nonvolatile:" + dirpath + sub;
    ASSERT_EQ(ok_dst.size() + 5, 247u);
    EXPECT_EQ(_sdb_write_snapshot(kSrc.c_str(), ok_dst.c_str(), kUuid), 0u);
    EXPECT_TRUE(file_exists(dirpath + sub + "/cfg1"));
    EXPECT_TRUE(file_exists(dirpath + sub + "/cfg1_LSDB_"));

    pss_sim_log_clear();
    SdbTrace trace;
    std::string bad_dst = "nonvolatile:" + dirpath + sub2;
    EXPECT_EQ(_sdb_write_snapshot(kSrc.c_str(), bad_dst.c_str(), kUuid), SDB_ERR_REJECTED);
    EXPECT_EQ(trace.lines().back(),
              "_sdb_write_snapshot: snapshot names of uri volatile:db/cfg1 in " + bad_dst +
                  " exceed 253 characters");
    // The names are checked before anything is opened, so a refusal leaves no half-written
    // snapshot behind.
    EXPECT_TRUE(calls_starting("pss2_sdb_open(").empty());
    EXPECT_FALSE(file_exists(dirpath + sub2 + "/cfg1"));
}

TEST_F(WriteTest, ASourceWhoseBaseDatabaseNameWouldBeCutIsRefused) {
    // 248 characters pass the URI check, but "<src>_LSDB_" needs 254.
    std::string src = "volatile:" + std::string(248 - 9, 'a');
    ASSERT_EQ(pss_sim_create(src.c_str() + 9, PSS2_TYPE_LSDB, kUuid, nullptr, nullptr), 0u);
    EXPECT_EQ(_sdb_write_snapshot(src.c_str(), dir.nv().c_str(), kUuid), SDB_ERR_REJECTED);
    EXPECT_TRUE(calls_starting("pss2_sdb_open(").empty());
}

// ---- Failure rows ----

const uint32_t kFault = PSS2_ERR_IO;

// One call of the store made to fail; in the texts %E stands for the
// fault's status text, %V for the view snapshot, %B for the base snapshot.
struct FailRow {
    // Rows are aggregates, some written by position and some by field name, and both forms depend
    // on the order of the fields. A new field belongs at the end, with a default, so that existing
    // rows keep their meaning.
    const char *call;
    uint32_t nth;
    const char *line;  // expected trace line before the "done with" line ("" none)
    bool view_exists;  // the view snapshot file was created
    int records;       // records left in it (-1: not checked)
    // Rows with another status show that the writer returns what the store reported and not one
    // fixed error.
    uint32_t status = kFault;
    std::vector<const char *> tail = {};  // the trace lines just before "done with"
    bool no_base = false;                 // no base snapshot file was made
    // Stricter than records, which checks only how many there are. A row that leaves it unset
    // skips the comparison.
    std::optional<Entries> view = {};     // every record left in the view snapshot
    std::vector<std::pair<const char *, size_t>> calls = {};  // calls starting so, how many
};

// GoogleTest finds this function by argument lookup and uses it to name the row in its messages,
// so it has to stay in the same namespace as FailRow. Without it the row would be printed as raw
// bytes.
void PrintTo(const FailRow &row, std::ostream *os) {
    *os << row.call << " call " << row.nth << " failing with " << syserr2str(row.status);
}

class WriteFailTest : public WriteTest, public ::testing::WithParamInterface<FailRow> {
protected:
    // Rows are built before a fixture exists, so they cannot know the scratch directory and carry
    // marks instead. Only the first occurrence of each mark is replaced, so a text may use each
    // mark once. The marks are two characters long, which is the 2 passed to replace.
    std::string expand(std::string text, uint32_t status) const {
        for (auto [mark, with] : {std::pair<const char *, std::string>{"%E", syserr2str(status)},
                                  {"%V", view_uri()},
                                  {"%B", base_uri()}}) {
            size_t at = text.find(mark);
            if (at != std::string::npos) text.replace(at, 2, with);
        }
        return text;
    }
};

TEST_P(WriteFailTest, StopsAtTheFailureAndReturnsItsStatus) {
    const FailRow &row = GetParam();
    make_cfg1();
    // The fault is set after the LSDB is built, so nth refers to the writer's own calls.
    pss_sim_fail(row.call, row.nth, row.status);
    SdbTrace trace;
    EXPECT_EQ(write(), row.status);
    // (Before the read-backs below add calls of their own.)
    for (auto [prefix, n] : row.calls) EXPECT_EQ(calls_starting(prefix).size(), n) << prefix;
    auto lines = trace.lines();
    // At least two lines must exist besides the tail: the type lookup's and the closing "done
    // with". The check also keeps the index arithmetic below from wrapping under zero.
    ASSERT_GE(lines.size(), 2u + row.tail.size());
    EXPECT_EQ(lines.back(), "done with _sdb_write_snapshot of uri volatile:db/cfg1 to " + dir.nv() +
                                ". " + syserr2str(row.status));
    if (row.line[0] != '\0') {
        std::string want = expand(row.line, row.status);
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), want) != lines.end()) << want << "\n"
                                                                                << join(lines);
    }
    // The tail ends just before the last line. With 11 lines and a tail of two, the indexes are 8
    // and 9, and "done with" is at 10.
    for (size_t i = 0; i < row.tail.size(); ++i)
        EXPECT_EQ(lines[lines.size() - 1 - row.tail.size() + i], expand(row.tail[i], row.status));
    // Compared both ways, so a row with false also proves that a failure before the view snapshot
    // is opened leaves no file.
    EXPECT_EQ(file_exists(dir.file("cfg1")), row.view_exists);
    if (row.records >= 0) {
        EXPECT_EQ(read_entries(view_uri()).size(), static_cast<size_t>(row.records));
    }
    if (row.view) {
        EXPECT_EQ(read_entries(view_uri()), sorted(*row.view));
    }
    if (row.no_base) {
        EXPECT_FALSE(file_exists(dir.file("cfg1_LSDB_")));
    }
}

// Record counts follow from the stored order: two tokens, then "k1" at 4 and at 5, "key2", and the
// count. If store 4 fails, three records remain and no count is written. If the second key move
// fails, the tokens, both "k1" versions and the count remain, which is five. So a failed read
// still gets its count record and a failed store does not. For pss2_open, call 1 is the view
// snapshot, 2 the source base database and 3 the base snapshot; the special view is opened by a
// different function.
INSTANTIATE_TEST_SUITE_P(
    Rows, WriteFailTest,
    ::testing::Values(
        FailRow{"pss2_sdb_open", 1,
                "gsync_write_lsdb_view: failed to open volatile:db/cfg1 (err %E)", false, -1},
        FailRow{"pss2_set_view_scope", 1, "gsync_write_lsdb_view: set view scope returned %E",
                false, -1},
        FailRow{"pss2_open", 1, "", false, -1},
        // A token store failure writes both lines and stops before the walk.
        FailRow{.call = "pss2_store",
                .nth = 1,
                .line = "store_curr_token: storing of lsdb_curr_token_lsdb failed. %E",
                .view_exists = true,
                .records = 0,
                .tail = {"store_curr_token: storing of lsdb_curr_token_lsdb failed. %E",
                         "gsync_write_lsdb_view: store curr_token (5) of uri volatile:db/cfg1 "
                         "to %V. err %E"},
                .no_base = true,
                .calls = {{"pss2_store(", 1}, {"pss2_move2location(", 0}}},
        FailRow{"pss2_store", 2, "store_curr_token: storing of lsdb_last_commit_lsdb failed. %E",
                true, 1},
        FailRow{"pss2_store", 4, "lsdb_store_nvpss: pss2_store failed. err %E", true, 3},
        // A failed walk still writes the count of what was stored: the
        // second key cannot be read, the two versions of "k1" are stored
        // and counted, no base snapshot is made.
        FailRow{.call = "pss2_getkey",
                .nth = 2,
                .line = "gsync_write_lsdb_view: pss2_getkey failed. %E",
                .view_exists = true,
                .records = 5,
                .no_base = true,
                .view = Entries{{z("lsdb_curr_token_lsdb"), be32(5)},
                                {z("lsdb_last_commit_lsdb"), be32(3)},
                                {view_key(4, 0, "k1"), "a"},
                                {view_key(5, 0, "k1"), "bb"},
                                {z("lsdb_nr_keys_spcl_view_lsdb"), be32(2)}}},
        FailRow{"pss2_move2location", 2, "", true, 5},
        FailRow{"lsdb_view_ver_move2loc", 2,
                "gsync_write_lsdb_view: lsdb_view_ver_move2loc failed. %E", true, 4},
        // A count store failure writes both lines.
        FailRow{.call = "pss2_store",
                .nth = 6,
                .line = "store_nrkeys_spcl_view: storing of lsdb_nr_keys_spcl_view_lsdb failed. %E",
                .view_exists = true,
                .records = 5,
                .tail = {"gsync_write_lsdb_view: store_max_keys_ver failed. %E"},
                .no_base = true},
        FailRow{"pss2_open", 2,
                "gsync_write_lsdb_basedb: failed to open uri 'volatile:db/cfg1_LSDB_'. err %E",
                true, 6},
        FailRow{"pss2_get_params", 1,
                "gsync_write_lsdb_basedb: failed to get params for volatile:db/cfg1_LSDB_. err %E",
                true, 6},
        FailRow{"pss2_open", 3, "gsync_write_lsdb_basedb: failed to open uri '%B'. err %E", true,
                6},
        FailRow{"pss2_snapshot", 1, "", true, 6},
        // The second version of "k1" cannot be read. Only the end status
        // ends a key's versions, so the walk stops here, counts one record
        // and fails.
        FailRow{.call = "lsdb_view_ver_move2loc",
                .nth = 2,
                .line = "",
                .view_exists = true,
                .records = 4,
                .status = PSS2_ERR_NOMEM,
                .no_base = true,
                .view = Entries{{z("lsdb_curr_token_lsdb"), be32(5)},
                                {z("lsdb_last_commit_lsdb"), be32(3)},
                                {view_key(4, 0, "k1"), "a"},
                                {z("lsdb_nr_keys_spcl_view_lsdb"), be32(1)}},
                .calls = {{"pss2_getkey(", 1}}},
        // A failure at the first version fails the walk too.
        FailRow{.call = "lsdb_view_ver_move2loc",
                .nth = 1,
                .line = "",
                .view_exists = true,
                .records = 3,
                .status = PSS2_ERR_NOMEM,
                .no_base = true},
        // A close persists what the handle wrote; a snapshot file that was
        // not persisted fails the write. Closes: the SDB handle, then the
        // view snapshot, the source base database, the base snapshot.
        FailRow{.call = "pss2_close",
                .nth = 2,
                .line = "gsync_write_lsdb_view: failed to close %V. err %E",
                .view_exists = true,
                .records = -1,
                .calls = {{"pss2_snapshot(", 0}}},
        FailRow{.call = "pss2_close",
                .nth = 4,
                .line = "gsync_write_lsdb_basedb: failed to close %B. err %E",
                .view_exists = true,
                .records = -1}));

TEST_F(WriteTest, ARecordBufferThatCannotBeAllocatedStopsTheWalk) {
    make_cfg1();
    SdbTrace trace;
    // Created after the LSDB and the trace, so the first allocation counted is the writer's buffer
    // for "k1": 2 key bytes plus the 8-byte header. The failure counts as a failed store, which is
    // why no count record follows.
    AllocFaults faults(1);
    EXPECT_EQ(write(), SDB_ERR_NOMEM);
    EXPECT_EQ(faults.sizes().front(), 2u + 8u);
    EXPECT_TRUE(trace.has("lsdb_store_nvpss: failed to alloc mem for 10 bytes"))
        << join(trace.lines());
    EXPECT_EQ(read_entries(view_uri()).size(), 2u);  // tokens, no count record
    EXPECT_FALSE(file_exists(dir.file("cfg1_LSDB_")));
}

TEST_F(WriteTest, EachRecordBufferIsTheKeyLengthPlusTheHeader) {
    make_cfg1();
    AllocFaults faults;
    ASSERT_EQ(write(), 0u);
    // "k1" needs 2 + 8 bytes for each of its two versions and "key2" needs 4 + 8. The exact match
    // also shows that the values take no room in these buffers and that the writer allocates
    // nothing else through this hook.
    EXPECT_EQ(faults.sizes(), (std::vector<size_t>{10, 10, 12}));
}

TEST_F(WriteTest, ClosingWhatWasOnlyReadDoesNotFailTheWrite) {
    make_cfg1();
    // The counterpart of the close rows above: closes 2 and 4 end handles that wrote a file and
    // fail the write, while 1 and 3 end handles that only read. The second fault is counted
    // afresh, so 3 means the third close of the second write.
    pss_sim_fail("pss2_close", 1, PSS2_ERR_IO);  // the SDB handle
    EXPECT_EQ(write(), 0u);
    pss_sim_fail("pss2_close", 3, PSS2_ERR_IO);  // the source base database
    EXPECT_EQ(write(), 0u);
}

}  // namespace
