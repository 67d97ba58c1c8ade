// The short exported entry points of the snapshot and restore.
#include <cstring>

#include "sim_fixture.h"
#include "snapshot_support.h"

namespace {

// Runs three short exported functions against the simulated store and judges each by its status
// and by the traces it leaves. Two kinds of trace matter: the store calls the simulation records,
// and the module log lines that log_texts returns. The GSDB functions must leave both empty, and
// create_gsdb may write only to the debug stream. The LSDB function is run side by side with
// _sdb_write_snapshot, and the two must agree in status and in the sequence of calls.
class EntryPointsTest : public SnapshotFixture {};

TEST_F(EntryPointsTest, GsdbWriterWritesNothing) {
    uriinfo i = snaptest::info_for("g/x", PSS2_TYPE_GSDB);
    EXPECT_EQ(write_gsdb_snapshot(&i, dir().c_str()), 0u);
    EXPECT_EQ(write_gsdb_snapshot(nullptr, nullptr), 0u);
    EXPECT_EQ(pss_sim_log_count(), 0u);
    EXPECT_TRUE(log_texts().empty());
}

TEST_F(EntryPointsTest, CreateGsdbWritesOneStoreLibraryLineOnly) {
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    // The debug stream and its switches are globals, so the test points them at a temporary file
    // and sets the stream back to null before fclose; otherwise the pointer would outlive the
    // file.
    libpss2_dbg_fp = fp;
    libpss2_debugs_enabled = 1;
    libpss2_debugs_unformat = 0;
    EXPECT_EQ(create_gsdb("g/x", nullptr, nullptr, nullptr), 0u);
    libpss2_debugs_enabled = 0;
    EXPECT_EQ(create_gsdb("g/y", nullptr, nullptr, nullptr), 0u);  // switched off: no line
    libpss2_dbg_fp = nullptr;

    rewind(fp);
    std::vector<std::string> got;
    char buf[512];
    while (fgets(buf, sizeof buf, fp) != nullptr) got.emplace_back(buf);
    fclose(fp);
    ASSERT_EQ(got.size(), 1u);
    // Calendar prefix "YYYY-MM-DD HH:MM:SS.uuuuuu " and no process fields.
    ASSERT_GT(got[0].size(), 27u);
    // The date fills 0 to 9, the time 11 to 18, the dot is at 19 and the microseconds fill 20 to
    // 25, so the text starts at 27.
    EXPECT_EQ(got[0][4], '-');
    EXPECT_EQ(got[0][19], '.');
    EXPECT_EQ(got[0][26], ' ');
    EXPECT_EQ(got[0].substr(27), "create_gsdb: create gsdb g/x skipped.\n");
    EXPECT_TRUE(log_texts().empty());
    EXPECT_EQ(pss_sim_log_count(), 0u);
}

TEST_F(EntryPointsTest, SdbWriteSnapshotIsTheEngineUnchanged) {
    ASSERT_EQ(pss_sim_create("db/l", PSS2_TYPE_LSDB, 5, nullptr, nullptr), 0u);
    const std::string dst = "nonvolatile:" + dir();
    struct Args {
        const char *src;
        std::string dst;
    };
    const Args cases[] = {
        {"volatile:db/l", dst},
        {"VOLATILE:db/l", dst},
        {nullptr, dst},
        {"volatile:db/l", "volatile:/snap"},
        {"volatile:db/missing", dst},
    };
    for (const Args &a : cases) {
        SCOPED_TRACE(a.src ? a.src : "(null)");
        pss_sim_log_clear();
        uint32_t via_entry = sdb_write_snapshot(a.src, a.dst.c_str(), 5);
        // The log is copied here because the second run clears it.
        auto entry_calls = simtest::call_log();
        pss_sim_log_clear();
        uint32_t direct = _sdb_write_snapshot(a.src, a.dst.c_str(), 5);
        EXPECT_EQ(via_entry, direct);
        // Handle serials differ between the runs; the call names must not.
        auto names = [](const std::vector<std::string> &v) {
            std::vector<std::string> out;
            for (const std::string &c : v) out.push_back(c.substr(0, c.find('(')));
            return out;
        };
        EXPECT_EQ(names(entry_calls), names(simtest::call_log()));
    }
    EXPECT_EQ(sdb_write_snapshot(nullptr, dst.c_str(), 5), SDB_ERR_REJECTED);
    // Only the rows with an existing source and a nonvolatile destination leave files; both runs
    // of them write the same two names.
    EXPECT_EQ(dir_.files(), (std::set<std::string>{"l", "l_LSDB_"}));
}

}  // namespace
