// The restore-all driver over metatables whose order a single walk cannot
// follow: views over views whose bases sort later, and "_SKEYVIEW_"
// entries of every type, which the snapshot recorded but wrote no file for.
#include "restore_support.h"

using namespace restore_test;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

class RestoreOrder : public FixtureBase {
protected:
    std::string nv(const std::string &name) const { return dir_.nv(name); }
    // One database file with the single entry "own" -> uri, so that each
    // rebuilt view shows it came from its own file.
    void file(const std::string &name, const std::string &uri) {
        ASSERT_EQ(write_db_file(nv(name), 7, {{"own", uri}}), 0u) << name;
    }
    uint32_t restore(const std::vector<MetaEntry> &meta, int32_t *count) {
        EXPECT_EQ(write_metatable(dir_.path(), meta), 0u);
        log_.clear();
        log_.reopen();
        return pss2_snapshot_all_file2kernel(dir_.path().c_str(), count);
    }
    bool logged(const std::string &text) const {
        for (const std::string &l : log_.lines())
            if (l == text) return true;
        return false;
    }
    std::string own_of(const std::string &uri) {
        uint32_t st = 0;
        Entries e = read_entries("volatile:" + uri, &st);
        return st == 0 && !e.empty() ? e.front().second : "missing " + uri;
    }

    ScratchDir dir_;
    ModuleLog log_{dir_};
};

// Each view comes back over its own base, at any depth and in any order of
// the metatable, and is counted once.
TEST_F(RestoreOrder, ViewsWaitForTheirBasesAtAnyDepth) {
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> views;  // view, base
    } rows[] = {
        {"base sorts later", {{"a/v", "z/e"}}},
        {"chain whose bases sort later", {{"a/v1", "b/v2"}, {"b/v2", "c/v3"}, {"c/v3", "z/e"}}},
        {"mixed order", {{"m/v", "b/w"}, {"b/w", "y/x"}, {"y/x", "c/u"}, {"c/u", "z/e"}}},
        {"two views over one later view", {{"a/v", "q/mid"}, {"b/w", "q/mid"}, {"q/mid", "z/e"}}},
        // Each view of the chain sorts after its base, but the first one's
        // base waits: the whole chain waits until the walk is over.
        {"chain below a waiting view",
         {{"y/root", "z/e"}, {"c/v0", "y/root"}, {"c/v1", "c/v0"}, {"c/v2", "c/v1"}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        pss_sim_reset();
        dir_.remove_files();
        file("e", "z/e");
        std::vector<MetaEntry> meta{entry("z/e", PSS2_TYPE_EXCL, 7)};
        for (const auto &[view, base] : row.views) {
            file(view.substr(view.rfind('/') + 1), view);
            meta.push_back(entry(view, PSS2_TYPE_VIEW, 7, base));
        }
        std::sort(meta.begin(), meta.end(),
                  [](const MetaEntry &a, const MetaEntry &b) { return a.key < b.key; });
        int32_t count = -1;
        ASSERT_EQ(restore(meta, &count), 0u);
        EXPECT_EQ(count, static_cast<int32_t>(meta.size()));
        for (const auto &[view, base] : row.views) {
            EXPECT_EQ(own_of(view), view);
            pss_sim_db_info info;
            ASSERT_EQ(pss_sim_info(view.c_str(), &info), 0u) << view;
            EXPECT_STREQ(info.baseuri, base.c_str()) << view;
        }
    }
}

// Views that wait for each other never get a base: the restore fails and
// names the view and the base, after rebuilding what it could.
TEST_F(RestoreOrder, ViewWhoseBaseNeverAppearsFailsNamingBoth) {
    file("e", "z/e");
    file("v1", "a/v1");
    file("v2", "b/v2");
    file("ok", "c/ok");
    int32_t count = -1;
    EXPECT_EQ(
        restore({entry("a/v1", PSS2_TYPE_VIEW, 7, "b/v2"), entry("b/v2", PSS2_TYPE_VIEW, 7, "a/v1"),
                 entry("c/ok", PSS2_TYPE_VIEW, 7, "z/e"), entry("z/e", PSS2_TYPE_EXCL, 7)},
                &count),
        PSS2_ERR_NOT_FOUND);
    EXPECT_TRUE(
        logged("read_pss_file2kernel: view a/v1: its base b/v2 never appears. ec "
               "0x80480002"));
    EXPECT_EQ(own_of("c/ok"), "c/ok");
    EXPECT_FALSE(pss_sim_exists("a/v1"));
    EXPECT_FALSE(pss_sim_exists("b/v2"));
    EXPECT_EQ(count, 2);
}

// The snapshot writes no file for a "_SKEYVIEW_" database of any type; the
// restore passes each over with one line and loses nothing after it.
TEST_F(RestoreOrder, SkeyviewEntriesOfEveryTypeAreSkipped) {
    file("real", "b/real");
    file("after", "d/after");
    const std::vector<MetaEntry> meta{
        entry("a/x_SKEYVIEW_", PSS2_TYPE_EXCL, 7),
        entry("b/real", PSS2_TYPE_EXCL, 7),
        entry("c/v_SKEYVIEW_", PSS2_TYPE_VIEW, 7, "b/real"),
        entry("c/w_SKEYVIEW_", PSS2_TYPE_MKSDB, 7),
        entry("c/y_SKEYVIEW_", PSS2_TYPE_LSDB, 7),
        entry("d/after", PSS2_TYPE_VIEW, 7, "b/real"),
    };
    int32_t count = -1;
    ASSERT_EQ(restore(meta, &count), 0u);
    EXPECT_EQ(count, static_cast<int32_t>(meta.size()));
    EXPECT_EQ(own_of("b/real"), "b/real");
    EXPECT_EQ(own_of("d/after"), "d/after");
    for (const char *uri : {"a/x_SKEYVIEW_", "c/v_SKEYVIEW_", "c/w_SKEYVIEW_", "c/y_SKEYVIEW_"}) {
        EXPECT_TRUE(logged(std::string("read_pss_file2kernel: uri ") + uri +
                           " containing _SKEYVIEW_ encountered. Skip"))
            << uri;
        EXPECT_FALSE(pss_sim_exists(uri)) << uri;
    }
}

}  // namespace
