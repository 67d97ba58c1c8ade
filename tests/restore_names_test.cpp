// Names the restore would have to cut: a cut "volatile:" name designates
// another database, a cut directory part another directory, so each is
// refused before the store is asked for anything.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <rerido2vore/rerido2vore.h>

#include "byte_order.h"
#include "pss_sim.h"
#include "pss_store.h"

namespace {

// The tests put the first 254 characters of the refused name in front of this tail. The log
// therefore shows the name as it would have been cut, while the call returns SDB_ERR_REJECTED.
constexpr const char kRefused[] = "... is too long, it would be cut. ec 0x411a0011";

// Gives each test an emptied simulated store and a module log in its own temporary file. The
// teardown then requires that the code under test has left no store handle open, on refused paths
// too.
class RestoreNames : public ::testing::Test {
protected:
    void SetUp() override {
        pss_sim_reset();
        char tmpl[] = "/tmp/restore_names_XXXXXX";
        // mkstemp replaces the X's in the array itself, so the template must be writable and the
        // path is copied only afterwards.
        ASSERT_NE(mkstemp(tmpl), -1);
        log_path_ = tmpl;
        ASSERT_EQ(issu_module_log_open(log_path_.c_str()), 0u);
        // Clearing the call log last lets a test read a count of 0 as "the code under test never
        // asked the store".
        pss_sim_log_clear();
    }
    void TearDown() override {
        issu_module_log_set(nullptr);
        unlink(log_path_.c_str());
        EXPECT_EQ(pss_sim_open_handles(), 0);
    }
    // The module log's texts, after the 25-character timestamp.
    std::string log_text() {
        // Detaches the log before the file is read. A test that goes on to provoke more log lines
        // must open the log again first.
        issu_module_log_set(nullptr);
        std::ifstream in(log_path_);
        std::ostringstream all;
        std::string line;
        while (std::getline(in, line)) all << (line.size() > 25 ? line.substr(25) : line) << "\n";
        return all.str();
    }
    // Builds a metatable record with big-endian fields and the fixed uuid 7. Bytes that are not
    // set stay zero, so the base URI is empty.
    static std::string rec(uint32_t type, uint32_t filekind) {
        std::string r(PSS2_METATABLE_REC_SIZE, '\0');
        rerido::put_be32(&r[PSS2_METATABLE_OFF_TYPE], type);
        rerido::put_be32(&r[PSS2_METATABLE_OFF_UUID], 7);
        rerido::put_be32(&r[PSS2_METATABLE_OFF_FILEKIND], filekind);
        return r;
    }
    std::string log_path_;
};

TEST_F(RestoreNames, ExclusiveDestinationOrBaseThatWouldBeCutIsRefused) {
    const std::string r = rec(PSS2_TYPE_EXCL, PSS2_FILEKIND_NONVOL);
    const auto *rp = reinterpret_cast<const uint8_t *>(r.data());
    const std::string fits(245, 'f');    // "volatile:" + 245 = 254 characters
    const std::string longer(246, 'l');  // one more: cut
    EXPECT_EQ(create_excl_pss(longer.c_str(), nullptr, rp, "/snap"), SDB_ERR_REJECTED);
    // The destination is short here, so only the base name can cause the refusal. This shows that
    // both names are checked.
    EXPECT_EQ(create_excl_pss("v/view", longer.c_str(), rp, "/snap"), SDB_ERR_REJECTED);
    EXPECT_EQ(pss_sim_log_count(), 0u);
    // The cut keeps the 9 characters of "volatile:" and 245 of the 246 letters. Both calls log the
    // same text because the same long name was refused in either position.
    const std::string cut = ("volatile:" + longer).substr(0, 254);
    EXPECT_EQ(log_text(), "create_excl_pss: name " + cut + kRefused + "\n" +
                              "create_excl_pss: name " + cut + kRefused + "\n");
    // 245 characters go to the store whole (here: no such file).
    ASSERT_EQ(issu_module_log_open(log_path_.c_str()), 0u);
    EXPECT_EQ(create_excl_pss(fits.c_str(), nullptr, rp, "/snap"), PSS2_ERR_NOT_FOUND);
}

TEST_F(RestoreNames, MetatableEntriesWhoseNamesWouldBeCutStopTheWalk) {
    char dir[] = "/tmp/restore_names_dir_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string key(250, 'k');  // fits the metatable, not "volatile:" + key
    const struct {
        uint32_t type, filekind;
        // Prefix of the expected log line. The MKSDB row names the walk itself, which logs the
        // refusal for that type without a create function of its own.
        const char *step;
    } rows[] = {{PSS2_TYPE_LSDB, PSS2_FILEKIND_NONVOL, "create_lsdb"},
                {PSS2_TYPE_MKSDB, PSS2_FILEKIND_NONVOL, "read_pss_file2kernel"},
                {PSS2_TYPE_LPSS, PSS2_FILEKIND_FLAT, "create_lpss"}};
    for (const auto &row : rows) {
        const std::string mturi = std::string("nonvolatile:") + dir + "/pss2_metatable";
        uint32_t st = 0;
        pss2_params_t p = PSS2_PARAMS_DEFAULT_INIT;
        p.maxkeysz = 255;
        p.maxvalsz = PSS2_METATABLE_REC_SIZE;
        pss2_db_t *mt = pss2_open(mturi.c_str(), PSS2_OPEN_CREATE, 0, nullptr, &p, &st);
        ASSERT_EQ(st, 0u);
        // The appended zero is part of the stored key: 251 bytes, within the limit of 255. With
        // "volatile:" in front, the name has 259 characters, over the 254 that fit.
        std::string k = key + '\0';
        std::string v = rec(row.type, row.filekind);
        pss2_datum_t kd{k.data(), static_cast<uint32_t>(k.size())};
        pss2_datum_t vd{v.data(), static_cast<uint32_t>(v.size())};
        ASSERT_EQ(pss2_store(mt, &kd, &vd), 0u);
        ASSERT_EQ(pss2_close(mt), 0u);

        mt = pss2_open(mturi.c_str(), PSS2_OPEN_READ, 0, nullptr, nullptr, &st);
        ASSERT_EQ(st, 0u);
        int32_t count = 0;
        EXPECT_EQ(read_pss_file2kernel(mt, dir, 1, &count), SDB_ERR_REJECTED) << row.step;
        EXPECT_EQ(count, 0);
        pss2_close(mt);
        const std::string cut = ("volatile:" + key).substr(0, 254);
        EXPECT_NE(log_text().find(std::string(row.step) + ": name " + cut + kRefused),
                  std::string::npos)
            << row.step;
        ASSERT_EQ(issu_module_log_open(log_path_.c_str()), 0u);
        // Dropping the 9 characters of "volatile:" leaves 245 letters, the database that a silent
        // cut would have created.
        EXPECT_FALSE(pss_sim_exists(cut.substr(9).c_str()));
    }
    std::string cmd = std::string("rm -rf ") + dir;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(RestoreNames, DirectoryTooLongForTheMetatableNameRestoresNothing) {
    const std::string dir = "/" + std::string(240, 'd');
    // Starting at -1 shows that the driver sets the counter to 0 even when it refuses the
    // directory.
    int32_t count = -1;
    EXPECT_EQ(pss2_snapshot_all_file2kernel(dir.c_str(), &count), SDB_ERR_REJECTED);
    EXPECT_EQ(count, 0);
    // Neither the metatable nor the flat files of another directory are read.
    for (size_t i = 0; i < pss_sim_log_count(); ++i) {
        std::string call = pss_sim_log_entry(i);
        // rfind with position 0 looks only at the start of the text, so a result of 0 would mean
        // that the call has this prefix.
        EXPECT_NE(call.rfind("pss2_open(", 0), 0u) << call;
        EXPECT_NE(call.rfind("pss2_all_ff2volatile(", 0), 0u) << call;
    }
    // The whole name has 12 + 241 + 15 = 268 characters. The cut at 254 falls just after the slash
    // that follows the directory, so nothing of the metatable's own name is left.
    const std::string cut = ("nonvolatile:" + dir + "/pss2_metatable").substr(0, 254);
    const std::string text = log_text();
    EXPECT_NE(text.find("pss2_snapshot_all_file2kernel: name " + cut + kRefused), std::string::npos)
        << text;
    EXPECT_NE(text.find("pss2_snapshot_all_file2kernel: ec 0x411a0011 count 0"), std::string::npos)
        << text;
}

}  // namespace
