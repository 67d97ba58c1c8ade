// The snapshot's set of file names, and the names as each writer forms
// them.
#include <cstring>

#include "issu/issu_internal.h"
#include "issu/snapshot_names.h"
#include "sim_fixture.h"
#include "snapshot_support.h"

using rerido::issu::SnapshotNames;

namespace {

class SnapshotNamesTest : public SnapshotFixture {};

TEST_F(SnapshotNamesTest, ClaimsSurviveGrowthAndKeepTheirFirstOwner) {
    SnapshotNames names;
    for (int i = 0; i < 500; ++i) {
        const std::string p = "/snap/f" + std::to_string(i);
        ASSERT_EQ(names.owner(p.c_str()), nullptr) << p;
        ASSERT_EQ(names.claim(p.c_str(), ("db/" + std::to_string(i)).c_str()), 0u);
    }
    EXPECT_EQ(names.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        const std::string p = "/snap/f" + std::to_string(i);
        ASSERT_NE(names.owner(p.c_str()), nullptr) << p;
        EXPECT_STREQ(names.owner(p.c_str()), ("db/" + std::to_string(i)).c_str());
    }
    EXPECT_EQ(names.claim("/snap/f7", "someone/else"), 0u);
    EXPECT_STREQ(names.owner("/snap/f7"), "db/7");
    EXPECT_EQ(names.size(), 500u);
    EXPECT_EQ(names.owner("/snap/f500"), nullptr);
    EXPECT_EQ(names.owner("/snap/F7"), nullptr);  // file names are case-sensitive
}

TEST_F(SnapshotNamesTest, ClaimFileRefusesATakenPathWithOneLine) {
    SnapshotNames names;
    EXPECT_EQ(rerido::issu::claim_file(names, "op", "a/x", "/snap/x"), 0u);
    EXPECT_EQ(rerido::issu::claim_file(names, "op", "b/x", "/snap/x"), PSS2_ERR_EXISTS);
    EXPECT_EQ(log_texts(), std::vector<std::string>{
                               "op: a/x and b/x would both be written to file /snap/x. ec "
                               "0x80480011"});
}

// The names computed for an LSDB are the files the engine writes, up to
// the longest names it writes (a base snapshot name of 253 characters).
TEST_F(SnapshotNamesTest, LsdbNamesAreTheFilesTheEngineWrites) {
    const size_t room = 253 - std::strlen("nonvolatile:") - dir().size() - 1;
    for (size_t len : {size_t{1}, room - 20, room - 7, room - 6}) {
        SCOPED_TRACE(len);
        pss_sim_reset();
        dir_.remove_files();
        const std::string uri = "db/" + std::string(len, 'n');
        ASSERT_EQ(pss_sim_create(uri.c_str(), PSS2_TYPE_LSDB, 1, nullptr, nullptr), 0u);
        uriinfo info = snaptest::info_for(uri.c_str(), PSS2_TYPE_LSDB);
        ASSERT_EQ(write_lsdb_snapshot(&info, dir().c_str()), 0u);

        char view[rerido::issu::kLsdbNameBuf];
        char base[rerido::issu::kLsdbNameBuf];
        rerido::issu::format_lsdb_names(view, base, uri.c_str(), dir().c_str());
        const std::string prefix = dir() + "/";
        std::string vpath = rerido::issu::path_of(view);
        std::string bpath = rerido::issu::path_of(base);
        ASSERT_EQ(vpath.rfind(prefix, 0), 0u);
        ASSERT_EQ(bpath.rfind(prefix, 0), 0u);
        EXPECT_EQ(dir_.files(), (std::set<std::string>{vpath.substr(prefix.size()),
                                                       bpath.substr(prefix.size())}));
    }
}

TEST_F(SnapshotNamesTest, ExclusiveNameIsTheFileTheWriterWrites) {
    const std::string uri = "a/" + std::string(240, 'e');
    ASSERT_EQ(pss_sim_create(uri.c_str(), PSS2_TYPE_EXCL, 1, nullptr, nullptr), 0u);
    uriinfo info = snaptest::info_for(uri.c_str(), PSS2_TYPE_EXCL);
    ASSERT_EQ(write_excl_pss_or_view(&info, dir().c_str()), 0u);
    char dest[rerido::issu::kUriBuf];
    rerido::issu::format_excl_destination(dest, dir().c_str(), uri.c_str());
    const std::string path = rerido::issu::path_of(dest);
    EXPECT_LT(path.size(), std::string(dir() + "/" + std::string(240, 'e')).size());
    EXPECT_EQ(dir_.files(), std::set<std::string>{path.substr(dir().size() + 1)});
}

}  // namespace
