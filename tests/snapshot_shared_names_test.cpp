// Databases whose URIs share their last component ("db1/table",
// "db2/table"): the first in URI order keeps the plain file name, each
// later one is written under the stem derived from its whole URI, and the
// restore finds the same files from the metatable's order.
#include "sim_fixture.h"
#include "snapshot_file_names.h"
#include "snapshot_support.h"

namespace {

class SharedNamesTest : public SnapshotFixture {
protected:
    void db(const std::string &uri, uint32_t type, const char *base = nullptr) {
        // Parameters the snapshot keeps as they are, so the dumps compare.
        pss2_params_t p = PSS2_PARAMS_DEFAULT_INIT;
        p.maxkeysz = 2048;
        p.maxvalsz = 65000;
        p.maxndkey = 26;
        ASSERT_EQ(pss_sim_create(uri.c_str(), type, 3, base, type == PSS2_TYPE_LSDB ? nullptr : &p),
                  0u)
            << uri;
        if (type == PSS2_TYPE_LSDB) {
            snaptest::put(uri + "_LSDB_", "base-k", "base of " + uri);
            ASSERT_EQ(pss_sim_lsdb_add_version(uri.c_str(), "vk", 2, 1, 0, uri.data(),
                                               static_cast<uint32_t>(uri.size())),
                      0u);
        } else {
            snaptest::put(uri, "k", "own of " + uri);
        }
    }
    uint32_t snapshot() {
        open_log();
        const uint32_t verinfo[2] = {0, 0};
        return pss2_snapshot_all_kernel2file(dir().c_str(), nullptr, nullptr, 0, verinfo);
    }
    std::string dump() {
        const std::string path = logdir_.path() + "/dump";
        EXPECT_EQ(pss_sim_dump(path.c_str()), 0u);
        return test_support::read_file(path);
    }
    static std::string derived(const std::string &uri) {
        char stem[rerido::kFileNameBuf];
        rerido::derived_file_stem(uri.c_str(), stem);
        return stem;
    }
};

TEST_F(SharedNamesTest, SharedLastComponentsRoundTripExactly) {
    const std::string long_a = "a/" + std::string(230, 'n') + "1";
    const std::string long_b = "b/" + std::string(230, 'n') + "2";  // equal once cut
    db("a/t", PSS2_TYPE_EXCL);
    db("b/t", PSS2_TYPE_EXCL);
    db("v/t", PSS2_TYPE_VIEW, "b/t");
    db("w/v", PSS2_TYPE_VIEW, "v/t");  // a view over a derived-named view
    db("db1/table", PSS2_TYPE_LSDB);
    db("db2/table", PSS2_TYPE_LSDB);
    db("x/table_LSDB_", PSS2_TYPE_EXCL);  // the base snapshot's plain name
    db(long_a, PSS2_TYPE_EXCL);
    db(long_b, PSS2_TYPE_EXCL);
    const std::string before = dump();
    ASSERT_EQ(snapshot(), 0u);

    const std::set<std::string> files = dir_.files();
    for (const std::string &f :
         {std::string("t"), derived("b/t"), derived("v/t"), std::string("v"), std::string("table"),
          std::string("table_LSDB_"), derived("db2/table"), derived("db2/table") + "_LSDB_",
          derived("x/table_LSDB_"), derived(long_b)})
        EXPECT_EQ(files.count(f), 1u) << f;
    for (const std::string &f : files) EXPECT_NE(f[0], '.') << f;

    pss_sim_reset();
    open_log();
    int32_t count = 0;
    ASSERT_EQ(pss2_snapshot_all_file2kernel(dir().c_str(), &count), 0u);
    EXPECT_EQ(dump(), before);

    // A snapshot into the same directory removes the derived files too.
    pss_sim_reset();
    db("a/t", PSS2_TYPE_EXCL);
    ASSERT_EQ(snapshot(), 0u);
    EXPECT_EQ(dir_.files(), (std::set<std::string>{"t", "pss2_metatable"}));
}

// The derived stem is one path component within the name bounds: escaped,
// never beginning with '.', cut and hashed when long, distinct per URI.
TEST_F(SharedNamesTest, DerivedStemIsOneBoundedComponent) {
    const std::string longest(254, '/');
    EXPECT_EQ(derived("db/t"), "uri.db%2Ft");
    EXPECT_EQ(derived(".."), "uri.%2E%2E");
    const std::string l = derived(longest);
    EXPECT_LE(l.size(), 4u + rerido::kDerivedMaxEncoded + 17u);
    EXPECT_NE(l, derived(longest.substr(1)));
    EXPECT_EQ(l.find('/'), std::string::npos);
}

}  // namespace
