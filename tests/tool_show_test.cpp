// rerido2vore show: each kind of snapshot file decoded by its layout, the
// limits on a large file, a failure mark, a damaged file, and the program's
// exit statuses and JSON.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_contents.h"
#include "tests/container_bytes.h"
#include "tool_support.h"

using namespace rerido::tool;

namespace {

class ToolShowTest : public tool_test::ToolTest {
protected:
    // A snapshot of one exclusive database with three entries (one value
    // of 100 bytes) and one LSDB with two versions of one key, the second
    // a deletion.
    // Written by the program's snapshot command, so that this process
    // holds only the stand-in's store and the tool's support library.
    std::string snapshot() {
        const std::string dir = scratch.sub("snap"), pop = scratch.file("show.pop");
        std::ofstream(pop) << "db excl db/x owner=7 keys=0\n"
                              "put db/x k1 v1\nput db/x k2 " +
                                  std::string(100, 'z') +
                                  "\nput db/x k3 v3\n"
                                  "db lsdb sdb/l owner=9 keys=0 versions=0\n"
                                  "ver sdb/l 1 key one\ndel sdb/l 2 key\n";
        const tool_test::ToolRun r = tool({"snapshot", "--dir", dir, "--population", pop});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return dir;
    }
    static std::string field(const ShownRecord &r, const std::string &name) {
        for (const RecordField &f : r.fields)
            if (f.name == name) return f.text;
        return "<none>";
    }
    static std::vector<std::string> kinds(const FileContents &c) {
        std::vector<std::string> out;
        for (const ShownRecord &r : c.records) out.push_back(r.kind);
        return out;
    }
};

// Every file of the snapshot is named for what it is and its records are
// decoded by that file's layout.
TEST_F(ToolShowTest, DecodesEachKindOfFile) {
    const std::string dir = snapshot();
    struct Case {
        const char *file, *role, *database;
        std::vector<std::string> kinds;
    } cases[] = {
        {"pss2_metatable", "metatable", "", {"metatable entry", "metatable entry"}},
        {"x", "exclusive database or view", "db/x", {"entry", "entry", "entry"}},
        {"l",
         "LSDB view snapshot",
         "sdb/l",
         {"view record", "view record", "special record", "special record", "special record"}},
        {"l_LSDB_", "LSDB base snapshot", "sdb/l_LSDB_", {}},
    };
    for (const Case &c : cases) {
        const FileContents fc = read_file_contents(dir + "/" + c.file, ShowLimits());
        EXPECT_EQ(fc.error, "") << c.file;
        EXPECT_TRUE(fc.intact) << c.file;
        EXPECT_EQ(fc.role, c.role) << c.file;
        EXPECT_EQ(fc.database, c.database) << c.file;
        EXPECT_EQ(kinds(fc), c.kinds) << c.file;
    }
    const FileContents mt = read_file_contents(dir + "/pss2_metatable", ShowLimits());
    EXPECT_EQ(field(mt.records[0], "uri"), "db/x");
    EXPECT_EQ(field(mt.records[1], "database_kind"), "lsdb");
    EXPECT_EQ(field(mt.records[1], "owner"), "9");

    const FileContents view = read_file_contents(dir + "/l", ShowLimits());
    EXPECT_EQ(field(view.records[0], "version"), "1");
    EXPECT_EQ(field(view.records[0], "value"), "one");
    EXPECT_EQ(field(view.records[1], "op"), "delete");
    EXPECT_EQ(field(view.records[1], "value"), "<none>");
    EXPECT_EQ(field(view.records[2], "name"), "lsdb_curr_token_lsdb");
    EXPECT_EQ(field(view.records[2], "value"), "2");
    EXPECT_EQ(field(view.records[4], "value"), "2");  // view records
}

// Past the limit records are counted, not kept, except an LSDB view's
// special records; long values are cut and counted.
TEST_F(ToolShowTest, LimitsWhatALargeFileShows) {
    const std::string dir = snapshot();
    ShowLimits lim;
    lim.records = 1;
    lim.value_bytes = 10;
    const FileContents x = read_file_contents(dir + "/x", lim);
    EXPECT_EQ(x.total_records, 3u);
    EXPECT_EQ(x.records.size(), 1u);
    EXPECT_EQ(x.left_out, 2u);
    lim.records = 2;
    const FileContents cut = read_file_contents(dir + "/x", lim);
    ASSERT_EQ(cut.records.size(), 2u);
    EXPECT_EQ(cut.shortened, 1u);
    EXPECT_EQ(field(cut.records[1], "value"), std::string(10, 'z'));
    EXPECT_TRUE(cut.records[1].fields.back().cut);
    EXPECT_EQ(cut.records[1].fields.back().length, 100u);

    lim.records = 0;
    const FileContents view = read_file_contents(dir + "/l", lim);
    ASSERT_EQ(kinds(view), std::vector<std::string>(3, "special record"));
    EXPECT_EQ(view.records[0].index, 3u);
    EXPECT_EQ(view.left_out, 2u);
}

// A failed snapshot's mark is decoded as such; a file cut short shows the
// records before the damage and says where it is.
TEST_F(ToolShowTest, FailureMarkAndDamage) {
    const std::string dir = snapshot();
    ASSERT_EQ(tool_test::mark_snapshot_failed(dir, PSS2_ERR_NO_SPACE, "db/x"), 0u);
    const FileContents mt = read_file_contents(dir + "/pss2_metatable", ShowLimits());
    ASSERT_FALSE(mt.records.empty());
    EXPECT_EQ(mt.records[0].kind, "failure mark");
    EXPECT_EQ(field(mt.records[0], "database"), "db/x");
    EXPECT_EQ(mt.records[0].fields[0].number, PSS2_ERR_NO_SPACE);

    const std::string whole = tool_test::read_file(dir + "/x");
    const std::string cut_path = scratch.file("cut");
    std::ofstream(cut_path, std::ios::binary) << whole.substr(0, whole.size() - 20);
    const FileContents cut = read_file_contents(cut_path, ShowLimits());
    EXPECT_EQ(cut.error, "");
    EXPECT_FALSE(cut.intact);
    EXPECT_NE(cut.damage.find("at offset"), std::string::npos) << cut.damage;
    EXPECT_EQ(cut.role, "nonvolatile database");  // no metatable beside it
}

// A file whose checksums hold but whose entries break the rule a load
// applies to a table is damaged, as inspect and the stand-in's check say:
// its entries are shown, the verdict names the reason and the offset of
// the block, and the exit status is 1, in text and in JSON.
TEST_F(ToolShowTest, EntriesALoadRefusesMakeTheFileDamaged) {
    const pss_sim::FileHeader h = container_bytes::table_header(1, 4, 8);
    using container_bytes::record2;
    const struct {
        const char *name;
        std::string block;
        uint64_t records;
        bool intact;
    } cases[] = {
        {"sound", record2("a", "1") + record2("b", "2"), 2, true},
        {"out of key order", record2("b", "1") + record2("a", "2"), 2, false},
        {"an empty key", record2("", "1"), 1, false},
        {"a key over maxkeysz", record2("kkkkk", "1"), 1, false},
        {"a value over maxvalsz", record2("k", "vvvvvvvvv"), 1, false},
        {"tag 1 in a table file", record2("k", "1", 1), 1, false},
    };
    // The header has no URIs, so the one block begins at offset 56.
    const std::string damage = "an entry out of order or beyond the file's limits at offset 56";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch.file("table");
        std::ofstream(path, std::ios::binary)
            << container_bytes::Crafted::of(2, h).block(c.block).end(c.records).bytes;
        const FileContents fc = read_file_contents(path, ShowLimits());
        EXPECT_EQ(fc.error, "");
        EXPECT_EQ(fc.intact, c.intact);
        EXPECT_EQ(fc.total_records, c.records);
        EXPECT_EQ(fc.records.size(), c.records);
        EXPECT_EQ(fc.damage, c.intact ? "" : damage);

        const tool_test::ToolRun text = tool({"show", path});
        const tool_test::ToolRun json = tool({"show", "--json", path});
        const std::string verdict = std::to_string(c.records) + " records, " +
                                    (c.intact ? "intact" : "damaged: " + damage) + "\n";
        EXPECT_EQ(text.exit_status, c.intact ? 0 : 1) << text.err;
        EXPECT_EQ(json.exit_status, c.intact ? 0 : 1) << json.err;
        EXPECT_NE(text.out.find(verdict), std::string::npos) << text.out;
        EXPECT_NE(json.out.find(c.intact ? "\"intact\":true"
                                         : "\"intact\":false,\"damage\":\"" + damage + "\""),
                  std::string::npos)
            << json.out;
        EXPECT_EQ(text.err,
                  c.intact ? "" : "rerido2vore show: " + path + ": damaged: " + damage + "\n");
    }
}

TEST_F(ToolShowTest, ProgramExitStatusesAndJson) {
    const std::string dir = snapshot();
    struct Case {
        std::vector<std::string> args;
        int exit_status;
        const char *in_out;
    } cases[] = {
        {{"show", "--limit", "1", dir + "/x"}, 0, "... 2 records not shown (--limit 1)"},
        {{"show", "--json", dir + "/l"}, 0, "\"kind\":\"special record\""},
        {{"show", "--json", dir + "/missing"}, 1, "\"ok\":false"},
        {{"show", dir}, 1, ""},
        {{"show", "--limit", "x", dir + "/x"}, 2, ""},
        {{"show"}, 2, ""},
        {{"show", "-h"}, 0, "Exit status:"},
    };
    for (const Case &c : cases) {
        const tool_test::ToolRun r = tool(c.args);
        EXPECT_EQ(r.exit_status, c.exit_status) << c.args.back() << r.err;
        EXPECT_NE(r.out.find(c.in_out), std::string::npos) << c.args.back() << r.out;
    }
}

// A bare file name is a file of the current directory, as "./NAME" is:
// the same verdict on a file that is none, and the metatable beside it.
TEST_F(ToolShowTest, BareNameIsAFileOfTheCurrentDirectory) {
    const std::string dir = snapshot();
    std::ofstream(scratch.file("plain.txt")) << "hello\n";
    struct Case {
        std::string cwd;
        std::string file;
        int exit_status;
        std::string said;  // on stdout for 0, on stderr else
    } cases[] = {
        {scratch.path(), "plain.txt", 1,
         "plain.txt: not a readable snapshot file: not a store file"},
        {scratch.path(), "./plain.txt", 1,
         "plain.txt: not a readable snapshot file: not a store file"},
        {dir, "x", 0, "(as the metatable names it)"},
        {dir, "./x", 0, "(as the metatable names it)"},
    };
    for (const Case &c : cases) {
        const tool_test::ToolRun r = tool_test::run_tool(
            {"show", c.file}, scratch.path(), [&c] { return chdir(c.cwd.c_str()) == 0; });
        EXPECT_EQ(r.exit_status, c.exit_status) << c.file << r.err;
        EXPECT_NE((c.exit_status == 0 ? r.out : r.err).find(c.said), std::string::npos)
            << c.file << "\n"
            << r.out << r.err;
    }
}

}  // namespace
