// rerido2vore inspect on good and broken snapshot directories.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <rerido2vore/status.h>

#include "tool_support.h"

using tool_test::ToolRun;

namespace {

// Runs the tool's inspect command on snapshot directories and checks its exit status, its table,
// its JSON and its stderr. A test starts from a good snapshot made by the tool itself, then
// removes, cuts, flips or adds files, or marks the snapshot failed, so that the verdict can be
// tied to that one change. The helpers pick files by name from the real directory listing and find
// a file's row in the printed table. Most steps depend on order: the snapshot comes first, then
// the change, then the inspection.
class ToolInspectTest : public tool_test::ToolTest {
protected:
    // A snapshot of the tiny population, made by the tool itself.
    std::string make_snapshot() {
        std::string dir = scratch.sub("snap");
        ToolRun r = tool({"snapshot", "--generate", "tiny", "--seed", "3", "--dir", dir});
        // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that
        // returns void. After a failed snapshot the caller therefore goes on with the returned
        // directory.
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return dir;
    }
    // Files of dir whose names satisfy pred.
    template <class Pred>
    std::vector<std::string> files(const std::string &dir, Pred pred) {
        std::vector<std::string> out;
        // A directory that can't be opened gives an empty list, as does one without a match, so
        // callers assert that the list is not empty before they index it. Names come in readdir
        // order, which is unspecified, and those that begin with a dot are skipped.
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.' && pred(std::string(e->d_name))) out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }
    static bool ends_with(const std::string &s, const std::string &t) {
        // The size test must come first: with a shorter s the unsigned subtraction would wrap
        // round and compare would throw out_of_range.
        return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
    }
    // The line of the table that names file.
    static std::string row_of(const std::string &out, const std::string &file) {
        std::istringstream in(out);
        // The two spaces before the name and the one after it make the whole name match, so a
        // search for "l" does not stop at the row of "l_LSDB_". With no such row the result is
        // empty, which fails any later check of the row's ending.
        for (std::string l; std::getline(in, l);)
            if (l.find("  " + file + " ") != std::string::npos) return l;
        return "";
    }
};

TEST_F(ToolInspectTest, GoodSnapshotListsEveryFileAsIntact) {
    std::string dir = make_snapshot();
    ToolRun r = tool({"inspect", dir});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_NE(r.out.find("URI"), std::string::npos);
    EXPECT_NE(r.out.find(", 0 problems"), std::string::npos) << r.out;
    // Every file of the directory but the metatable is named by an entry
    // and intact.
    std::vector<std::string> names =
        files(dir, [](const std::string &n) { return n != "pss2_metatable"; });
    ASSERT_FALSE(names.empty());
    for (const std::string &n : names) {
        std::string row = row_of(r.out, n);
        EXPECT_FALSE(row.empty()) << n << " not listed\n" << r.out;
        // The verdict is the last word of the row; the leading space keeps a longer word that
        // merely ends in "ok" from passing.
        EXPECT_TRUE(ends_with(row, " ok")) << row;
    }
    // The kinds a snapshot records all appear, with the files they name.
    for (const char *kind :
         {" excl ", " view ", " lsdb ", " skeyview ", " type6 ", " type7 ", " lpss "})
        EXPECT_NE(r.out.find(kind), std::string::npos) << kind;
    EXPECT_EQ(r.out.find(" gsdb "), std::string::npos) << "GSDBs are not recorded";
    EXPECT_FALSE(
        files(dir, [](const std::string &n) { return n.rfind("mksdb.", 0) == 0; }).empty());

    // The directory is given with a "nonvolatile:" prefix here and as a plain path above, so both
    // spellings are covered.
    ToolRun j = tool({"inspect", "--json", "nonvolatile:" + dir});
    EXPECT_EQ(j.exit_status, 0) << j.err;
    EXPECT_NE(j.out.find("\"ok\":true"), std::string::npos);
    EXPECT_NE(j.out.find("\"problems\":0"), std::string::npos);
    EXPECT_EQ(j.out.front(), '{');
}

TEST_F(ToolInspectTest, MissingFileIsNamedAndFailsTheInspection) {
    std::string dir = make_snapshot();
    std::vector<std::string> bases =
        files(dir, [](const std::string &n) { return ends_with(n, "_LSDB_"); });
    ASSERT_FALSE(bases.empty());
    // Any LSDB base will do, so the first one listed is taken. The metatable is left as it was and
    // still names the file.
    ASSERT_EQ(unlink((dir + "/" + bases[0]).c_str()), 0);
    ToolRun r = tool({"inspect", dir});
    EXPECT_EQ(r.exit_status, 1);
    std::string row = row_of(r.out, bases[0]);
    EXPECT_TRUE(ends_with(row, " missing")) << r.out;
    // The newline belongs to the check: it pins the singular form and a count of exactly one,
    // since ", 11 problems" would not match.
    EXPECT_NE(r.out.find(", 1 problem\n"), std::string::npos) << r.out;
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("1 problem"), std::string::npos);
}

TEST_F(ToolInspectTest, DamagedFileIsNamedAndFailsTheInspection) {
    std::string dir = make_snapshot();
    // LSDB bases also may carry "_db_" in their names, so they are excluded by their ending.
    std::vector<std::string> excl = files(dir, [](const std::string &n) {
        return n.find("_db_") != std::string::npos && !ends_with(n, "_LSDB_");
    });
    ASSERT_FALSE(excl.empty());
    // One flipped byte in the middle of the largest one.
    std::string victim;
    off_t biggest = 0;
    for (const std::string &n : excl) {
        struct stat sb;
        stat((dir + "/" + n).c_str(), &sb);
        // The comma joins both assignments under the one if. Since biggest starts at 0, an empty
        // file is never chosen, and of equal sizes the first listed stays.
        if (sb.st_size > biggest) biggest = sb.st_size, victim = n;
    }
    int fd = open((dir + "/" + victim).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char b;
    ASSERT_EQ(pread(fd, &b, 1, biggest / 2), 1);
    // XOR with a nonzero value changes the byte whatever it held, for example 0x00 to 0x5a and
    // 0x5a to 0x00. It is written back at the same offset, so the file keeps its length and only
    // its contents differ.
    b ^= 0x5a;
    ASSERT_EQ(pwrite(fd, &b, 1, biggest / 2), 1);
    close(fd);
    ToolRun r = tool({"inspect", dir});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(ends_with(row_of(r.out, victim), " damaged")) << r.out;
    EXPECT_EQ(r.err_lines().size(), 1u) << r.err;
    ToolRun j = tool({"inspect", "--json", dir});
    EXPECT_EQ(j.exit_status, 1);
    EXPECT_NE(j.out.find("\"verdict\":\"damaged\""), std::string::npos);
    EXPECT_NE(j.out.find("\"ok\":false"), std::string::npos);
}

// A directory that is no snapshot gets one line and exit status 1, and no
// table.
TEST_F(ToolInspectTest, NoUsableMetatableIsOneLineAndFailure) {
    std::string good = make_snapshot();
    std::string meta = tool_test::read_file(good + "/pss2_metatable");
    ASSERT_GT(meta.size(), 64u);
    struct Case {
        const char *name;
        std::string contents;  // of pss2_metatable; empty: none
        const char *message;
    } cases[] = {
        {"absent", "", "no metatable"},
        {"cut", meta.substr(0, meta.size() / 2), "damaged"},
        {"flipped", meta.substr(0, 40) + static_cast<char>(meta[40] ^ 1) + meta.substr(41),
         "damaged"},
        {"text", "not a metatable\n", "damaged"},
    };
    for (const Case &c : cases) {
        std::string dir = scratch.sub(c.name);
        if (!c.contents.empty()) {
            std::ofstream(dir + "/pss2_metatable", std::ios::binary) << c.contents;
        }
        ToolRun r = tool({"inspect", dir});
        EXPECT_EQ(r.exit_status, 1) << c.name;
        EXPECT_TRUE(r.out.empty()) << c.name << ": " << r.out;
        ASSERT_EQ(r.err_lines().size(), 1u) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    }
    ToolRun r = tool({"inspect", scratch.path() + "/nowhere"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err,
              "rerido2vore inspect: " + scratch.path() + "/nowhere: No such file or directory\n");
}

// A metatable key holding a NUL before its end is a malformed entry; the
// text output shows its bytes escaped, as the dump shows odd bytes, so
// neither the table, the problem, the verdict nor the stderr line is cut
// at the NUL.
TEST_F(ToolInspectTest, KeyWithANulIsShownEscapedWithItsProblem) {
    const std::string dir = make_snapshot();
    const char key[] = "c/z\0q";  // and the terminating NUL
    const std::string value(PSS2_METATABLE_REC_SIZE, '\0');
    ASSERT_EQ(tool_test::store_metatable_record(dir, key, sizeof key, value.data(),
                                                static_cast<uint32_t>(value.size())),
              0u);
    const ToolRun r = tool({"inspect", dir});
    EXPECT_EQ(r.exit_status, 1);
    const std::string problem = "c/z\\x00q: malformed entry (metatable entry)";
    EXPECT_EQ(r.out.find('\0'), std::string::npos);
    EXPECT_NE(r.out.find("\nc/z\\x00q "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  " + problem + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("verdict: 1 problem, the first: " + problem + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "rerido2vore inspect: " + dir + ": 1 problem, the first: " + problem + "\n");
}

// A directory whose snapshot failed is said to be one, with the status and
// the database in progress, even when every file it names is intact.
TEST_F(ToolInspectTest, FailedSnapshotIsNamedAndFailsTheInspection) {
    struct Case {
        uint32_t status;
        const char *uri;
        const char *text;  // expected in the line on stderr
    } cases[] = {
        {PSS2_ERR_NO_SPACE, "cfg/big", "snapshot failed: no space left on device: 0x80480014"},
        {PSS2_ERR_IO, "", "snapshot failed: 0x80480006"},
    };
    for (const Case &c : cases) {
        std::string dir = make_snapshot();
        // The same directory passes before it is marked, so the failure below can come only from
        // the mark.
        ASSERT_EQ(tool(std::vector<std::string>{"inspect", dir}).exit_status, 0);
        ASSERT_EQ(tool_test::mark_snapshot_failed(dir, c.status, c.uri), 0u);
        ToolRun r = tool({"inspect", dir});
        EXPECT_EQ(r.exit_status, 1) << c.text;
        ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("a restore refuses"), std::string::npos) << r.err;
        // Both sides are booleans: the phrase must appear when a database was in progress and must
        // be absent when the uri is empty.
        EXPECT_EQ(r.err.find(" while writing") != std::string::npos, c.uri[0] != '\0') << r.err;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(", 0 problems"), std::string::npos) << "the files stay intact\n"
                                                                 << r.out;

        ToolRun j = tool({"inspect", "--json", dir});
        EXPECT_EQ(j.exit_status, 1);
        // JSON gives the status as an unsigned decimal, while the text uses hex: 0x80480014
        // appears here as 2152202260.
        EXPECT_NE(
            j.out.find("\"snapshot\":{\"failed\":true,\"status\":" + std::to_string(c.status)),
            std::string::npos)
            << j.out;
        EXPECT_NE(j.out.find("\"database\":\"" + std::string(c.uri) + "\""), std::string::npos)
            << j.out;
        EXPECT_NE(j.out.find("\"ok\":false"), std::string::npos);
        // make_snapshot uses the same directory name in the next round, which must not start with
        // this round's failure mark.
        std::filesystem::remove_all(dir);
    }
}

// A check before an upgrade: the damaged file's reason and offset, a
// stray flat file that a restore would rebuild, other files and the
// store's temporary files listed apart; one verdict line; --quiet prints
// nothing and says it in the exit status alone.
TEST_F(ToolInspectTest, ProblemsAreNamedWithReasonOffsetAndVerdict) {
    std::string dir = make_snapshot();
    std::vector<std::string> bases =
        files(dir, [](const std::string &n) { return ends_with(n, "_LSDB_"); });
    ASSERT_FALSE(bases.empty());
    const std::string base = dir + "/" + bases[0];
    const std::string bytes = tool_test::read_file(base);
    // A stray flat file: a flat snapshot of a database the metatable does not name.
    ASSERT_EQ(pss_sim_create("stray/db", 3, 1, nullptr, nullptr), 0u);
    {
        uint32_t st = 0;
        pss2_db_t *src = pss2_open("volatile:stray/db", PSS2_OPEN_READ, 0, nullptr, nullptr, &st);
        ASSERT_EQ(st, 0u);
        pss2_db_t *dst =
            pss2_open(("flatfile:" + dir + "/db").c_str(), 0x12, 0, nullptr, nullptr, &st);
        ASSERT_EQ(st, 0u);
        EXPECT_EQ(pss2_snapshot(src, dst), 0u);
        EXPECT_EQ(pss2_close(dst), 0u);
        EXPECT_EQ(pss2_close(src), 0u);
    }
    std::ofstream(dir + "/notes.txt") << "operator notes\n";
    std::ofstream(dir + "/.pss.tmp") << "";
    {
        ToolRun r = tool({"inspect", dir});
        EXPECT_EQ(r.exit_status, 1) << r.out;
        EXPECT_NE(
            r.out.find(
                "  db: not named by the metatable (a restore would rebuild volatile:stray/db"),
            std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("notes.txt"), std::string::npos);
        EXPECT_EQ(r.out.find("notes.txt: "), std::string::npos) << "not a problem\n" << r.out;
        EXPECT_NE(r.out.find("never restored):\n  .pss.tmp\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nverdict: 1 problem, the first: db: not named"), std::string::npos)
            << r.out;
    }
    ASSERT_EQ(unlink((dir + "/db").c_str()), 0);
    std::ofstream(base, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 5);
    ToolRun r = tool({"inspect", dir});
    EXPECT_EQ(r.exit_status, 1);
    const std::string line =
        bases[0] + ": cut short at offset " + std::to_string(bytes.size() - 13);
    EXPECT_NE(r.out.find("  " + line + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("verdict: 1 problem, the first: " + line), std::string::npos) << r.out;
    ToolRun j = tool({"inspect", "--json", dir});
    EXPECT_NE(j.out.find("\"problems\":[{\"file\":\"" + bases[0] +
                         "\",\"reason\":\"cut short\",\"offset\":" +
                         std::to_string(bytes.size() - 13) + "}]"),
              std::string::npos)
        << j.out;

    for (const std::string &d : {dir, scratch.path() + "/nowhere", base}) {
        ToolRun q = tool({"inspect", "--quiet", d});
        EXPECT_EQ(q.exit_status, 1) << d;
        EXPECT_EQ(q.out + q.err, "") << d;
    }
    std::ofstream(base, std::ios::binary | std::ios::trunc) << bytes;
    ToolRun q = tool({"inspect", "--quiet", dir});
    EXPECT_EQ(q.exit_status, 0) << q.err;
    EXPECT_EQ(q.out + q.err, "");
    EXPECT_EQ(tool({"inspect", base}).err,
              "rerido2vore inspect: " + base +
                  ": Not a directory (inspect takes a snapshot directory; 'show' decodes one "
                  "file)\n");
    EXPECT_EQ(tool({"inspect", base + "/x"}).err,
              "rerido2vore inspect: " + base + "/x: Not a directory\n");
}

// A snapshot filtered to views without their bases is intact (a restore
// can build the views over bases already in the store), but inspect says
// which bases a restore needs there, and the tool's restore into its
// empty store names the cause of its failure.
TEST_F(ToolInspectTest, ViewsWithoutTheirBasesAreNoted) {
    const std::string dir = scratch.sub("views");
    ASSERT_EQ(tool({"snapshot", "--generate", "tiny", "--filter-mode", "2", "--pattern", "views/",
                    "--dir", dir})
                  .exit_status,
              0);
    const std::string need[][2] = {{"views/cfg_view_0001", "ntp/acl/ntp_db_0001"},
                                   {"views/sys_view_0000", "lldp/snmp/lldp_db_0000"}};
    ToolRun r = tool({"inspect", dir});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("\nverdict: intact, but 2 views need bases this directory does not "
                         "hold: a restore into a store without them fails\n"),
              std::string::npos)
        << r.out;
    ToolRun j = tool({"inspect", "--json", dir});
    EXPECT_EQ(j.exit_status, 0) << j.err;
    std::string array = "\"views_without_base\":[";
    for (const auto &v : need) {
        EXPECT_NE(r.out.find("\nnote: view " + v[0] + " needs base " + v[1] +
                             ", which this directory does not hold: a restore into a store "
                             "without " +
                             v[1] + " fails\n"),
                  std::string::npos)
            << r.out;
        array += std::string(array.back() == '[' ? "" : ",") + "{\"view\":\"" + v[0] +
                 "\",\"base\":\"" + v[1] + "\"}";
    }
    EXPECT_NE(j.out.find(array + "]"), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("\"ok\":true"), std::string::npos) << j.out;

    ToolRun restore = tool({"restore", "--dir", dir});
    EXPECT_EQ(restore.exit_status, 1);
    EXPECT_NE(restore.err.find("0x80480002 (not found) (view " + need[0][0] + " needs base " +
                               need[0][1] + ", which " + dir +
                               " does not hold, nor the bases of 1 more views)"),
              std::string::npos)
        << restore.err;

    // A whole snapshot holds every base: no note.
    ToolRun whole = tool({"inspect", make_snapshot()});
    EXPECT_EQ(whole.out.find("note:"), std::string::npos) << whole.out;
    EXPECT_NE(whole.out.find("\nverdict: intact\n"), std::string::npos) << whole.out;
}

}  // namespace
