// The snapshot's set of file names, and the names as each writer forms
// them.
#include <cstring>

#include "issu/issu_internal.h"
#include "issu/snapshot_names.h"
#include "sim_fixture.h"
#include "snapshot_file_names.h"
#include "snapshot_support.h"

using rerido::issu::SnapshotNames;

namespace {

// Checks that two databases never end up in one snapshot file, and that the names predicted for
// this are the ones really written. SnapshotNames maps a path to the database that first claimed
// it, and claim_file turns a second claim into an error. The naming tests compute a name with the
// library's format functions, let the writer or the simulated store produce its own, and compare
// the two. The last test runs a full snapshot over clashing names, where both halves have to work
// together.
class SnapshotNamesTest : public SnapshotFixture {};

TEST_F(SnapshotNamesTest, ClaimsSurviveGrowthAndKeepTheirFirstOwner) {
    SnapshotNames names;
    for (int i = 0; i < 500; ++i) {
        const std::string p = "/snap/f" + std::to_string(i);
        ASSERT_EQ(names.owner(p.c_str()), nullptr) << p;
        // Both strings are temporaries that die before the second loop reads them back, so the set
        // has to keep its own copies of path and owner.
        ASSERT_EQ(names.claim(p.c_str(), ("db/" + std::to_string(i)).c_str()), 0u);
    }
    EXPECT_EQ(names.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        const std::string p = "/snap/f" + std::to_string(i);
        ASSERT_NE(names.owner(p.c_str()), nullptr) << p;
        EXPECT_STREQ(names.owner(p.c_str()), ("db/" + std::to_string(i)).c_str());
    }
    // claim returns 0 for a taken path too and leaves the first owner in place. A caller that must
    // notice the clash has to ask owner or go through claim_file.
    EXPECT_EQ(names.claim("/snap/f7", "someone/else"), 0u);
    EXPECT_STREQ(names.owner("/snap/f7"), "db/7");
    EXPECT_EQ(names.size(), 500u);
    EXPECT_EQ(names.owner("/snap/f500"), nullptr);
    EXPECT_EQ(names.owner("/snap/F7"), nullptr);  // file names are case-sensitive
}

TEST_F(SnapshotNamesTest, ClaimFileRefusesATakenPathWithOneLine) {
    SnapshotNames names;
    EXPECT_EQ(rerido::issu::claim_file(names, "op", "a/x", "/snap/x"), 0u);
    // The path's first owner, a/x, comes first in the log line, and the refused newcomer second.
    EXPECT_EQ(rerido::issu::claim_file(names, "op", "b/x", "/snap/x"), PSS2_ERR_EXISTS);
    EXPECT_EQ(log_texts(),
              std::vector<std::string>{"op: a/x and b/x would both be written to file /snap/x. ec "
                                       "0x80480011"});
}

// The names computed for an LSDB are the files the engine writes, up to
// the longest names it writes (a base snapshot name of 253 characters).
TEST_F(SnapshotNamesTest, LsdbNamesAreTheFilesTheEngineWrites) {
    // What is left for the file name after the prefix, the directory and one slash: a 20-character
    // directory gives 253 - 12 - 20 - 1 = 220. The arithmetic is unsigned, so a directory of more
    // than 220 characters would make room - 20 wrap around.
    const size_t room = 253 - std::strlen("nonvolatile:") - dir().size() - 1;
    // The longest length, room - 6, leaves six characters for the base database's suffix and so
    // reaches the 253-character limit exactly; room - 7 stays one below it.
    for (size_t len : {size_t{1}, room - 20, room - 7, room - 6}) {
        SCOPED_TRACE(len);
        pss_sim_reset();
        // The comparison at the end of the loop takes in the whole directory, so files from the
        // previous length would make it fail.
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
        // rfind with position 0 tests for a prefix. It must hold before the directory part is
        // stripped below, or substr would cut at the wrong place.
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
    // Shows that the name really was shortened. Without this, a buffer large enough for all 240
    // characters would let the test pass with the cut never tried.
    EXPECT_LT(path.size(), std::string(dir() + "/" + std::string(240, 'e')).size());
    EXPECT_EQ(dir_.files(), std::set<std::string>{path.substr(dir().size() + 1)});
}

// The library's statement of the store's type-7 rule names the file the
// store writes: plain bytes, escapes, and the cut near 180 escaped
// characters wherever it falls against an escape.
TEST_F(SnapshotNamesTest, TypeSevenNameIsTheStoresName) {
    // A slash takes three characters once escaped, so the cases step around 180: 179 + 1 = 180,
    // 179 + 2 = 181, 179 + 3 = 182. With 177 and two slashes, the first escape ends exactly at 180
    // and the second begins past it.
    const std::string p179(179, 'p');
    const std::vector<std::string> cases = {"plain_-09AZaz",
                                            "a/b.c:d e%f",
                                            "\x01\x7f\xff",
                                            ".",
                                            "..",
                                            p179 + "q",
                                            p179 + "qq",
                                            p179 + "/",
                                            std::string(178, 'p') + "/x",
                                            std::string(177, 'p') + "//",
                                            std::string(240, '/')};
    for (const std::string &uri : cases) {
        SCOPED_TRACE(uri);
        char want[256];
        // The expected name comes from the simulated store and the other from the library. They
        // are separate functions, so a change to the rule in one has to be made in the other.
        ASSERT_EQ(pss_sim_mksdb_file_name(uri.c_str(), want, sizeof want), 0u);
        char got[rerido::kFileNameBuf];
        rerido::mksdb_file_name(uri.c_str(), got);
        EXPECT_STREQ(got, want);
    }
    // And the file the store writes carries that name.
    ASSERT_EQ(pss_sim_create("m/t 7", PSS2_TYPE_MKSDB, 1, nullptr, nullptr), 0u);
    uriinfo info = snaptest::info_for("m/t 7", PSS2_TYPE_MKSDB);
    ASSERT_EQ(write_snapshot_to_file(&info, dir().c_str()), 0u);
    // Written out by hand, so the two functions cannot pass by sharing a mistake: the slash
    // becomes %2F and the space %20. The loop above only computed names, hence the single file.
    EXPECT_EQ(dir_.files(), std::set<std::string>{"mksdb.m%2Ft%207"});
}

// An LSDB whose name is so long that the names of its view and base
// snapshots are cut to one: refused as such, not as a clash with another
// database.
TEST_F(SnapshotNamesTest, LsdbWhoseTwoFileNamesAreCutToOneIsRefusedAsTooLong) {
    // "nonvolatile:" + dir + "/" + the last component fills the 253
    // characters of an engine name, so "_LSDB_" is cut away.
    const std::string last(253 - std::string("nonvolatile:").size() - dir().size() - 1, 'l');
    const std::string uri = "d/" + last;
    ASSERT_EQ(pss_sim_create(uri.c_str(), PSS2_TYPE_LSDB, 1, nullptr, nullptr), 0u);
    clear_log();
    const uint32_t verinfo[1] = {0};
    EXPECT_EQ(pss2_snapshot_all_kernel2file(dir().c_str(), nullptr, nullptr, 0, verinfo),
              PSS2_ERR_EXISTS);
    const std::string refusal = "pss2_snapshot_all_kernel2file: the view and base snapshots of " +
                                uri + " would both be written to file " + dir() + "/" + last +
                                ": its name is too long. ec 0x80480011";
    const auto lines = log_texts();
    EXPECT_NE(std::find(lines.begin(), lines.end(), refusal), lines.end())
        << refusal << "\n"
        << test_support::join(lines);
}

// A type-7 database and an exclusive database named like its file would
// share one file: refused in either order, before the second is written.
TEST_F(SnapshotNamesTest, TypeSevenFileAndAnExclusiveOfItsNameAreRefused) {
    // An exclusive database's file takes the part after the last slash, so z/mksdb.q and the
    // type-7 database q both lead to mksdb.q. In each row, first precedes second both in creation
    // order and by name.
    const struct {
        const char *first;
        uint32_t first_type;
        const char *second;
        uint32_t second_type;
        const char *file;
    } rows[] = {{"q", PSS2_TYPE_MKSDB, "z/mksdb.q", PSS2_TYPE_EXCL, "mksdb.q"},
                {"a/mksdb.zz", PSS2_TYPE_EXCL, "zz", PSS2_TYPE_MKSDB, "mksdb.zz"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.second);
        pss_sim_reset();
        dir_.remove_files();
        ASSERT_EQ(pss_sim_create(r.first, r.first_type, 1, nullptr, nullptr), 0u);
        ASSERT_EQ(pss_sim_create(r.second, r.second_type, 1, nullptr, nullptr), 0u);
        // Same key, different values: the fetch at the end can then tell which database the file
        // came from.
        snaptest::put(r.first, "k", "first");
        snaptest::put(r.second, "k", "second");
        clear_log();
        const uint32_t verinfo[1] = {0};
        EXPECT_EQ(pss2_snapshot_all_kernel2file(dir().c_str(), nullptr, nullptr, 0, verinfo),
                  PSS2_ERR_EXISTS);
        const std::string refusal = std::string("pss2_snapshot_all_kernel2file: ") + r.first +
                                    " and " + r.second + " would both be written to file " + dir() +
                                    "/" + r.file + ". ec 0x80480011";
        const auto lines = log_texts();
        // A whole snapshot may log other lines as well, so the refusal is searched for rather than
        // compared with the full log.
        EXPECT_NE(std::find(lines.begin(), lines.end(), refusal), lines.end()) << refusal;
        // The file holds the first database's entries, the second wrote none.
        uint32_t st = 0;
        pss2_db_t *h = pss2_open(("nonvolatile:" + dir() + "/" + r.file).c_str(), PSS2_OPEN_READ, 0,
                                 nullptr, nullptr, &st);
        ASSERT_EQ(st, 0u);
        pss2_datum_t k{const_cast<char *>("k"), 1};
        pss2_datum_t v = pss2_fetch(h, &k, &st);
        EXPECT_EQ(std::string(static_cast<const char *>(v.data), v.len), "first");
        pss2_close(h);
        open_log();
    }
}

}  // namespace
