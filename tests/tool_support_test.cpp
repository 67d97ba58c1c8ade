// The tool's pieces: dump comparison, snapshot file names, metatable reading.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rerido2vore/rerido2vore.h>

#include "dump_compare.h"
#include "pss_sim.h"
#include "pss_store.h"
#include "snapshot_files.h"
#include "tool_support.h"

using namespace rerido::tool;

namespace {

class ToolSupportTest : public ::testing::Test {
protected:
    void SetUp() override {
        pss_sim_reset();
        ASSERT_FALSE(scratch.path().empty());
    }
    void TearDown() override {
        EXPECT_EQ(pss_sim_open_handles(), 0);
        pss_sim_reset();
    }
    std::string write(const std::string &name, const std::string &text) {
        std::string p = scratch.path() + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    tool_test::Scratch scratch;
};

const char kBefore[] =
    "pss_sim dump 1\n"
    "database \"a/x\"\n  type 0x3 code 3 uuid 1\n    \"k\" \"v\"\n"
    "database \"s/l\"\n  type 0x4 code 4 uuid 2\n"
    "database \"s/l_LSDB_\"\n  type 0x3 code 3 uuid 2\n    \"b\" \"1\"\n"
    "database \"q\\\"uote\"\n  type 0x3 code 3 uuid 3\n"
    "database \"gone\"\n  type 0x5 code 5 uuid 4\n"
    "end\n";

TEST_F(ToolSupportTest, DumpComparisonLooksOnlyAtTheNamedDatabases) {
    DumpIndex before, after;
    std::string err;
    ASSERT_TRUE(index_dump(write("before", kBefore), &before, &err)) << err;
    EXPECT_EQ(before.dbs.size(), 5u);
    EXPECT_EQ(before.dbs.count("q\"uote"), 1u);
    // The same store in another order of lines would be another dump; here
    // one value changed, one LSDB base lost, one database not asked about
    // gone.
    std::string changed = kBefore;
    changed.replace(changed.find("\"k\" \"v\""), 7, "\"k\" \"w\"");
    changed.erase(changed.find("database \"s/l_LSDB_\""),
                  changed.find("database \"q") - changed.find("database \"s/l_LSDB_\""));
    changed.erase(changed.find("database \"gone\""), changed.find("end\n") - changed.find("database \"gone\""));
    ASSERT_TRUE(index_dump(write("after", changed), &after, &err)) << err;
    std::vector<std::string> names;
    carried_dump_names("a/x", false, &names);
    carried_dump_names("s/l", true, &names);
    carried_dump_names("q\"uote", false, &names);
    names.push_back("never");
    EXPECT_EQ(names, (std::vector<std::string>{"a/x", "s/l", "s/l_LSDB_", "q\"uote", "never"}));
    std::vector<DumpDifference> d = compare_dumps(before, after, names);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].uri, "a/x");
    EXPECT_EQ(d[0].what, "differs");
    EXPECT_EQ(d[1].uri, "s/l_LSDB_");
    EXPECT_EQ(d[1].what, "missing after restore");
    EXPECT_EQ(d[2].uri, "never");
    EXPECT_EQ(d[2].what, "missing before snapshot");
    EXPECT_TRUE(compare_dumps(before, before, {"a/x", "s/l", "s/l_LSDB_", "q\"uote"}).empty());
}

TEST_F(ToolSupportTest, RefusesWhatIsNotACompleteDump) {
    DumpIndex idx;
    std::string err;
    std::string cut = kBefore;
    cut.resize(cut.size() - 4);  // no "end"
    for (const std::string &text : {std::string(), std::string("hello\n"), cut}) {
        EXPECT_FALSE(index_dump(write("bad", text), &idx, &err)) << text;
        EXPECT_NE(err.find("not a complete dump"), std::string::npos) << err;
    }
    EXPECT_FALSE(index_dump(scratch.path() + "/none", &idx, &err));
    EXPECT_NE(err.find("cannot open"), std::string::npos);
}

TEST_F(ToolSupportTest, FilesNamedByEachKindOfEntry) {
    struct Case {
        const char *uri;
        uint32_t raw_type;
        const char *kind;
        std::vector<std::string> files;
    } cases[] = {
        {"a/b/c", 2, "view", {"c"}},
        {"plain", 3, "excl", {"plain"}},
        {"/db/cfg1", 4, "lsdb", {"cfg1", "cfg1_LSDB_"}},
        {"/db/x_SKEYVIEW_1", 4, "skeyview", {}},
        {"g/one", 5, "gsdb", {}},
        {"g/six", 6, "type6", {}},
        {"sys/mk", 7, "type7", {"mksdb.sys%2Fmk"}},
        {"/dev/shm/x_lpss", 9, "lpss", {"x_lpss"}},
        {"/dev/shm/y_lpss", 0x20009, "lpss", {"y_lpss"}},
        {"odd", 12, "type 12", {}},
    };
    for (const Case &c : cases) {
        MetatableEntry e;
        e.uri = c.uri;
        e.raw_type = c.raw_type;
        e.well_formed = true;
        std::vector<std::string> files;
        std::string err;
        EXPECT_TRUE(entry_files(e, &files, &err)) << c.uri << err;
        EXPECT_EQ(files, c.files) << c.uri;
        EXPECT_EQ(entry_kind(e), c.kind) << c.uri;
    }
    MetatableEntry bad;
    bad.uri = "/dev/shm/";
    bad.raw_type = 9;
    std::vector<std::string> files;
    std::string err;
    EXPECT_FALSE(entry_files(bad, &files, &err));
    EXPECT_TRUE(files.empty());
}

TEST_F(ToolSupportTest, ReadsTheMetatableRecordsAndFlagsMalformedOnes) {
    std::string dir = scratch.path();
    pss2_db_t *meta = nullptr;
    ASSERT_EQ(create_nonvol_metatable(dir.c_str(), &meta), 0u);
    struct uriinfo view = {"v/one", "base/db", 77, 0, 0, 0, 2, 2};
    ASSERT_EQ(add_uriinfo_to_metatable(meta, &view), 0u);
    struct uriinfo lp = {"/dev/shm/l_lpss", "", 378, 0, 0, 0, 9, 1};
    ASSERT_EQ(add_uriinfo_to_metatable(meta, &lp), 0u);
    // An entry of the wrong length, as a damaged writer might leave.
    char k[] = "short";
    char v[10] = {0};
    pss2_datum_t kd{k, sizeof k}, vd{v, sizeof v};
    ASSERT_EQ(pss2_store(meta, &kd, &vd), 0u);
    ASSERT_EQ(pss2_close(meta), 0u);
    std::vector<MetatableEntry> entries;
    ASSERT_EQ(read_metatable(dir, &entries), 0u);
    ASSERT_EQ(entries.size(), 3u);
    // Key order.
    EXPECT_EQ(entries[0].uri, "/dev/shm/l_lpss");
    EXPECT_TRUE(entries[0].well_formed);
    EXPECT_EQ(entries[0].raw_type, 9u);
    EXPECT_EQ(entries[0].owner, 378u);
    EXPECT_EQ(entries[0].filekind, 1u);
    EXPECT_EQ(entries[1].uri, "short");
    EXPECT_FALSE(entries[1].well_formed);
    EXPECT_EQ(entries[2].uri, "v/one");
    EXPECT_EQ(entries[2].base, "base/db");
    EXPECT_EQ(entries[2].owner, 77u);
    EXPECT_EQ(entries[2].filekind, 2u);
    EXPECT_NE(read_metatable(dir + "/nowhere", &entries), 0u);
}

}  // namespace
