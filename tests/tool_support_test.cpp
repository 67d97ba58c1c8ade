// The tool's pieces: dump comparison, snapshot file names, metatable reading.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rerido2vore/rerido2vore.h>

#include "container.h"
#include "dump_compare.h"
#include "failure_subject.h"
#include "pss_sim.h"
#include "pss_store.h"
#include "snapshot_files.h"
#include "snapshot_inspect.h"
#include "tests/container_bytes.h"
#include "tool_support.h"

using namespace rerido::tool;

namespace {

// A file damaged one way, and what the damage detail must say of it.
struct DamageCase {
    // Doubles as the file name in the scratch directory and as the label of a failed check, so it
    // must be usable as a file name and should differ from the other names in its list.
    const char *name;
    std::string bytes;
    // One of the PSS_SIM_DAMAGE_ values. It also settles the expected status: PSS_SIM_DAMAGE_NONE
    // means 0, another reason means PSS2_ERR_DAMAGED.
    uint32_t reason;
    // Where the frame that fails begins, not where the changed byte lies; 0 for a fault in the
    // header and for an intact file.
    uint64_t offset;
};

// Fixture for tests that run the tool's pieces inside the test process, against the simulated
// store and files in a scratch directory of their own.
class ToolSupportTest : public ::testing::Test {
protected:
    void SetUp() override {
        pss_sim_reset();
        // A fatal failure here makes the framework skip the test body, so no test goes on to build
        // paths from an empty directory name.
        ASSERT_FALSE(scratch.path().empty());
    }
    void TearDown() override {
        // The count is read before the reset, so that it is the one the test itself left behind.
        EXPECT_EQ(pss_sim_open_handles(), 0);
        pss_sim_reset();
    }
    // A metatable in the scratch directory holding these records.
    void write_metatable(std::initializer_list<struct uriinfo> records) {
        pss2_db_t *meta = nullptr;
        // An ASSERT in a helper returns from the helper alone. The test is marked failed but goes
        // on, and then meets the missing metatable in its own checks.
        ASSERT_EQ(create_nonvol_metatable(scratch.path().c_str(), &meta), 0u);
        // The loop copies each record because the elements of an initializer_list are const, while
        // the call is given a pointer to a record that is not.
        for (struct uriinfo r : records) ASSERT_EQ(add_uriinfo_to_metatable(meta, &r), 0u);
        // Closed before returning, since tests open the same metatable again by its path and
        // TearDown counts a handle left open as a failure.
        ASSERT_EQ(pss2_close(meta), 0u);
    }
    std::string write(const std::string &name, const std::string &text) {
        std::string p = scratch.path() + "/" + name;
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before the path is handed back. An existing file of that name is
        // replaced, and NUL bytes in the text are kept.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // Each case's file is told apart by its reason and offset, always with
    // the reader's own verdict.
    void expect_damage_named(const std::vector<DamageCase> &cases) {
        for (const DamageCase &c : cases) {
            const std::string path = write(c.name, c.bytes);
            // Cleared for each case, so a reason or offset left from the case before cannot pass
            // for this one's.
            pss_sim_damage_detail d{};
            const uint32_t st = pss_sim_verify_file_detail(path.c_str(), &d);
            // The detailed check must not judge differently from the plain one: both run on the
            // same file and have to return the same status.
            EXPECT_EQ(st, pss_sim_verify_file(path.c_str(), nullptr)) << c.name;
            EXPECT_EQ(st, c.reason == PSS_SIM_DAMAGE_NONE ? 0u : PSS2_ERR_DAMAGED) << c.name;
            EXPECT_EQ(d.reason, c.reason) << c.name << ": " << pss_sim_damage_text(d.reason);
            EXPECT_EQ(d.offset, c.offset) << c.name;
        }
    }
    tool_test::Scratch scratch;
};

// Five databases in dump form. The LSDB s/l and its base s/l_LSDB_ are separate entries with the
// same uuid, and the quote inside q"uote is escaped in the text. The last line, "end", is what
// marks the dump as complete.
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
    // Names are indexed unescaped: the dump text has a backslash before the quote, the key has
    // none.
    EXPECT_EQ(before.dbs.count("q\"uote"), 1u);
    // The same store in another order of lines would be another dump; here
    // one value changed, one LSDB base lost, one database not asked about
    // gone.
    std::string changed = kBefore;
    // 7 is the length of "k" "v" with its four quotes and the blank. The replacement is just as
    // long, so only the value of a/x changes.
    changed.replace(changed.find("\"k\" \"v\""), 7, "\"k\" \"w\"");
    // Cuts from the heading of the LSDB base up to the next heading, which removes that whole
    // section and leaves s/l itself in place.
    changed.erase(changed.find("database \"s/l_LSDB_\""),
                  changed.find("database \"q") - changed.find("database \"s/l_LSDB_\""));
    // The cut stops before "end", because without that line index_dump would refuse the text
    // instead of indexing it.
    changed.erase(changed.find("database \"gone\""),
                  changed.find("end\n") - changed.find("database \"gone\""));
    ASSERT_TRUE(index_dump(write("after", changed), &after, &err)) << err;
    std::vector<std::string> names;
    // The names are appended to the list. With true, as for s/l below, the name of the LSDB base
    // is added after the database's own, so three calls give four names.
    carried_dump_names("a/x", false, &names);
    carried_dump_names("s/l", true, &names);
    carried_dump_names("q\"uote", false, &names);
    // A name that neither dump holds. It is reported once, as missing before the snapshot, and not
    // a second time for the dump after it.
    names.push_back("never");
    EXPECT_EQ(names, (std::vector<std::string>{"a/x", "s/l", "s/l_LSDB_", "q\"uote", "never"}));
    // Differences come in the order of the names asked for. Of the five names, s/l and q"uote are
    // the same in both dumps and give no entry, which leaves three. The lost database "gone" is
    // not among the names and so is not reported.
    std::vector<DumpDifference> d = compare_dumps(before, after, names);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].uri, "a/x");
    EXPECT_EQ(d[0].what, "differs");
    EXPECT_EQ(d[1].uri, "s/l_LSDB_");
    EXPECT_EQ(d[1].what, "missing after restore");
    EXPECT_EQ(d[2].uri, "never");
    EXPECT_EQ(d[2].what, "missing before snapshot");
    // "never" is left out here, since it would be reported even when a dump is compared with
    // itself.
    EXPECT_TRUE(compare_dumps(before, before, {"a/x", "s/l", "s/l_LSDB_", "q\"uote"}).empty());
}

TEST_F(ToolSupportTest, RefusesWhatIsNotACompleteDump) {
    DumpIndex idx;
    std::string err;
    std::string cut = kBefore;
    cut.resize(cut.size() - 4);  // no "end"
    // Three ways to be incomplete: no text at all, a wrong first line, and a dump whose sections
    // are whole but whose last line is absent. They share one message.
    for (const std::string &text : {std::string(), std::string("hello\n"), cut}) {
        EXPECT_FALSE(index_dump(write("bad", text), &idx, &err)) << text;
        EXPECT_NE(err.find("not a complete dump"), std::string::npos) << err;
    }
    // A file that cannot be opened gets a message of its own, so a wrong path is not mistaken for
    // a broken dump.
    EXPECT_FALSE(index_dump(scratch.path() + "/none", &idx, &err));
    EXPECT_NE(err.find("cannot open"), std::string::npos);
}

TEST_F(ToolSupportTest, FilesNamedByEachKindOfEntry) {
    struct Case {
        const char *uri;
        uint32_t raw_type;
        const char *kind;
        // The expected names in order. An empty list means that the entry names no file, which
        // still counts as success.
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
    // Mostly the file is named by the last component of the URI, so a/b/c gives "c". Type 7 uses
    // the whole URI with the slash written as %2F. Raw type 4 covers two kinds, told apart by the
    // URI: x_SKEYVIEW_1 is a skeyview without files, cfg1 an LSDB with two. 0x20009 gives the same
    // kind as 9, so the higher bit plays no part in it. The unknown type 12 is shown by number and
    // is no error.
    for (const Case &c : cases) {
        MetatableEntry e;
        e.uri = c.uri;
        e.raw_type = c.raw_type;
        // Set by hand because these entries are built here and not decoded from a metatable.
        e.well_formed = true;
        std::vector<std::string> files;
        std::string err;
        EXPECT_TRUE(entry_files(e, &files, &err)) << c.uri << err;
        EXPECT_EQ(files, c.files) << c.uri;
        EXPECT_EQ(entry_kind(e), c.kind) << c.uri;
    }
    MetatableEntry bad;
    // Nothing follows the last slash, so there is no name to take for a file. This is a failure,
    // unlike the kinds above that name no file.
    bad.uri = "/dev/shm/";
    bad.raw_type = 9;
    std::vector<std::string> files;
    std::string err;
    EXPECT_FALSE(entry_files(bad, &files, &err));
    EXPECT_TRUE(files.empty());
}

TEST_F(ToolSupportTest, ReadsTheMetatableRecordsAndFlagsMalformedOnes) {
    std::string dir = scratch.path();
    // The numbers that are read back below are the third, the owner (77 and 378), and the last
    // two, the raw type and the filekind (2 and 2, 9 and 1).
    write_metatable(
        {{"v/one", "base/db", 77, 0, 0, 0, 2, 2}, {"/dev/shm/l_lpss", "", 378, 0, 0, 0, 9, 1}});
    // An entry of the wrong length, as a damaged writer might leave.
    char k[] = "short";
    // Ten bytes are not the length of a record. The key's size counts its closing NUL, yet the URI
    // must read back as plain "short".
    char v[10] = {0};
    // This opens the metatable that write_metatable made, so it has to come after it.
    ASSERT_EQ(tool_test::store_metatable_record(dir, k, sizeof k, v, sizeof v), 0u);
    std::vector<MetatableEntry> entries;
    // A malformed record does not fail the read. It is returned like the others with well_formed
    // false, so the caller decides what it means.
    ASSERT_EQ(read_metatable(dir, &entries), 0u);
    // Asserted, because the lines below index three entries. Their order is not that of storing:
    // v/one was stored first but comes last, as '/' sorts before 's' and 's' before 'v'.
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

// The failure mark is no database: it is read apart from the entries, and
// a mark too short to decode stays visible as a malformed entry.
TEST_F(ToolSupportTest, FailureMarkIsReadApartFromTheEntries) {
    std::string dir = scratch.path();
    // Type 6: an entry that names no file, so only the mark can fail the
    // inspection.
    write_metatable({{"a/one", "", 5, 0, 0, 0, 6, 2}});
    // The raw type has a bit set above the type number 3, to show that the mark keeps the value
    // whole.
    ASSERT_EQ(tool_test::mark_snapshot_failed(dir, PSS2_ERR_NO_SPACE, "b/two", 0x10003), 0u);

    std::vector<MetatableEntry> entries;
    std::optional<rerido::FailureMark> mark;
    // With a third argument the mark is delivered there and is not counted among the entries, so
    // only a/one remains in the list.
    ASSERT_EQ(read_metatable(dir, &entries, &mark), 0u);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].uri, "a/one");
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->status, PSS2_ERR_NO_SPACE);
    EXPECT_EQ(mark->raw_type, 0x10003u);
    EXPECT_STREQ(mark->uri, "b/two");

    // The directory is accepted with the nonvolatile: prefix, as here, and also as a plain path,
    // as in the test of shared last components.
    InspectFindings r = inspect_snapshot_dir("nonvolatile:" + dir);
    EXPECT_TRUE(r.fatal.empty()) << r.fatal;
    ASSERT_TRUE(r.failure.has_value());
    // No problem is counted, yet ok() is false: the mark alone is enough to fail the snapshot.
    EXPECT_EQ(r.problems, 0u);
    EXPECT_FALSE(r.ok());
    // A search from the back that starts at position 0 can match only at the very beginning, so
    // the result 0 means that the text begins with these words.
    EXPECT_EQ(failed_snapshot_text(*r.failure)
                  .rfind("snapshot failed: no space left on device: 0x80480014", 0),
              0u)
        << failed_snapshot_text(*r.failure);
    EXPECT_NE(failed_snapshot_text(*r.failure).find(" while writing b/two"), std::string::npos);

    // A value under the mark's key that is too short to be one.
    char shortv[8] = {0};
    // Stored under the same key, this value replaces the good mark instead of joining it.
    ASSERT_EQ(tool_test::store_metatable_record(dir, rerido::kFailureMarkKey,
                                                rerido::kFailureMarkKeyLen, shortv, sizeof shortv),
              0u);
    // Both outputs still hold the results of the first read. The call has to empty the mark and
    // replace the list: entries added to the old ones would make three, not two.
    ASSERT_EQ(read_metatable(dir, &entries, &mark), 0u);
    EXPECT_FALSE(mark.has_value());
    ASSERT_EQ(entries.size(), 2u);
    // The mark's key sorts before a/one, so the malformed entry comes first.
    EXPECT_FALSE(entries[0].well_formed);
    EXPECT_FALSE(inspect_snapshot_dir(dir).ok());
}

TEST_F(ToolSupportTest, SharedLastComponentsAreInspectedUnderTheFilesTheSnapshotWrote) {
    // Two exclusive databases and an LSDB end in "t": the first keeps the
    // plain name, the later ones were written under derived names.
    pss_sim_reset();
    // The order of creation matters: db1/t is to be the one that gets the plain file name "t".
    ASSERT_EQ(pss_sim_create("db1/t", PSS2_TYPE_EXCL, 1, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_create("db2/t", PSS2_TYPE_EXCL, 2, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_create("db3/t", PSS2_TYPE_LSDB, 3, nullptr, nullptr), 0u);
    const uint32_t verinfo[1] = {0};
    ASSERT_EQ(pss2_snapshot_all_kernel2file(scratch.path().c_str(), nullptr, nullptr, 0, verinfo),
              0u);
    // The inspection has to find the files under the names the snapshot gave them. Going by the
    // last component alone, it would look for all three databases under "t".
    InspectFindings r = inspect_snapshot_dir(scratch.path());
    EXPECT_TRUE(r.fatal.empty()) << r.fatal;
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.problems, 0u);
    // One file for each exclusive database and two for the LSDB: 1 + 1 + 2. The metatable is not
    // counted.
    EXPECT_EQ(r.files, 4u);
}

// Directories that no snapshot writes, yet whose files all pass their
// checksums: inspect fails each, naming the entry or file and why, as the
// restore of it fails.
TEST_F(ToolSupportTest, InspectFailsWhatTheRestoreRefuses) {
    const std::string dir = scratch.path();
    // An exclusive database's file x holding one entry.
    auto db_file = [&](const std::string &name) {
        pss_sim_reset();
        ASSERT_EQ(pss_sim_create("src", PSS2_TYPE_EXCL, 1, nullptr, nullptr), 0u);
        ASSERT_EQ(pss_sim_put("src", "k", 1, "v", 1), 0u);
        uint32_t st = 0;
        pss2_db_t *src = pss2_open("volatile:src", PSS2_OPEN_READ, 0, nullptr, nullptr, &st);
        ASSERT_EQ(st, 0u);
        pss2_db_t *dst = pss2_open(("nonvolatile:" + dir + "/" + name).c_str(), PSS2_OPEN_CREATE, 1,
                                   nullptr, nullptr, &st);
        ASSERT_EQ(st, 0u);
        EXPECT_EQ(pss2_snapshot(src, dst), 0u);
        EXPECT_EQ(pss2_close(dst), 0u);
        EXPECT_EQ(pss2_close(src), 0u);
    };
    // The file of an exclusive database whose entries are out of key order.
    auto unordered_file = [&](const std::string &name) {
        const pss_sim::FileHeader h = container_bytes::table_header(1, 8, 16);
        const std::string block =
            container_bytes::record2("b", "1") + container_bytes::record2("a", "2");
        write(name, container_bytes::Crafted::of(2, h).block(block).end(2).bytes);
    };
    const struct {
        const char *name;
        std::vector<struct uriinfo> records;
        std::vector<std::string> files;    // exclusive-database files
        std::string unordered;             // a file crafted out of order, or ""
        std::string problem_file, reason;  // the first problem inspect names
    } rows[] = {
        {"an exclusive and an LPSS database name one file",
         {{"cfg/x", "", 1, 0, 0, 0, PSS2_TYPE_EXCL, PSS2_FILEKIND_NONVOL},
          {"lp/x", "", 2, 0, 0, 0, PSS2_TYPE_LPSS, PSS2_FILEKIND_NONVOL}},
         {"x"},
         "",
         "lp/x",
         "names file x of cfg/x, which no snapshot writes for both: a restore refuses it"},
        {"an exclusive database named like the metatable",
         {{"m/pss2_metatable", "", 1, 0, 0, 0, PSS2_TYPE_EXCL, PSS2_FILEKIND_NONVOL}},
         {},
         "",
         "m/pss2_metatable",
         "names file pss2_metatable of the metatable, which no snapshot writes for both: a "
         "restore refuses it"},
        {"a view over itself",
         {{"v/self", "v/self", 1, 0, 0, 0, PSS2_TYPE_VIEW, PSS2_FILEKIND_NONVOL}},
         {"self"},
         "",
         "v/self",
         "its chain of bases comes back to a view of the chain: no restore builds it"},
        {"views over each other",
         {{"v/a", "v/b", 1, 0, 0, 0, PSS2_TYPE_VIEW, PSS2_FILEKIND_NONVOL},
          {"v/b", "v/a", 1, 0, 0, 0, PSS2_TYPE_VIEW, PSS2_FILEKIND_NONVOL}},
         {"a", "b"},
         "",
         "v/a",
         "its chain of bases comes back to a view of the chain: no restore builds it"},
        {"entries out of key order",
         {{"d/u", "", 1, 0, 0, 0, PSS2_TYPE_EXCL, PSS2_FILEKIND_NONVOL}},
         {},
         "u",
         "u",
         "an entry out of order or beyond the file's limits"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        for (const std::string &f : row.files) db_file(f);
        if (!row.unordered.empty()) unordered_file(row.unordered);
        pss_sim_reset();
        pss2_db_t *meta = nullptr;
        ASSERT_EQ(create_nonvol_metatable(dir.c_str(), &meta), 0u);
        for (struct uriinfo r : row.records) ASSERT_EQ(add_uriinfo_to_metatable(meta, &r), 0u);
        ASSERT_EQ(pss2_close(meta), 0u);

        InspectFindings r = inspect_snapshot_dir(dir);
        EXPECT_TRUE(r.fatal.empty()) << r.fatal;
        EXPECT_FALSE(r.ok());
        ASSERT_FALSE(r.problem_list.empty());
        EXPECT_EQ(r.problem_list.front().file, row.problem_file);
        EXPECT_EQ(r.problem_list.front().reason, row.reason);
        int32_t count = 0;
        EXPECT_NE(pss2_snapshot_all_file2kernel(dir.c_str(), &count), 0u);
        pss_sim_reset();
    }
}

// A view's or exclusive database's writer cuts "nonvolatile:<dir>/<name>"
// at 254 characters, and the restore names the metatable so too and
// refuses a path that cuts its name. An entry whose name a long path cuts
// away entirely fails, rather than name a file ""; inspect refuses the
// directory already where the metatable's name is cut, as the restore does.
TEST_F(ToolSupportTest, APathTooLongForTheNamesIsRefusedAsTheRestoreRefusesIt) {
    auto long_dir = [&](size_t length) {
        std::string dir = scratch.path();
        while (dir.size() < length)
            dir += "/" + std::string(std::min<size_t>(60, length - dir.size() - 1), 'd');
        EXPECT_EQ(dir.size(), length);
        std::filesystem::create_directories(dir);
        return dir;
    };
    const std::string no_room = long_dir(241);
    ASSERT_EQ(name_as_written(no_room, "a"), "");
    const MetatableEntry entries[] = {
        {"cfg/a", true, PSS2_TYPE_EXCL, 1, "", PSS2_FILEKIND_NONVOL},
        {"v/a", true, PSS2_TYPE_VIEW, 1, "cfg/b", PSS2_FILEKIND_NONVOL},
    };
    for (const MetatableEntry &e : entries) {
        std::vector<std::string> names;
        std::string err;
        EXPECT_FALSE(entry_files(e, &names, &err, nullptr, &no_room)) << e.uri;
        EXPECT_EQ(err, "the path " + no_room +
                           " leaves no room for this database's file name: a restore from this "
                           "path refuses it");
        EXPECT_TRUE(names.empty());
        EXPECT_TRUE(entry_files(e, &names, &err)) << e.uri;
    }

    // The longest path whose metatable name is whole, and one more.
    write_metatable({{"cfg/a", "", 1, 0, 0, 0, PSS2_TYPE_EXCL, PSS2_FILEKIND_NONVOL}});
    for (size_t length : {227u, 228u}) {
        SCOPED_TRACE(length);
        const std::string dir = long_dir(length);
        std::filesystem::copy_file(scratch.path() + "/pss2_metatable", dir + "/pss2_metatable");
        const InspectFindings found = inspect_snapshot_dir(dir);
        int32_t count = 0;
        const uint32_t st = pss2_snapshot_all_file2kernel(dir.c_str(), &count);
        pss_sim_reset();
        if (length == 227) {
            EXPECT_EQ(found.fatal, "");
            ASSERT_EQ(found.problem_list.size(), 1u);
            EXPECT_EQ(problem_line(found.problem_list[0]), "a: missing");
            EXPECT_EQ(st, PSS2_ERR_NOT_FOUND);  // the file of cfg/a, not the metatable
            continue;
        }
        EXPECT_EQ(found.fatal, dir +
                                   ": the path leaves no room for the metatable's name "
                                   "(\"nonvolatile:DIR/pss2_metatable\" passes 254 characters): a "
                                   "restore from this path refuses it");
        EXPECT_NE(st, 0u);
        EXPECT_NE(st, PSS2_ERR_NOT_FOUND);
    }
}

// No snapshot writes a symbolic link, and a restore reads whatever file a
// link points to: inspect fails a directory holding one where a file goes.
TEST_F(ToolSupportTest, InspectFailsASymbolicLinkWhereAFileGoes) {
    const std::string dir = scratch.path() + "/snap";
    const std::string elsewhere = scratch.path() + "/elsewhere";
    std::filesystem::create_directory(dir);
    std::filesystem::create_directory(elsewhere);
    ASSERT_EQ(pss_sim_create("cfg/a", PSS2_TYPE_EXCL, 1, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_put("cfg/a", "k", 1, "v", 1), 0u);
    const uint32_t verinfo[1] = {0};
    ASSERT_EQ(pss2_snapshot_all_kernel2file(elsewhere.c_str(), nullptr, nullptr, 0, verinfo), 0u);
    ASSERT_EQ(pss2_snapshot_all_kernel2file(dir.c_str(), nullptr, nullptr, 0, verinfo), 0u);
    ASSERT_TRUE(inspect_snapshot_dir(dir).ok());

    // A data file.
    std::filesystem::remove(dir + "/a");
    std::filesystem::create_symlink(elsewhere + "/a", dir + "/a");
    InspectFindings r = inspect_snapshot_dir(dir);
    EXPECT_FALSE(r.ok());
    ASSERT_EQ(r.problem_list.size(), 1u);
    EXPECT_EQ(problem_line(r.problem_list[0]),
              "a: a symbolic link, which no snapshot writes (a restore would read the file it "
              "points to)");
    // The metatable.
    std::filesystem::remove(dir + "/pss2_metatable");
    std::filesystem::create_symlink(elsewhere + "/pss2_metatable", dir + "/pss2_metatable");
    r = inspect_snapshot_dir(dir);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.fatal, dir +
                           "/pss2_metatable: a symbolic link, which no snapshot writes (a restore "
                           "would read the file it points to)");
    pss_sim_reset();
}

// A sound file of another kind than the snapshot writes for its entry is
// no file the snapshot wrote there; a flat file would also come back, from
// the restore's flat-file conversion, as a database no entry names.
TEST_F(ToolSupportTest, InspectFailsAFileOfAnotherKindThanItsEntry) {
    const std::string dir = scratch.path();
    ASSERT_EQ(pss_sim_create("cfg/a", PSS2_TYPE_EXCL, 1, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_put("cfg/a", "k", 1, "v", 1), 0u);
    const uint32_t verinfo[1] = {0};
    ASSERT_EQ(pss2_snapshot_all_kernel2file(dir.c_str(), nullptr, nullptr, 0, verinfo), 0u);
    ASSERT_TRUE(inspect_snapshot_dir(dir).ok());
    uint32_t st = 0;
    pss2_db_t *src = pss2_open("volatile:cfg/a", PSS2_OPEN_READ, 0, nullptr, nullptr, &st);
    ASSERT_EQ(st, 0u);
    pss2_db_t *dst =
        pss2_open(("flatfile:" + dir + "/a").c_str(), PSS2_OPEN_CREATE, 1, nullptr, nullptr, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(pss2_snapshot(src, dst), 0u);
    EXPECT_EQ(pss2_close(dst), 0u);
    EXPECT_EQ(pss2_close(src), 0u);
    InspectFindings r = inspect_snapshot_dir(dir);
    EXPECT_FALSE(r.ok());
    ASSERT_EQ(r.problem_list.size(), 1u);
    EXPECT_EQ(problem_line(r.problem_list[0]),
              "a: a flat file where the snapshot writes a nonvolatile database for cfg/a");
    pss_sim_reset();
}

// The database a failed run was working on, from its module log: the first
// line that reports a failure of one, else the last one work started on.
TEST_F(ToolSupportTest, FailureSubjectIsTheDatabaseTheModuleLogNames) {
    // Put before each line below: 24 characters and a blank, the form of a module log line, which
    // failure_subject has to get past.
    const std::string t = "Wed Dec 23 19:47:34 2026 ";
    struct Case {
        const char *name;
        // Log lines in the order they were written, without timestamp and line end.
        std::vector<std::string> lines;
        // Empty where the failure belongs to no single database, even if earlier lines name one.
        const char *subject;
    } cases[] = {
        {"writer fails",
         {"pss2_snapshot_all_kernel2file: uri a/one uuid 1 size 3 nrkeys 1",
          "pss2_snapshot_all_kernel2file: uri b/big uuid 2 size 9 nrkeys 4",
          "write_excl_pss_or_view: failed to close nonvolatile:/d/big. ec 0x80480014",
          "pss2_snapshot_all_kernel2file: write snapshot of b/big type 3 failed. ec 0x80480014",
          "pss2_snapshot_all_kernel2file: close of metatable failed. ec 0x80480014",
          "pss2_snapshot_all_kernel2file: ec 0x80480014 count 1"},
         "b/big"},
        {"a URI with the words of the line in it",
         {"pss2_snapshot_all_kernel2file: write snapshot of x type 3/y type 2 type 3 failed. ec "
          "0x80480006"},
         "x type 3/y type 2"},
        {"recording fails",
         {"pss2_snapshot_all_kernel2file: uri c/rec uuid 2 size 9 nrkeys 4",
          "pss2_snapshot_all_kernel2file: save c/rec info in metatable failed. 0x80480006"},
         "c/rec"},
        {"the iterator fails after a database",
         {"pss2_snapshot_all_kernel2file: uri a/one uuid 1 size 3 nrkeys 1",
          "write_snapshot_to_file: uri a/one 0x3 type 3",
          "pss2_snapshot_all_kernel2file: ec 0x80480006 count 1"},
         "a/one"},
        {"registry copy fails",
         {"doing snapshot for src:volatile:/var/lpss/r_lpss dest:nonvolatile:/d/r_lpss",
          "zor_db_snapshot failed. Err: 0x80480014",
          "failed to snapshot all lpss databases under /d (2 done)"},
         "/var/lpss/r_lpss"},
        {"fast-pass copy fails",
         {"lpss_snapshot_all_to_pss: Snapshot volatile:/dev/shm/a_lpss into flatfile base DB "
          "flatfile:/d/a_lpss err 0x0.",
          "lpss_snapshot_all_to_pss: Snapshot volatile:/dev/shm/b_lpss into flatfile base DB "
          "flatfile:/d/b_lpss err 0x80480014.",
          "lpss_snapshot_all_to_pss: snapshot from volatile:/dev/shm/b_lpss to flatfile:/d/b_lpss "
          "failed. 0x80480014"},
         "/dev/shm/b_lpss"},
        {"metatable creation fails",
         {"create_nonvol_metatable: create uri nonvolatile:/d/pss2_metatable ec 0x80480014"},
         "/d/pss2_metatable"},
        {"metatable close fails after a complete walk",
         {"create_nonvol_metatable: create uri nonvolatile:/d/pss2_metatable ec 0x0",
          "pss2_snapshot_all_kernel2file: uri a/one uuid 1 size 3 nrkeys 1",
          "pss2_snapshot_all_kernel2file: close of metatable failed. ec 0x80480014"},
         "pss2_metatable"},
        {"leaving bulk mode fails: no one database",
         {"pss2_snapshot_all_kernel2file: uri a/one uuid 1 size 3 nrkeys 1",
          "pss2_snapshot_all_kernel2file: leaving bulk mode failed. ec 0x80480014"},
         ""},
        {"restore entry fails",
         {"read_pss_file2kernel: uri a/one. uuid 1 type 0x3 baseuri ()",
          "read_pss_file2kernel: uri db/two. uuid 1 type 0x4 baseuri ()",
          "create_lsdb: uri volatile:db/two ec 0x80480006 uuid 1 baseuri nonvolatile:/d"},
         "db/two"},
        {"restore without a metatable",
         {"pss2_snapshot_all_file2kernel: failed to open nonvolatile:/d/pss2_metatable."},
         "/d/pss2_metatable"},
        {"restore's flat-file pass fails",
         {"read_pss_file2kernel: uri a/one. uuid 1 type 0x3 baseuri ()",
          "call pss2_all_ff2volatile: dir: /d, count: 4"},
         ""},
        {"nothing named", {"pss2_snapshot_all_kernel2file: ec 0x80480006 count 0"}, ""},
    };
    // In "writer fails" the answer comes from "write snapshot of b/big", not from the file path in
    // the line before it. For "x type 3/y type 2 type 3 failed" the URI ends at the last " type ",
    // giving "x type 3/y type 2". In the fast pass the line for a_lpss ends in err 0x0 and is no
    // failure, so b_lpss is named. A failed bulk mode or flat-file pass gives no subject, although
    // a/one was the last database started. Prefixes such as volatile: are dropped.
    for (const Case &c : cases) {
        std::string log;
        for (const std::string &l : c.lines) log += t + l + "\n";
        EXPECT_EQ(failure_subject(log), c.subject) << c.name;
    }
}

}  // namespace

// A container file of version 1 with two records, and the offsets where
// its frames begin: header 56 bytes (no URIs), each record 10 + key +
// value + 4.
struct TwoRecordFile {
    // The path is that of the file as the writer left it; the bytes are the same records in the
    // version 1 layout, from which the damaged copies are made.
    std::string path, bytes;
    // With one-byte keys and three-byte values a record takes 10 + 1 + 3 + 4 = 18 bytes, so the
    // second begins at 74 and the end mark at 92.
    static constexpr uint64_t kFirst = 56, kSecond = 56 + 10 + 1 + 3 + 4,
                              kEnd = kSecond + 10 + 1 + 3 + 4;
};

// Writes a file with the records "a" = "one" and "b" = "two" at path.
void write_two_records(const std::string &path) {
    // Left at its defaults, with no URIs, which keeps the header at the 56 bytes that the offsets
    // are counted from.
    pss_sim::FileHeader hdr;
    std::unique_ptr<pss_sim::ContainerWriter> w;
    EXPECT_EQ(pss_sim::ContainerWriter::create(path, hdr, &w), 0u);
    EXPECT_EQ(w->append(0, "a", "one"), 0u);
    EXPECT_EQ(w->append(0, "b", "two"), 0u);
    // From here the file is complete, its last 13 bytes being the end mark.
    EXPECT_EQ(w->finish(false), 0u);
}

// Each way a file of container version 1 can be damaged is told apart, at
// the frame where the reader fails, and always with the reader's own
// verdict.
TEST_F(ToolSupportTest, DamageOfAFileIsNamedWithItsOffset) {
    const std::string written = scratch.path() + "/written";
    write_two_records(written);
    // The writer produces version 2, so the older layout is derived from its file.
    const TwoRecordFile good = {written, container_bytes::as_version1(written)};
    // 92 + 13 = 105 bytes. Checked first, because if the layout were different the offsets below
    // would hit other fields and the cases would test something else.
    ASSERT_EQ(good.bytes.size(), TwoRecordFile::kEnd + 13);
    // Returns a copy with one bit of one byte inverted. The byte is sure to differ and the length
    // stays the same, so the offsets still hold.
    auto flipped = [&](size_t at) {
        std::string b = good.bytes;
        b[at] = static_cast<char>(b[at] ^ 0x40);
        return b;
    };
    // The value byte is at 74 + 12 = 86, the middle of "two", but the fault is told at 74, where
    // its record begins. A cut within a frame is "cut short" at that frame's start: 79 bytes give
    // offset 74. A cut between frames leaves whole frames and lacks only the end mark: 92 bytes
    // give offset 92. A changed first byte of a frame is a bad frame, not a bad checksum. An
    // appended byte is told at 105, just past the end mark.
    expect_damage_named({
        {"intact", good.bytes, PSS_SIM_DAMAGE_NONE, 0},
        {"value byte", flipped(TwoRecordFile::kSecond + 12), PSS_SIM_DAMAGE_BAD_CHECKSUM,
         TwoRecordFile::kSecond},
        {"header byte", flipped(30), PSS_SIM_DAMAGE_BAD_CHECKSUM, 0},
        {"magic", flipped(1), PSS_SIM_DAMAGE_NOT_CONTAINER, 0},
        {"inside a record", good.bytes.substr(0, TwoRecordFile::kSecond + 5),
         PSS_SIM_DAMAGE_CUT_SHORT, TwoRecordFile::kSecond},
        {"inside the end mark", good.bytes.substr(0, TwoRecordFile::kEnd + 6),
         PSS_SIM_DAMAGE_CUT_SHORT, TwoRecordFile::kEnd},
        {"inside the header", good.bytes.substr(0, 20), PSS_SIM_DAMAGE_CUT_SHORT, 0},
        {"after a record", good.bytes.substr(0, TwoRecordFile::kEnd), PSS_SIM_DAMAGE_NO_END_MARK,
         TwoRecordFile::kEnd},
        {"after the header", good.bytes.substr(0, TwoRecordFile::kFirst),
         PSS_SIM_DAMAGE_NO_END_MARK, TwoRecordFile::kFirst},
        {"frame byte", flipped(TwoRecordFile::kSecond), PSS_SIM_DAMAGE_BAD_FRAME,
         TwoRecordFile::kSecond},
        {"end mark byte", flipped(TwoRecordFile::kEnd + 4), PSS_SIM_DAMAGE_BAD_CHECKSUM,
         TwoRecordFile::kEnd},
        {"appended byte", good.bytes + "x", PSS_SIM_DAMAGE_TRAILING_DATA, TwoRecordFile::kEnd + 13},
    });
    pss_sim_damage_detail d{};
    // A file that is absent and a path that is a directory get errors of their own, not
    // PSS2_ERR_DAMAGED, as there is no container to judge.
    EXPECT_EQ(pss_sim_verify_file_detail((scratch.path() + "/none").c_str(), &d),
              PSS2_ERR_NOT_FOUND);
    EXPECT_EQ(pss_sim_verify_file_detail(scratch.path().c_str(), &d), PSS2_ERR_IO);
}

// The same two records as the writer writes them, in container version 2:
// one block of two records (each tag, two one-byte lengths, key, value)
// after the header, then the end mark.
struct TwoRecordBlock {
    // The block's head takes 9 bytes, so the records begin at 65. Two records of 7 bytes and the
    // crc of 4 put the end mark at 83.
    static constexpr uint64_t kBlock = 56, kRecords = kBlock + 9,
                              kEnd = kRecords + 2 * (1 + 1 + 1 + 1 + 3) + 4;
};

// Each way a file of container version 2 can be damaged is told apart; a
// fault anywhere in a block is told at the block.
TEST_F(ToolSupportTest, DamageOfABlockIsNamedWithTheBlocksOffset) {
    const std::string written = scratch.path() + "/written";
    write_two_records(written);
    const std::string good = tool_test::read_file(written);
    // 83 + 13 = 96 bytes, checked for the same reason as in version 1: the cases rely on these
    // offsets.
    ASSERT_EQ(good.size(), TwoRecordBlock::kEnd + 13);
    // Byte 11 holds the container version. This makes sure the cases run on version 2, and one of
    // them changes this very byte.
    ASSERT_EQ(good[11], 2);
    auto flipped = [&](size_t at) {
        std::string b = good;
        b[at] = static_cast<char>(b[at] ^ 0x40);
        return b;
    };
    using B = TwoRecordBlock;
    // The second record begins at 65 + 7 = 72 and its value at 76, so + 5 hits the middle of
    // "two". That fault is told at 56, as is a cut at 74 inside the second record, because the
    // block is one frame with one crc. A changed key length is also a bad checksum, not a broken
    // record. The changed version byte makes the file no container at all, although it lies in the
    // header like byte 30, whose change is a bad checksum.
    expect_damage_named({
        {"intact", good, PSS_SIM_DAMAGE_NONE, 0},
        {"second value's byte", flipped(B::kRecords + 7 + 5), PSS_SIM_DAMAGE_BAD_CHECKSUM,
         B::kBlock},
        {"first key's length", flipped(B::kRecords + 1), PSS_SIM_DAMAGE_BAD_CHECKSUM, B::kBlock},
        {"block's crc", flipped(B::kEnd - 1), PSS_SIM_DAMAGE_BAD_CHECKSUM, B::kBlock},
        {"header byte", flipped(30), PSS_SIM_DAMAGE_BAD_CHECKSUM, 0},
        {"container version", flipped(11), PSS_SIM_DAMAGE_NOT_CONTAINER, 0},
        {"inside the block's head", good.substr(0, B::kBlock + 5), PSS_SIM_DAMAGE_CUT_SHORT,
         B::kBlock},
        {"inside the block's records", good.substr(0, B::kRecords + 9), PSS_SIM_DAMAGE_CUT_SHORT,
         B::kBlock},
        {"inside the end mark", good.substr(0, B::kEnd + 6), PSS_SIM_DAMAGE_CUT_SHORT, B::kEnd},
        {"after the block", good.substr(0, B::kEnd), PSS_SIM_DAMAGE_NO_END_MARK, B::kEnd},
        {"after the header", good.substr(0, B::kBlock), PSS_SIM_DAMAGE_NO_END_MARK, B::kBlock},
        {"frame byte", flipped(B::kBlock), PSS_SIM_DAMAGE_BAD_FRAME, B::kBlock},
        {"end mark byte", flipped(B::kEnd + 4), PSS_SIM_DAMAGE_BAD_CHECKSUM, B::kEnd},
        {"appended byte", good + "x", PSS_SIM_DAMAGE_TRAILING_DATA, B::kEnd + 13},
    });
}

// The header, the library, the build and docs/format.md agree on the
// versions that --version reports, and the program reports the library it
// loaded.
TEST_F(ToolSupportTest, VersionsAgreeWhereverTheyAreStated) {
    // The first is the header's version, the second the build's. The next check asks the loaded
    // library at run time, so a stale library shows up there.
    EXPECT_STREQ(RERIDO2VORE_VERSION, RERIDO_PROJECT_VERSION);
    EXPECT_STREQ(rerido2vore_version(), RERIDO2VORE_VERSION);
    // The version string must be exactly the three numbers joined by points, so they have to be
    // changed together with it.
    EXPECT_EQ(std::to_string(RERIDO2VORE_VERSION_MAJOR) + "." +
                  std::to_string(RERIDO2VORE_VERSION_MINOR) + "." +
                  std::to_string(RERIDO2VORE_VERSION_PATCH),
              RERIDO2VORE_VERSION);
    // Only the major number is part of the library's file name, so a new major version needs a new
    // name here too.
    EXPECT_EQ(std::string(RERIDO2VORE_SONAME),
              "librerido2vore.so." + std::to_string(RERIDO2VORE_VERSION_MAJOR));

    const std::string doc = tool_test::read_file(RERIDO_FORMAT_DOC);
    // The sentence is searched for whole, with its full stop, so a longer number that begins with
    // the same digits does not match.
    const std::string stated =
        "The snapshot format version is " + std::to_string(kSnapshotFormatVersion) + ".";
    EXPECT_NE(doc.find(stated), std::string::npos) << "docs/format.md must say: " << stated;

    // This fixture does not check that the tool was built. If it cannot be started, run_tool
    // reports exit status 127 and the next check fails.
    tool_test::ToolRun r = tool_test::run_tool({"--version"}, scratch.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The whole output is compared, line ends included. The name and the first version are fixed
    // when this test is built, while the version after the soname is asked of the loaded library.
    EXPECT_EQ(r.out,
              std::string("rerido2vore " RERIDO2VORE_VERSION "\nlibrary " RERIDO2VORE_SONAME " ") +
                  rerido2vore_version() + "\nsnapshot format " +
                  std::to_string(kSnapshotFormatVersion) + "\n");
}
