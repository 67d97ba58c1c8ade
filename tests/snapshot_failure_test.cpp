// A snapshot that answers non-zero leaves the failure mark in its metatable,
// on every failure path, and the restore of what it left, into a fresh
// store, refuses the directory by name: nothing rebuilt, no flat file
// converted. Also the refusal by name of databases whose last path
// component cannot name a file.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "failure_mark.h"
#include "sim_fixture.h"
#include "snapshot_support.h"
#include "test_support.h"

namespace {

constexpr char kFastLpss[] = "/dev/shm/ipfib_vobj_vdc_1_lpss";

struct Fault {
    const char *call;
    uint32_t nth;
    uint32_t status;
};

class SnapshotFailure : public SnapshotFixture {
protected:
    void db(const std::string &uri, uint32_t raw_type) {
        ASSERT_EQ(pss_sim_create(uri.c_str(), raw_type, 1, nullptr, nullptr), 0u) << uri;
        snaptest::put(uri, "k", "v");
    }
    // An LPSS database of the fast list (written as a flat file first), then
    // two exclusive databases.
    void populate() {
        ASSERT_EQ(pss_sim_create(kFastLpss, 9, 378, nullptr, nullptr), 0u);
        db("a/x", PSS2_TYPE_EXCL);
        db("b/y", PSS2_TYPE_EXCL);
    }
    uint32_t snapshot() {
        const uint32_t verinfo[1] = {0};
        uint32_t n = 0;
        pss_sim_log_clear();
        const uint32_t st = pss2_snapshot_all_kernel2file(dir().c_str(), &n, nullptr, 0, verinfo);
        snap_calls = simtest::call_log();
        open_log();
        return st;
    }
    // The metatable's entries; the mark, when present, decoded into *mark.
    std::map<std::string, std::string> metatable(std::optional<rerido::FailureMark> *mark) {
        uint32_t st = 0;
        auto entries = snaptest::read_db(snaptest::metatable_uri(dir()), &st);
        EXPECT_EQ(st, 0u) << "metatable unreadable";
        mark->reset();
        for (auto it = entries.begin(); it != entries.end();) {
            if (rerido::is_failure_mark_key(it->first.data(),
                                            static_cast<uint32_t>(it->first.size()))) {
                rerido::FailureMark m;
                EXPECT_TRUE(rerido::decode_failure_mark(
                    it->second.data(), static_cast<uint32_t>(it->second.size()), &m));
                *mark = m;
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        return entries;
    }
    // A restore of the directory into a fresh store; count and module log
    // lines in the members.
    uint32_t restore() {
        pss_sim_reset();
        clear_log();
        restored = -1;
        const uint32_t st = pss2_snapshot_all_file2kernel(dir().c_str(), &restored);
        restore_lines = log_texts();
        restore_calls = simtest::call_log();
        open_log();
        return st;
    }
    // Checks the restore of a marked directory: refused by name, with one
    // line giving the mark's status and database, and nothing rebuilt.
    void expect_refused(uint32_t status, const std::string &uri, uint32_t raw_type) {
        EXPECT_EQ(restore(), SDB_ERR_SNAPSHOT_FAILED);
        char line[512];
        if (uri.empty())
            snprintf(line, sizeof line,
                     "read_pss_file2kernel: the snapshot into %s failed with ec 0x%x; nothing is "
                     "restored. ec 0x811a0020",
                     dir().c_str(), status);
        else
            snprintf(line, sizeof line,
                     "read_pss_file2kernel: the snapshot into %s failed with ec 0x%x at %s type "
                     "0x%x; nothing is restored. ec 0x811a0020",
                     dir().c_str(), status, uri.c_str(), raw_type);
        size_t seen = 0;
        for (const std::string &l : restore_lines) seen += (l == line);
        EXPECT_EQ(seen, 1u) << line << "\n" << test_support::join(restore_lines);
        EXPECT_EQ(restored, 0);
        EXPECT_EQ(test_support::find_call(restore_calls, "pss2_all_ff2volatile("), -1);
        for (const char *u : {kFastLpss, "a/x", "b/y"}) EXPECT_FALSE(pss_sim_exists(u)) << u;
        EXPECT_EQ(pss_sim_open_handles(), 0);
    }
    // The position of the metatable's close among the pss2_close calls of
    // the last snapshot (1 = first).
    uint32_t metatable_close_nth() const {
        const std::string open = "pss2_open(\"" + snaptest::metatable_uri(dir()) + "\", 18";
        const long at = test_support::find_call(snap_calls, open);
        EXPECT_GE(at, 0);
        const std::string close = "pss2_close(" + test_support::handle_of(snap_calls[at]) + ")";
        uint32_t nth = 0;
        for (const std::string &c : snap_calls) {
            if (test_support::starts_with(c, "pss2_close(")) ++nth;
            if (test_support::starts_with(c, close)) return nth;
        }
        ADD_FAILURE() << "no close of the metatable";
        return 0;
    }

    std::vector<std::string> snap_calls;
    std::vector<std::string> restore_calls;
    std::vector<std::string> restore_lines;
    int32_t restored = -1;
};

TEST_F(SnapshotFailure, SuccessfulSnapshotHasNoMarkAndRestores) {
    populate();
    ASSERT_EQ(snapshot(), 0u);
    std::optional<rerido::FailureMark> mark;
    EXPECT_EQ(metatable(&mark).size(), 3u);
    EXPECT_FALSE(mark.has_value());
    EXPECT_EQ(restore(), 0u);
    EXPECT_EQ(restored, 3);
    for (const char *u : {kFastLpss, "a/x", "b/y"}) EXPECT_TRUE(pss_sim_exists(u)) << u;
}

struct FailureRow {
    const char *name;
    std::vector<Fault> faults;
    uint32_t status;
    // What the mark names: the database in progress (empty: none known).
    std::string uri;
    uint32_t raw_type;
    // The databases whose entries the metatable still holds beside the mark.
    size_t recorded;
};

void PrintTo(const FailureRow &row, std::ostream *os) {
    *os << row.name;
}

class SnapshotFailureRow : public SnapshotFailure,
                           public ::testing::WithParamInterface<FailureRow> {};

TEST_P(SnapshotFailureRow, LeavesTheMarkAndTheRestoreRefusesTheDirectory) {
    const FailureRow &row = GetParam();
    populate();
    for (const Fault &f : row.faults) pss_sim_fail(f.call, f.nth, f.status);
    ASSERT_EQ(snapshot(), row.status);

    std::optional<rerido::FailureMark> mark;
    EXPECT_EQ(metatable(&mark).size(), row.recorded);
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->status, row.status);
    EXPECT_EQ(std::string(mark->uri), row.uri);
    EXPECT_EQ(mark->raw_type, row.raw_type);
    expect_refused(row.status, row.uri, row.raw_type);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, SnapshotFailureRow,
    ::testing::Values(
        FailureRow{"LpssStep", {{"zor_db_snapshot", 1, PSS2_ERR_IO}}, PSS2_ERR_IO, "", 0, 0},
        FailureRow{
            "IteratorInit", {{"pss2_iterator_init", 1, PSS2_ERR_NOMEM}}, PSS2_ERR_NOMEM, "", 0, 1},
        FailureRow{
            "IteratorMidWalk", {{"pss2_iterator_get_next", 1, PSS2_ERR_IO}}, PSS2_ERR_IO, "", 0, 2},
        FailureRow{
            "Writer", {{"pss2_snapshot", 2, PSS2_ERR_NO_SPACE}}, PSS2_ERR_NO_SPACE, "b/y", 3, 2},
        FailureRow{"Recording", {{"pss2_store", 3, PSS2_ERR_NOMEM}}, PSS2_ERR_NOMEM, "b/y", 3, 2},
        // Leaving bulk mode fails once the metatable is closed: reopened, it
        // keeps its entries beside the mark.
        FailureRow{"LeavingBulkMode",
                   {{"pss_disable_pss1optimizations", 1, PSS2_ERR_IO}},
                   PSS2_ERR_IO,
                   "",
                   0,
                   3}),
    [](const ::testing::TestParamInfo<FailureRow> &info) { return info.param.name; });

TEST_F(SnapshotFailure, TypeWithoutWriterIsNamedInTheMark) {
    populate();
    db("c/odd", 8);
    ASSERT_EQ(snapshot(), SDB_ERR_NO_WRITER);
    std::optional<rerido::FailureMark> mark;
    metatable(&mark);
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(std::string(mark->uri), "c/odd");
    EXPECT_EQ(mark->raw_type, 8u);
    expect_refused(SDB_ERR_NO_WRITER, "c/odd", 8);
}

// The restore creates an LSDB with pss2_sdb_create, which takes no type
// word, so an LSDB whose type word has flags (other than the global one,
// which the engine refuses) would come back without them: the snapshot
// refuses it by name, and its directory never restores as success.
TEST_F(SnapshotFailure, LsdbWhoseTypeWordHasFlagsIsRefusedByName) {
    for (const uint32_t raw : {0x20004u, 0x80000004u}) {
        SCOPED_TRACE(raw);
        pss_sim_reset();
        populate();
        ASSERT_EQ(pss_sim_create("c/lsdb", raw, 1, nullptr, nullptr), 0u);
        clear_log();
        ASSERT_EQ(snapshot(), SDB_ERR_REJECTED);
        char line[200];
        snprintf(line, sizeof line,
                 "write_lsdb_snapshot: LSDB c/lsdb has type word 0x%x; its flags cannot be "
                 "restored. ec 0x411a0011",
                 raw);
        const std::vector<std::string> lines = log_texts();
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
            << test_support::join(lines);
        std::optional<rerido::FailureMark> mark;
        metatable(&mark);
        ASSERT_TRUE(mark.has_value());
        EXPECT_EQ(std::string(mark->uri), "c/lsdb");
        expect_refused(SDB_ERR_REJECTED, "c/lsdb", raw);
    }
}

// A later snapshot into the directory removes only what the earlier
// metatable names (and the database its mark names), and the restore's
// flat-file conversion rebuilds any flat file left there; so a failed run
// leaves no file that its metatable does not name, and a retry of a store
// that no longer holds those databases restores without them.
TEST_F(SnapshotFailure, ARetryLeavesNothingOfTheFailedRunBehind) {
    populate();
    ASSERT_EQ(snapshot(), 0u);
    const uint32_t close_nth = metatable_close_nth();
    const struct {
        const char *name;
        Fault fault;
    } rows[] = {
        {"recording the fast-list database after its flat file", {"pss2_store", 1, PSS2_ERR_IO}},
        {"closing the metatable", {"pss2_close", close_nth, PSS2_ERR_IO}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        pss_sim_reset();
        dir_.remove_files();
        populate();
        pss_sim_fail(row.fault.call, row.fault.nth, row.fault.status);
        ASSERT_EQ(snapshot(), row.fault.status);
        pss_sim_fail_clear();
        EXPECT_EQ(restore(), SDB_ERR_SNAPSHOT_FAILED);

        pss_sim_reset();
        db("a/x", PSS2_TYPE_EXCL);
        ASSERT_EQ(snapshot(), 0u);
        EXPECT_EQ(dir_.files(), (std::set<std::string>{"x", "pss2_metatable"}));
        EXPECT_EQ(restore(), 0u);
        EXPECT_TRUE(pss_sim_exists("a/x"));
        EXPECT_FALSE(pss_sim_exists(kFastLpss));
        EXPECT_FALSE(pss_sim_exists("b/y"));
    }
}

// A close that fails persists nothing, so the metatable is written again
// holding the mark alone: with the close's status when the snapshot had
// gone well, with the first failure's status and database otherwise.
TEST_F(SnapshotFailure, FailedCloseOfTheMetatableLeavesAMetatableWithTheMark) {
    populate();
    ASSERT_EQ(snapshot(), 0u);
    const uint32_t nth = metatable_close_nth();
    struct Case {
        const char *name;
        bool writer_fails;
        uint32_t status;
        std::string uri;
        uint32_t raw_type;
    };
    const Case cases[] = {{"only the close fails", false, PSS2_ERR_IO, "", 0},
                          {"a writer failed before", true, PSS2_ERR_DAMAGED, "b/y", 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pss_sim_reset();
        dir_.remove_files();
        populate();
        // A failing writer still closes both its handles before the
        // metatable is closed.
        if (c.writer_fails) pss_sim_fail("pss2_snapshot", 2, PSS2_ERR_DAMAGED);
        pss_sim_fail("pss2_close", nth, PSS2_ERR_IO);
        ASSERT_EQ(snapshot(), c.status);
        std::optional<rerido::FailureMark> mark;
        EXPECT_TRUE(metatable(&mark).empty());
        ASSERT_TRUE(mark.has_value());
        EXPECT_EQ(mark->status, c.status);
        EXPECT_EQ(std::string(mark->uri), c.uri);
        expect_refused(c.status, c.uri, c.raw_type);
    }
}

// A real write failure: the file-size limit stops the writer of the large
// database part way (SIGXFSZ ignored, so the write fails with EFBIG).
TEST_F(SnapshotFailure, FileSizeLimitMidWalkLeavesAMarkedDirectory) {
    populate();
    db("c/big", PSS2_TYPE_EXCL);
    for (int i = 0; i < 64; ++i)
        snaptest::put("c/big", "key" + std::to_string(i), std::string(4096, 'b'));
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 64 * 1024;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const uint32_t st = snapshot();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);

    ASSERT_NE(st, 0u);
    std::optional<rerido::FailureMark> mark;
    EXPECT_EQ(metatable(&mark).size(), 3u);
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->status, st);
    EXPECT_EQ(std::string(mark->uri), "c/big");
    expect_refused(st, "c/big", PSS2_TYPE_EXCL);
}

// ---- Names that cannot name a file ----

TEST_F(SnapshotFailure, LastComponentThatCannotNameAFileIsRefusedByName) {
    struct Case {
        const char *uri;
        uint32_t raw_type;
        const char *component;
    };
    const Case cases[] = {
        {"db/", PSS2_TYPE_EXCL, ""},    {"a/.", PSS2_TYPE_EXCL, "."}, {"..", PSS2_TYPE_EXCL, ".."},
        {"a/..", PSS2_TYPE_LSDB, ".."}, {"l/", PSS2_TYPE_LSDB, ""},   {"v/.", PSS2_TYPE_VIEW, "."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        pss_sim_reset();
        dir_.remove_files();
        clear_log();
        db("!/first", PSS2_TYPE_EXCL);  // sorts before every case
        if (c.raw_type == PSS2_TYPE_VIEW)
            ASSERT_EQ(pss_sim_create(c.uri, c.raw_type, 1, "!/first", nullptr), 0u);
        else
            ASSERT_EQ(pss_sim_create(c.uri, c.raw_type, 1, nullptr, nullptr), 0u);
        ASSERT_EQ(snapshot(), SDB_ERR_REJECTED);

        const std::string line = std::string("pss2_snapshot_all_kernel2file: ") + c.uri +
                                 " refused: its last path component \"" + c.component +
                                 "\" cannot name a file. ec 0x411a0011";
        const auto lines = log_texts();
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
            << test_support::join(lines);
        // Nothing of it was written: its writer never ran.
        for (const std::string &l : lines)
            EXPECT_EQ(l.find(std::string("uri [volatile:") + c.uri + "]"), std::string::npos) << l;
        EXPECT_EQ(test_support::find_call(snap_calls,
                                          std::string("pss2_open(\"volatile:") + c.uri + "\""),
                  -1);
        EXPECT_EQ(test_support::find_call(snap_calls,
                                          std::string("pss2_sdb_open(\"volatile:") + c.uri + "\""),
                  -1);
        EXPECT_EQ(dir_.files(), (std::set<std::string>{"pss2_metatable", "first"}));

        std::optional<rerido::FailureMark> mark;
        EXPECT_EQ(metatable(&mark).size(), 1u);
        ASSERT_TRUE(mark.has_value());
        EXPECT_EQ(std::string(mark->uri), c.uri);
        expect_refused(SDB_ERR_REJECTED, c.uri, c.raw_type);
    }
}

// Components that merely contain dots, and kinds that write no file named
// after the component, are carried as before.
TEST_F(SnapshotFailure, DottedNamesAndKindsWithoutSuchFilesAreCarried) {
    db("a/.x", PSS2_TYPE_EXCL);
    db("b/...", PSS2_TYPE_EXCL);
    db("c/..", PSS2_TYPE_OPAQUE6);
    db("d/.", PSS2_TYPE_GSDB);
    ASSERT_EQ(pss_sim_create("e/._SKEYVIEW_/..", PSS2_TYPE_LSDB, 1, nullptr, nullptr), 0u);
    ASSERT_EQ(snapshot(), 0u);
    std::optional<rerido::FailureMark> mark;
    EXPECT_EQ(metatable(&mark).size(), 4u);
    EXPECT_FALSE(mark.has_value());
    EXPECT_EQ(restore(), 0u);
    EXPECT_TRUE(pss_sim_exists("a/.x"));
    EXPECT_TRUE(pss_sim_exists("b/..."));
}

}  // namespace
