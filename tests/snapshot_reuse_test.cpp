// A snapshot into a directory that holds an earlier snapshot: the earlier
// snapshot's files go first, so a restore rebuilds only what the new one
// carries; a directory whose earlier metatable cannot be read is refused
// untouched.
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "restore_support.h"
#include "sim_fixture.h"
#include "snapshot_file_names.h"
#include "snapshot_support.h"

namespace {

using test_support::read_file;

class SnapshotReuseTest : public SnapshotFixture {
protected:
    void SetUp() override {
        SnapshotFixture::SetUp();
        std::memcpy(saved_, fast_snapshot_for_lpss_uri_table, sizeof saved_);
    }
    void TearDown() override {
        std::memcpy(fast_snapshot_for_lpss_uri_table, saved_, sizeof saved_);
        SnapshotFixture::TearDown();
    }
    uint32_t snapshot() {
        open_log();
        const uint32_t verinfo[2] = {0, 0};
        return pss2_snapshot_all_kernel2file(dir().c_str(), nullptr, nullptr, 0, verinfo);
    }
    uint32_t restore_fresh() {
        pss_sim_reset();
        open_log();
        int32_t n = 0;
        return pss2_snapshot_all_file2kernel(dir().c_str(), &n);
    }
    void db(const std::string &uri, uint32_t type) {
        ASSERT_EQ(pss_sim_create(uri.c_str(), type, 1, nullptr, nullptr), 0u) << uri;
        // An LSDB's entries live in its base database.
        snaptest::put(type == PSS2_TYPE_LSDB ? uri + "_LSDB_" : uri, "k", "v-" + uri);
    }
    // Every database kind that leaves a file, the fast list's flat file
    // (which the flat-file conversion would rebuild if left) among them.
    void populate_all_kinds() {
        db("a/keep", PSS2_TYPE_EXCL);
        db("a/gone", PSS2_TYPE_EXCL);
        db("l/sdb", PSS2_TYPE_LSDB);
        db("m/seven", PSS2_TYPE_MKSDB);
        const char *fast = fast_snapshot_for_lpss_uri_table[0].uris[0];
        ASSERT_EQ(pss_sim_create(fast, PSS2_TYPE_LPSS, fast_snapshot_for_lpss_uri_table[0].owner,
                                 nullptr, nullptr),
                  0u);
        snaptest::put(fast, "k", "v");
    }
    bool has_line(const std::string &text) const {
        for (const std::string &l : log_texts())
            if (l == text) return true;
        return false;
    }
    lpss_fast_snapshot_entry saved_[LPSS_FAST_TABLE_ENTRIES];
};

TEST_F(SnapshotReuseTest, DeletedDatabasesStayDeletedAndForeignFilesStay) {
    populate_all_kinds();
    ASSERT_EQ(snapshot(), 0u);
    ASSERT_GT(dir_.files().size(), 5u);
    std::ofstream(dir_.file("notes.txt")) << "not the store's";

    pss_sim_reset();
    db("a/keep", PSS2_TYPE_EXCL);
    ASSERT_EQ(snapshot(), 0u);
    EXPECT_EQ(dir_.files(), (std::set<std::string>{"keep", "pss2_metatable", "notes.txt"}));

    ASSERT_EQ(restore_fresh(), 0u);
    EXPECT_TRUE(pss_sim_exists("a/keep"));
    EXPECT_FALSE(pss_sim_exists(fast_snapshot_for_lpss_uri_table[0].uris[0]));
    EXPECT_FALSE(pss_sim_exists("a/gone"));
    EXPECT_FALSE(pss_sim_exists("l/sdb"));
    EXPECT_FALSE(pss_sim_exists("m/seven"));
}

TEST_F(SnapshotReuseTest, EmptyDirectoryAsksTheStoreNothingMore) {
    db("a/keep", PSS2_TYPE_EXCL);
    pss_sim_log_clear();
    ASSERT_EQ(snapshot(), 0u);
    // The first open is the metatable's creation: no earlier one is read.
    const auto opens = test_support::calls_starting("pss2_open(");
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens[0].rfind("pss2_open(\"" + snaptest::metatable_uri(dir()) + "\", 18,", 0), 0u)
        << opens[0];
    for (const std::string &l : log_texts())
        EXPECT_EQ(l.find("clear_earlier_snapshot"), std::string::npos) << l;
}

// A metatable that cannot be read names nothing for sure: the directory is
// refused and left exactly as it was.
TEST_F(SnapshotReuseTest, UnreadableEarlierMetatableRefusesTheDirectoryUntouched) {
    const struct {
        const char *name;
        bool garbage;  // else a well-formed file with a malformed entry
    } rows[] = {{"damaged file", true}, {"malformed entry", false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        pss_sim_reset();
        dir_.remove_files();
        if (row.garbage) {
            std::ofstream(dir_.file("pss2_metatable")) << "no store file";
        } else {
            ASSERT_EQ(restore_test::write_metatable(
                          dir(), {{"no-nul", test_support::make_record(3, 1, "", 2)}}),
                      0u);
        }
        std::ofstream(dir_.file("x")) << "earlier";
        const std::string before = read_file(dir_.file("pss2_metatable"));
        db("a/x", PSS2_TYPE_EXCL);
        pss_sim_log_clear();
        EXPECT_EQ(snapshot(), SDB_ERR_DIR_DAMAGED);
        EXPECT_EQ(dir_.files(), (std::set<std::string>{"pss2_metatable", "x"}));
        EXPECT_EQ(read_file(dir_.file("pss2_metatable")), before);
        EXPECT_EQ(read_file(dir_.file("x")), "earlier");
        for (const std::string &c : test_support::calls_starting("pss2_open("))
            EXPECT_EQ(c.find(", 18,"), std::string::npos) << c;
        bool refused = false;
        for (const std::string &l : log_texts())
            refused =
                refused || (l.rfind("clear_earlier_snapshot: " + snaptest::metatable_uri(dir()) +
                                        " of an earlier snapshot cannot be read",
                                    0) == 0 &&
                            l.find("directory refused. ec 0x811a0022") != std::string::npos);
        EXPECT_TRUE(refused);
    }
}

// Which file is an LPSS database's is the store's to say: when it cannot
// say, the earlier snapshot is kept whole and the directory refused, rather
// than that file passed over and left for the restore to rebuild.
TEST_F(SnapshotReuseTest, EarlierLpssFileTheStoreCannotNameRefusesTheDirectoryUntouched) {
    populate_all_kinds();
    ASSERT_EQ(snapshot(), 0u);
    const std::set<std::string> before = dir_.files();
    const char *fast = fast_snapshot_for_lpss_uri_table[0].uris[0];

    pss_sim_reset();
    db("a/keep", PSS2_TYPE_EXCL);
    pss_sim_fail("lpss_uri2dbname", 1, PSS2_ERR_IO);
    EXPECT_EQ(snapshot(), SDB_ERR_DIR_DAMAGED);
    pss_sim_fail_clear();
    EXPECT_EQ(dir_.files(), before);
    EXPECT_TRUE(has_line(std::string("list_metatable_files: no file name for ") + fast +
                         ". ec 0x80480006"));

    // Once the store names it again, the retry removes it.
    ASSERT_EQ(snapshot(), 0u);
    EXPECT_EQ(dir_.files(), (std::set<std::string>{"keep", "pss2_metatable"}));
    ASSERT_EQ(restore_fresh(), 0u);
    EXPECT_FALSE(pss_sim_exists(fast));
}

// A failed snapshot names what it wrote, and its failure mark the database
// in progress: a retry removes both and restores exactly.
TEST_F(SnapshotReuseTest, RetryAfterAFailedSnapshotRemovesWhatItLeft) {
    db("a/first", PSS2_TYPE_EXCL);
    db("b/second", PSS2_TYPE_EXCL);
    pss_sim_fail("pss2_snapshot", 2, PSS2_ERR_IO);
    ASSERT_NE(snapshot(), 0u);
    // Its failure mark names b/second in progress; say its file was left
    // half written.
    std::ofstream(dir_.file("second")) << "half written";
    ASSERT_EQ(restore_fresh(), SDB_ERR_SNAPSHOT_FAILED);

    pss_sim_reset();
    db("c/third", PSS2_TYPE_EXCL);
    ASSERT_EQ(snapshot(), 0u);
    EXPECT_EQ(dir_.files(), (std::set<std::string>{"third", "pss2_metatable"}));
    ASSERT_EQ(restore_fresh(), 0u);
    EXPECT_TRUE(pss_sim_exists("c/third"));
    EXPECT_FALSE(pss_sim_exists("a/first"));
}

// A named file that cannot be removed fails the snapshot, and the earlier
// metatable stays so that a later snapshot still knows what is left.
TEST_F(SnapshotReuseTest, FileThatCannotBeRemovedKeepsTheEarlierMetatable) {
    db("a/x", PSS2_TYPE_EXCL);
    db("a/y", PSS2_TYPE_EXCL);
    ASSERT_EQ(snapshot(), 0u);
    ASSERT_EQ(unlink(dir_.file("y").c_str()), 0);
    ASSERT_EQ(mkdir(dir_.file("y").c_str(), 0700), 0);
    std::ofstream(dir_.file("y") + "/inside") << "keeps the directory non-empty";

    EXPECT_EQ(snapshot(), PSS2_ERR_IO);
    EXPECT_TRUE(has_line("clear_earlier_snapshot: cannot remove " + dir_.file("y") +
                         " of the earlier snapshot: Is a directory. ec 0x80480006"));
    EXPECT_EQ(dir_.files(), std::set<std::string>{"pss2_metatable"});
    EXPECT_NE(restore_fresh(), 0u);  // x is gone, y is no database file
}

}  // namespace
