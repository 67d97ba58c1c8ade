// Damaged files: every single-byte change and every truncation of a small
// snapshot's metatable and of its LSDB view snapshot is refused with the
// damaged-file status when the file is opened, and a restore of the
// directory reports that status; no crash, no handle left open. The
// exclusive database's file and the LSDB's base snapshot get one change per
// byte and every truncation as well.
#include <fcntl.h>
#include <unistd.h>

#include "reliability_support.h"
#include "sim_fixture.h"

namespace {

using namespace rel;

// The sanitizer build checks every byte with the eight one-bit changes and
// the all-bits change (each open there costs a sanitized 1 MB buffer); the
// normal build with all 255 other values.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kEveryValue = false;
#else
constexpr bool kEveryValue = true;
#endif

bool checked_change(int delta) {
    if (kEveryValue) return true;
    return delta == 0xff || (delta & (delta - 1)) == 0;
}

struct DamageTotals {
    long changes = 0;  // single-byte changes checked by opening the file
    long truncations = 0;
    long restores = 0;  // restores of a damaged directory
    long accepted = 0;  // damaged files that opened (must stay 0)
};

class DamagedFiles : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        // A small snapshot: an exclusive database and an LSDB with a base
        // entry, two versions and a deletion.
        ASSERT_EQ(pss_sim_create("db/e", PSS2_TYPE_EXCL, 21, nullptr, nullptr), 0u);
        ASSERT_EQ(pss_sim_put("db/e", "k1", 2, "value one", 9), 0u);
        ASSERT_EQ(pss_sim_put("db/e", "k2", 2, "two", 3), 0u);
        ASSERT_EQ(pss_sim_create("db/l", PSS2_TYPE_LSDB, 22, nullptr, nullptr), 0u);
        ASSERT_EQ(pss_sim_put("db/l_LSDB_", "base", 4, "row", 3), 0u);
        ASSERT_EQ(pss_sim_lsdb_add_version("db/l", "a", 1, 5, 0, "x", 1), 0u);
        ASSERT_EQ(pss_sim_lsdb_add_version("db/l", "b", 1, 5, 0, "yy", 2), 0u);
        ASSERT_EQ(pss_sim_lsdb_add_version("db/l", "a", 1, 6, 1, nullptr, 0), 0u);
        ASSERT_EQ(pss_sim_lsdb_set_tokens("db/l", 6, 4), 0u);
        pss_sim_set_version(kVersionSource, kTargetVersion);
        ASSERT_EQ(snapshot(dir_.path()), 0u);
        pss_sim_log_enable(0);
        files_ = dir_contents(dir_.path());
        ASSERT_EQ(files_.count("pss2_metatable"), 1u);
        ASSERT_EQ(files_.count("l"), 1u);
        ASSERT_EQ(files_.count("l_LSDB_"), 1u);
        ASSERT_EQ(files_.count("e"), 1u);
        // The fixture restores as it is.
        pss_sim_reset();
        pss_sim_log_enable(0);
        ASSERT_EQ(restore(dir_.path()), 0u);
        ASSERT_TRUE(pss_sim_exists("db/e") && pss_sim_exists("db/l"));
    }

    // A restore of the directory as it now is, into an empty store.
    void expect_restore_reports(const std::string &what, bool metatable, DamageTotals *t) {
        pss_sim_reset();
        pss_sim_log_enable(0);
        int32_t count = 0;
        uint32_t st = restore(dir_.path(), &count);
        ++t->restores;
        EXPECT_EQ(st, PSS2_ERR_DAMAGED) << what << ": the restore answers " << syserr2str(st);
        if (metatable) {
            EXPECT_EQ(dump_database_count(dump_store()), 0u)
                << what << ": a damaged metatable still rebuilt databases";
        }
        EXPECT_EQ(pss_sim_open_handles(), 0) << what;
    }

    // Every change of every byte of file name (all 255 other values when
    // every_value, else one), then every truncation; each opened through
    // the store's check and each change once through a restore.
    void sweep(const std::string &name, bool every_value, DamageTotals *t) {
        const std::string path = dir_.file(name);
        const std::string good = files_.at(name);
        const bool metatable = name == "pss2_metatable";
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (size_t pos = 0; pos < good.size(); ++pos) {
            const unsigned char orig = static_cast<unsigned char>(good[pos]);
            for (int delta = 1; delta < 256; ++delta) {
                if (every_value ? !checked_change(delta) && delta != 0x5a : delta != 0x5a) continue;
                const unsigned char b = static_cast<unsigned char>(orig ^ delta);
                ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(pos)), 1);
                uint32_t v = pss_sim_verify_file(path.c_str(), nullptr);
                ++t->changes;
                if (v != PSS2_ERR_DAMAGED) {
                    ++t->accepted;
                    ADD_FAILURE() << name << ": byte " << pos << " changed from " << int{orig}
                                  << " to " << int{b} << " answers " << syserr2str(v);
                }
                if (delta == 0x5a) {
                    expect_restore_reports(name + ", byte " + std::to_string(pos) + " changed",
                                           metatable, t);
                }
            }
            ASSERT_EQ(pwrite(fd, &orig, 1, static_cast<off_t>(pos)), 1);
        }
        close(fd);
        for (size_t len = 0; len < good.size(); ++len) {
            ASSERT_TRUE(write_file(path, good.substr(0, len)));
            uint32_t v = pss_sim_verify_file(path.c_str(), nullptr);
            ++t->truncations;
            if (v != PSS2_ERR_DAMAGED) {
                ++t->accepted;
                ADD_FAILURE() << name << ": cut to " << len << " bytes answers " << syserr2str(v);
            }
            // The store's own open refuses it the same way.
            uint32_t st = 0;
            const std::string uri = "nonvolatile:" + path;
            pss2_db_t *h = pss2_open(uri.c_str(), PSS2_OPEN_READ, 0, nullptr, nullptr, &st);
            EXPECT_EQ(st, PSS2_ERR_DAMAGED) << name << " cut to " << len;
            if (st == 0) pss2_close(h);
            expect_restore_reports(name + " cut to " + std::to_string(len) + " bytes", metatable,
                                   t);
        }
        ASSERT_TRUE(write_file(path, good));
        EXPECT_EQ(pss_sim_verify_file(path.c_str(), nullptr), 0u);
    }

    ScratchDir dir_;
    TracesOn traces_;
    std::map<std::string, std::string> files_;
};

TEST_F(DamagedFiles, EveryChangeAndTruncationIsRefusedAndReported) {
    DamageTotals t;
    sweep("pss2_metatable", true, &t);
    sweep("l", true, &t);
    sweep("e", false, &t);
    sweep("l_LSDB_", false, &t);
    note(
        "reliability: metatable %zu bytes, view snapshot %zu bytes, exclusive file %zu bytes, "
        "base snapshot %zu bytes",
        files_["pss2_metatable"].size(), files_["l"].size(), files_["e"].size(),
        files_["l_LSDB_"].size());
    report_figure("damage_single_byte_changes", t.changes,
                  "single-byte changes, each refused as damaged");
    report_figure("damage_truncations", t.truncations, "truncations, each refused as damaged");
    report_figure("damage_restores_reporting", t.restores,
                  "restores of a damaged directory, each answering the damaged-file status");
    report_figure("damage_accepted", t.accepted, "damaged files that opened");
    EXPECT_EQ(t.accepted, 0);
    // The directory restores again once whole.
    pss_sim_reset();
    EXPECT_EQ(restore(dir_.path()), 0u);
}

}  // namespace
