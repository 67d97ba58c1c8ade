// LSDB snapshot reader: argument checks, flat-file sources, the base step
// and its hand-over to the view replay.
#include <unistd.h>

#include "sdb_test_support.h"

using namespace sdbt;

namespace {

// Runs sdb_read_snapshot against the simulated store and judges it by returned status, trace
// lines, logged store calls and the databases it leaves. A typical test writes a base and a view
// snapshot into a scratch directory, clears the call log so that setup does not count, may arm a
// fault, and then calls read(). Log checks come before read-backs where both are made, since
// reading a database back is itself a use of the store. The refusal tests call the reader directly
// with odd names and check how far it got before giving up.
constexpr uint32_t kUuid = 21;
const std::string kDst = "volatile:db/cfg1";

class ReadTest : public SdbTest {
protected:
    ScratchDir dir;
    // Snapshot files take the last part of the destination name: volatile:db/cfg1 gives cfg1_LSDB_
    // for the base and cfg1 for the view, without the db/ part.
    std::string base_snap() const { return dir.nv("cfg1_LSDB_"); }
    std::string view_snap() const { return dir.nv("cfg1"); }
    // A snapshot as the writer leaves it: base snapshot and view snapshot.
    void make_snapshot() {
        ASSERT_EQ(write_db_file(base_snap(), {{"b1", "one"}, {"b2", "two"}}), 0u);
        // Current token 5, last commit 4, one view record. Its version 5 directly follows the last
        // commit, so the replay needs no extra token step before the batch.
        ASSERT_EQ(write_view_snapshot(view_snap(), 5, 4, 1, {{view_key(5, 0, "k"), "v"}}), 0u);
        pss_sim_log_clear();
    }
    // Passes only the directory; the reader derives both snapshot names from the destination.
    uint32_t read() { return sdb_read_snapshot(kDst.c_str(), dir.nv().c_str(), kUuid); }
};

TEST_F(ReadTest, CopiesTheBaseThenReplaysTheView) {
    make_snapshot();
    ASSERT_EQ(read(), 0u);
    std::string b = "\"" + base_snap() + "\"";
    // The patterns stop where handles or results would vary. The 21 in the second open and in the
    // create is kUuid, handed through unchanged.
    EXPECT_TRUE(calls_in_order({
        "pss2_get_psstype(\"volatile:db/cfg1\", NULL",
        "pss2_open(" + b + ", 1, 0, NULL, NULL, &)",
        "pss2_open(\"volatile:db/cfg1_LSDB_\", 18, 21, NULL, NULL, &)",
        "pss2_snapshot(",
        "pss2_close(",
        "pss2_close(",
        "pss2_sdb_create(\"volatile:db/cfg1\", \"volatile:db/cfg1_LSDB_\", 21, 1, &)",
    }));
    // The restored base database is closed first, then the base snapshot.
    auto log = calls();
    long snap = find_call(log, "pss2_open(" + b);
    long base = find_call(log, "pss2_open(\"volatile:db/cfg1_LSDB_\"");
    // The replay closes handles of its own later, so there may be more than two closes; only the
    // first two belong to the base step.
    auto closes = calls_starting("pss2_close(");
    ASSERT_GE(closes.size(), 2u);
    // Handles differ from run to run, so the expected one is taken from the logged open. A prefix
    // is compared because a log entry goes on with the call's result.
    EXPECT_TRUE(starts_with(closes[0], "pss2_close(" + handle_of(log[base]) + ")")) << closes[0];
    EXPECT_TRUE(starts_with(closes[1], "pss2_close(" + handle_of(log[snap]) + ")")) << closes[1];

    EXPECT_EQ(read_entries("volatile:db/cfg1_LSDB_"), (Entries{{"b1", "one"}, {"b2", "two"}}));
    LsdbState s = read_lsdb(kDst);
    EXPECT_EQ(s.curr, 5u);
    EXPECT_EQ(s.view["k"], (std::vector<Ver>{{5, false, "v"}}));
}

TEST_F(ReadTest, TraceTexts) {
    make_snapshot();
    SdbTrace trace;
    ASSERT_EQ(read(), 0u);
    auto lines = trace.lines();
    std::string ok = syserr2str(0);
    // Four fixed lines from the start and the closing one; what the view replay traces in between
    // is not compared here.
    ASSERT_GE(lines.size(), 5u) << join(lines);
    EXPECT_TRUE(starts_with(lines[0], "is_global_pss: pss volatile:db/cfg1 type ")) << lines[0];
    EXPECT_EQ(lines[1], "sdb_read_snapshot: uri volatile:db/cfg1 is LSDB");
    EXPECT_EQ(lines[2],
              "gsync_read_lsdb_basedb: copy " + base_snap() + " to volatile:db/cfg1_LSDB_");
    EXPECT_EQ(lines[3], "done with gsync_read_lsdb_basedb of uri " + base_snap() +
                            " to volatile:db/cfg1_LSDB_. " + ok);
    EXPECT_EQ(lines.back(),
              "done with sdb_read_snapshot of uri volatile:db/cfg1 to " + dir.nv() + ". " + ok);
}

TEST_F(ReadTest, RefusedDestinationsAreRefusedFirst) {
    // The scheme takes 9 characters, so 240 letters make a name of 249, one more than the 248 that
    // still passes this check in NamesThatWouldBeCutAreRefused.
    std::string long_dst = "volatile:" + std::string(249 - 9, 'a');
    struct Case {
        const char *dst;
        std::string shown;
    } cases[] = {
        {nullptr, "(null)"}, {long_dst.c_str(), long_dst}, {"VOLATILE:/db/x", "VOLATILE:/db/x"}};
    for (const Case &c : cases) {
        // The flat-file source shows that the destination is checked before the flat-file shortcut
        // is taken.
        for (const char *src : {"nonvolatile:/snap", "flatfile:/snap/x"}) {
            pss_sim_log_clear();
            SdbTrace trace;
            EXPECT_EQ(sdb_read_snapshot(c.dst, src, kUuid), SDB_ERR_REJECTED);
            EXPECT_EQ(trace.lines(),
                      std::vector<std::string>{
                          "sdb_read_snapshot: destination pss must start with volatile scheme. " +
                          c.shown});
            EXPECT_EQ(pss_sim_log_count(), 0u);
        }
    }
}

// Unlike the destination and nonvolatile schemes, the flatfile scheme matches in any letter case,
// and the source reaches the store in its original spelling.
TEST_F(ReadTest, FlatFileSourcesGoToTheStoreUnchanged) {
    for (const char *src : {"flatfile:/snap/x", "FlatFile:/snap/x"}) {
        pss_sim_log_clear();
        // The forced error gives the store call a recognisable status, which must come back as the
        // reader's own result.
        pss_sim_fail("pss2_sdb_flatfile_to_pss2", 1, PSS2_ERR_DAMAGED);
        SdbTrace trace;
        EXPECT_EQ(sdb_read_snapshot(kDst.c_str(), src, kUuid), PSS2_ERR_DAMAGED);
        EXPECT_TRUE(trace.lines().empty()) << join(trace.lines());
        EXPECT_EQ(calls(),
                  std::vector<std::string>{"pss2_sdb_flatfile_to_pss2(\"volatile:db/cfg1\", \"" +
                                           std::string(src) + "\", 21) -> 0x80480007 [fault]"});
    }
}

TEST_F(ReadTest, OnlyNonvolatileSourcesAreRead) {
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // compile.
    for (const char *src :
         {"ramfs:/snap", "NONVOLATILE:/snap", "/snap", static_cast<const char *>(nullptr)}) {
        pss_sim_log_clear();
        SdbTrace trace;
        EXPECT_EQ(sdb_read_snapshot(kDst.c_str(), src, kUuid), SDB_ERR_REJECTED);
        EXPECT_EQ(trace.lines(), std::vector<std::string>{"sdb_read_snapshot: source pss (" +
                                                          std::string(rerido::sdb::or_null(src)) +
                                                          ") must be in nonvolatile area."});
        EXPECT_EQ(pss_sim_log_count(), 0u);
    }
}

TEST_F(ReadTest, AGlobalDestinationIsRefused) {
    ASSERT_EQ(pss_sim_create("db/cfg1", PSS2_TYPE_GSDB, 1, nullptr, nullptr), 0u);
    SdbTrace trace;
    EXPECT_EQ(read(), SDB_ERR_REJECTED);
    EXPECT_EQ(trace.lines().back(),
              "sdb_read_snapshot: uri volatile:db/cfg1 must be local shared pss");
    // The type query is the only store call, so the refusal comes before anything is opened or
    // created.
    EXPECT_EQ(call_names(), std::vector<std::string>{"pss2_get_psstype"});
}

TEST_F(ReadTest, NoBaseSnapshot) {
    SdbTrace trace;
    EXPECT_EQ(read(), PSS2_ERR_NOT_FOUND);
    // The snapshot is opened before the destination, so a missing source leaves no empty base
    // database behind.
    EXPECT_FALSE(pss_sim_exists("db/cfg1_LSDB_"));
    EXPECT_TRUE(calls_starting("pss2_sdb_create(").empty());
    auto lines = trace.lines();
    std::string e = syserr2str(PSS2_ERR_NOT_FOUND);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "gsync_read_lsdb_basedb: failed to open " + base_snap() + " for read. err " + e);
    EXPECT_EQ(lines.back(),
              "done with sdb_read_snapshot of uri volatile:db/cfg1 to " + dir.nv() + ". " + e);
}

// The writer always writes both files, so a base snapshot without its view
// snapshot is a damaged directory: the reader fails where the view replay
// called alone finds nothing to replay.
TEST_F(ReadTest, ABaseSnapshotWithoutItsViewSnapshotFails) {
    make_snapshot();
    ASSERT_EQ(unlink(dir.file("cfg1").c_str()), 0);
    SdbTrace trace;
    EXPECT_EQ(read(), PSS2_ERR_NOT_FOUND);
    EXPECT_TRUE(trace.has("gsync_read_lsdb_view: view snapshot " + view_snap() +
                          " is missing beside its base snapshot"))
        << join(trace.lines());
    EXPECT_TRUE(trace.has("done with sdb_read_snapshot of uri volatile:db/cfg1 to " + dir.nv() +
                          ". " + syserr2str(PSS2_ERR_NOT_FOUND)));
    // The tokens were never set: nothing passes for a rebuilt LSDB.
    EXPECT_TRUE(calls_starting("lsdb_set_curr_token(").empty());

    // Resetting the store leaves the scratch files alone, so the view snapshot is still missing.
    // The base database is created by hand because the base step does not run when the replay is
    // called directly.
    pss_sim_reset();
    ASSERT_EQ(pss_sim_create("db/cfg1_LSDB_", PSS2_TYPE_EXCL, kUuid, nullptr, nullptr), 0u);
    EXPECT_EQ(gsync_read_lsdb_view(kDst.c_str(), dir.nv().c_str(), kUuid), 0u);
}

TEST_F(ReadTest, TheRestoredBaseCannotBeCreated) {
    make_snapshot();
    // Occupies the name the base step wants to create, so its second open fails after the snapshot
    // is already open.
    ASSERT_EQ(pss_sim_create("db/cfg1_LSDB_", PSS2_TYPE_EXCL, 1, nullptr, nullptr), 0u);
    pss_sim_log_clear();
    SdbTrace trace;
    EXPECT_EQ(read(), PSS2_ERR_EXISTS);
    std::string e = syserr2str(PSS2_ERR_EXISTS);
    auto lines = trace.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3],
              "gsync_read_lsdb_basedb: failed to open volatile:db/cfg1_LSDB_ for write. err " + e);
    EXPECT_EQ(lines[lines.size() - 2], "done with gsync_read_lsdb_basedb of uri " + base_snap() +
                                           " to volatile:db/cfg1_LSDB_. " + e);
    EXPECT_TRUE(calls_starting("pss2_snapshot(").empty());
    EXPECT_TRUE(calls_starting("pss2_sdb_create(").empty());
    // Only the snapshot handle was obtained, so there is exactly one close.
    EXPECT_EQ(calls_starting("pss2_close(").size(), 1u);
}

TEST_F(ReadTest, TheCopyFails) {
    make_snapshot();
    pss_sim_fail("pss2_snapshot", 1, PSS2_ERR_NOMEM);
    EXPECT_EQ(read(), PSS2_ERR_NOMEM);
    // Both handles are closed even though the copy between them failed.
    EXPECT_EQ(calls_starting("pss2_close(").size(), 2u);
    EXPECT_TRUE(calls_starting("pss2_sdb_create(").empty());
}

TEST_F(ReadTest, AFailedReplayIsTheResult) {
    make_snapshot();
    // The replay fetches its special records one by one; failing the second stops it after the
    // base copy is complete.
    pss_sim_fail("pss2_fetch", 2, PSS2_ERR_IO);
    EXPECT_EQ(read(), PSS2_ERR_IO);
    // The restored base database stays.
    EXPECT_EQ(read_entries("volatile:db/cfg1_LSDB_").size(), 2u);
}

TEST_F(ReadTest, TracingDoesNotChangeTheOutcome) {
    make_snapshot();
    ASSERT_EQ(read(), 0u);
    Entries quiet = read_entries("volatile:db/cfg1_LSDB_");
    LsdbState q = read_lsdb(kDst);
    // Without the reset the second restore would meet the existing base database and end with
    // PSS2_ERR_EXISTS. The snapshot files stay for it to read.
    pss_sim_reset();
    {
        SdbTrace trace;
        ASSERT_EQ(read(), 0u);
    }
    EXPECT_EQ(read_entries("volatile:db/cfg1_LSDB_"), quiet);
    EXPECT_EQ(read_lsdb(kDst).view, q.view);
}

TEST_F(ReadTest, NamesThatWouldBeCutAreRefused) {
    // "<dst>_LSDB_" needs 254 characters for a destination of 248.
    std::string dst = "volatile:" + std::string(248 - 9, 'a');
    SdbTrace trace;
    // 248 characters pass the destination check, so the refusal comes from the base step, as the
    // trace line below confirms.
    EXPECT_EQ(sdb_read_snapshot(dst.c_str(), dir.nv().c_str(), kUuid), SDB_ERR_REJECTED);
    EXPECT_TRUE(calls_starting("pss2_open(").empty());
    EXPECT_EQ(trace.count_starting("gsync_read_lsdb_basedb: snapshot names of uri "), 1u);
}

}  // namespace
