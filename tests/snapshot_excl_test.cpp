// Snapshot of one exclusive database or view into a nonvolatile file.
#include <cstring>
#include <regex>

#include "sim_fixture.h"
#include "snapshot_support.h"

namespace {

// Exercises write_excl_pss_or_view, which copies one volatile database or view into a file named
// after the last component of its URI. Each test creates its source in the simulated store, runs
// the writer, then compares three results: the status, the store calls in order and the module log
// lines. Successful copies are also read back from the nonvolatile file. The logs accumulate, so a
// test clears or resets them after its setup wherever leftover lines would disturb the comparison.
class ExclSnapshotTest : public SnapshotFixture {
protected:
    // A non-empty base URI makes the record a view, an empty one an exclusive database. The base
    // must not be null, since its first character is read.
    uriinfo info(const char *uri, const char *baseuri = "", uint32_t uuid = 42) {
        return snaptest::info_for(uri, baseuri[0] != '\0' ? PSS2_TYPE_VIEW : PSS2_TYPE_EXCL,
                                  baseuri, uuid);
    }
    std::string pre(const std::string &text) { return "write_excl_pss_or_view: " + text; }
};

// The store calls of the log without results, with handles renamed SRC and
// DST in order of opening, so that orders can be compared whole.
std::vector<std::string> store_calls() {
    std::vector<std::string> out;
    std::vector<std::string> handles;
    // Matches only opens that returned status 0, so a failed open contributes no handle and cannot
    // shift the SRC and DST names.
    static const std::regex opened(R"(-> (h\d+) st=0x0$)");
    for (const std::string &line : simtest::call_log()) {
        std::smatch m;
        if (std::regex_search(line, m, opened)) handles.push_back(m[1]);
        out.push_back(simtest::call_of(line));
    }
    const char *names[] = {"SRC", "DST"};
    // The word boundaries keep a handle such as h1 from matching inside h12. A third or later
    // handle would keep its own name.
    for (std::string &c : out)
        for (size_t i = 0; i < handles.size() && i < 2; ++i)
            c = std::regex_replace(c, std::regex("\\b" + handles[i] + "\\b"), names[i]);
    return out;
}

TEST_F(ExclSnapshotTest, CopiesUnderTheLastComponentInTheFixedCallOrder) {
    // The third value, maxndkey, goes in as 30 and must reach the destination as 26; the other
    // five are within the limits and pass through unchanged.
    pss2_params_t p = {100, 200, 30, 0, 0, 2000};
    ASSERT_EQ(pss_sim_create("a/b/c", PSS2_TYPE_EXCL, 42, nullptr, &p), 0u);
    snaptest::put("a/b/c", "k1", "v1");
    snaptest::put("a/b/c", "k2", "v2");
    pss_sim_log_clear();

    uriinfo i = info("a/b/c");
    ASSERT_EQ(write_excl_pss_or_view(&i, dir().c_str()), 0u);

    const std::string dest = "nonvolatile:" + dir() + "/c";
    EXPECT_EQ(store_calls(),
              (std::vector<std::string>{
                  "pss2_open(\"volatile:a/b/c\", 1, 42, NULL, NULL, &)",
                  "pss2_get_params(SRC, &)",
                  "pss2_open(\"" + dest + "\", 18, 42, NULL, {100,200,26,0,0,2000}, &)",
                  "pss2_snapshot(SRC, DST)",
                  "pss2_close(SRC)",
                  "pss2_close(DST)",
              }));
    EXPECT_EQ(log_texts(), std::vector<std::string>{pre("uri volatile:a/b/c baseuri  uuid 42")});
    EXPECT_EQ(snaptest::read_db(dest),
              (std::map<std::string, std::string>{{"k1", "v1"}, {"k2", "v2"}}));
}

TEST_F(ExclSnapshotTest, UriWithoutSlashIsTheWholeFileName) {
    ASSERT_EQ(pss_sim_create("plain", PSS2_TYPE_EXCL, 7, nullptr, nullptr), 0u);
    uriinfo i = info("plain", "", 7);
    ASSERT_EQ(write_excl_pss_or_view(&i, dir().c_str()), 0u);
    EXPECT_EQ(dir_.files(), std::set<std::string>{"plain"});
}

TEST_F(ExclSnapshotTest, ViewIsOpenedOverItsBaseAndOnlyItsOwnEntriesAreCopied) {
    ASSERT_EQ(pss_sim_create("db/base", PSS2_TYPE_EXCL, 5, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_create("db/view", PSS2_TYPE_VIEW, 5, "db/base", nullptr), 0u);
    snaptest::put("db/base", "b", "base");
    snaptest::put("db/view", "v", "view");
    // Drops the calls made while creating and filling the databases, so that exactly the writer's
    // two opens remain to be counted.
    pss_sim_log_clear();

    uriinfo i = info("db/view", "db/base", 5);
    ASSERT_EQ(write_excl_pss_or_view(&i, dir().c_str()), 0u);
    auto opens = simtest::calls_named({"pss2_open"});
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0], "pss2_open(\"volatile:db/view\", 1, 5, \"volatile:db/base\", NULL, &)");
    EXPECT_EQ(log_texts(), std::vector<std::string>{
                               pre("uri volatile:db/view baseuri volatile:db/base uuid 5")});
    EXPECT_EQ(snaptest::read_db("nonvolatile:" + dir() + "/view"),
              (std::map<std::string, std::string>{{"v", "view"}}));
}

// One row gives the source's key and value sizes, whether the writer must log that it lowered
// them, and the sizes the destination must be opened with.
struct LimitCase {
    uint32_t keysz, valsz;
    bool traced;
    uint32_t dest_keysz, dest_valsz;
};

TEST_F(ExclSnapshotTest, DestinationParametersAreLimitedAndOtherFieldsKept) {
    // The limits are 2048 for keys and 65000 for values, both inclusive: 2048/65000 passes
    // untouched and unlogged, while 2049/10 becomes 2048/10. Exceeding either limit alone is
    // enough for the extra log line.
    const LimitCase cases[] = {
        {4096, 65001, true, 2048, 65000}, {2048, 65000, false, 2048, 65000},
        {2049, 10, true, 2048, 10},       {100, 65001, true, 100, 65000},
        {100, 200, false, 100, 200},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.keysz) + "/" + std::to_string(c.valsz));
        // Every row creates db/x again with other sizes, and the check for exactly two opens needs
        // a call log without the previous row's calls.
        pss_sim_reset();
        clear_log();
        pss2_params_t p = {c.keysz, c.valsz, 30, 7, 8, 9};
        ASSERT_EQ(pss_sim_create("db/x", PSS2_TYPE_EXCL, 3, nullptr, &p), 0u);
        uriinfo i = info("db/x", "", 3);
        ASSERT_EQ(write_excl_pss_or_view(&i, dir().c_str()), 0u);

        std::vector<std::string> want{pre("uri volatile:db/x baseuri  uuid 3")};
        // The line reports the source's sizes as read, before they are lowered.
        if (c.traced)
            want.push_back(pre("pss2_get_params maxkeysz=" + std::to_string(c.keysz) +
                               ", maxvalsz=" + std::to_string(c.valsz)));
        EXPECT_EQ(log_texts(), want);
        auto opens = simtest::calls_named({"pss2_open"});
        ASSERT_EQ(opens.size(), 2u);
        const std::string params =
            "{" + std::to_string(c.dest_keysz) + "," + std::to_string(c.dest_valsz) + ",26,7,8,9}";
        EXPECT_EQ(opens[1],
                  "pss2_open(\"nonvolatile:" + dir() + "/x\", 18, 3, NULL, " + params + ", &)");
    }
}

TEST_F(ExclSnapshotTest, FileNamesAreCutAt254CharactersAndVolatileNamesNever) {
    // 245 characters: "volatile:" and the URI fit in 254; the file name is cut, the
    // same way the restore cuts it.
    const std::string uri(245, 'u');
    ASSERT_EQ(pss_sim_create(uri.c_str(), PSS2_TYPE_EXCL, 1, nullptr, nullptr), 0u);
    pss_sim_log_clear();
    uriinfo i = info(uri.c_str(), "", 1);
    uint32_t st = write_excl_pss_or_view(&i, dir().c_str());
    auto opens = simtest::calls_named({"pss2_open"});
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0], "pss2_open(\"volatile:" + uri + "\", 1, 1, NULL, NULL, &)");
    const std::string cut_dest = ("nonvolatile:" + dir() + "/" + uri).substr(0, 254);
    // The 12 characters are the 11 of the call name, parenthesis and opening quote, plus the
    // closing quote. Including the closing quote proves that the name ends at the cut.
    EXPECT_EQ(opens[1].substr(0, 12 + cut_dest.size()), "pss2_open(\"" + cut_dest + "\"");
    // The file system may refuse so long a name; what matters is the name.
    (void)st;

    // 246 characters, or a base of 246: the cut "volatile:" name would be
    // another database's, so it is refused before anything is opened.
    const std::string longer(246, 'w');
    // Nine characters of prefix and 246 of URI make 255, one too many. A database is created under
    // the name that cutting would give, so a writer that cut the name would find a real but wrong
    // source instead of failing to open.
    const std::string cut_src = ("volatile:" + longer).substr(0, 254);
    ASSERT_EQ(pss_sim_create(cut_src.substr(9).c_str(), PSS2_TYPE_EXCL, 1, nullptr, nullptr), 0u);
    struct Row {
        // The second row has a short URI and an overlong base, so the base must be checked as
        // well. Both rows expect the same log line because the same long name is at fault.
        std::string uri, base;
    } rows[] = {{longer, ""}, {"v/view", longer}};
    for (const Row &r : rows) {
        clear_log();
        pss_sim_log_clear();
        uriinfo j = info(r.uri.c_str(), r.base.c_str(), 1);
        EXPECT_EQ(write_excl_pss_or_view(&j, dir().c_str()), SDB_ERR_REJECTED) << r.uri;
        EXPECT_TRUE(simtest::calls_named({"pss2_open"}).empty());
        EXPECT_EQ(log_texts(), std::vector<std::string>{pre("name " + cut_src +
                                                            "... is too long, it would be cut. ec "
                                                            "0x411a0011")});
    }
}

TEST_F(ExclSnapshotTest, FailureToOpenTheSourceIsReturnedWithItsLine) {
    uriinfo i = info("db/missing", "", 9);
    EXPECT_EQ(write_excl_pss_or_view(&i, dir().c_str()), PSS2_ERR_NOT_FOUND);
    EXPECT_EQ(log_texts(),
              (std::vector<std::string>{pre("uri volatile:db/missing baseuri  uuid 9"),
                                        pre("failed to open volatile:db/missing. uuid 9, ec "
                                            "0x80480002")}));
    // The source is opened before the destination, so a missing source leaves no file behind.
    EXPECT_TRUE(dir_.files().empty());
}

// Makes one store call fail per row and checks that the writer returns that status, logs the
// failure and closes just the handles it had opened.
TEST_F(ExclSnapshotTest, FailureRowsCloseWhatWasOpenedSourceFirst) {
    struct Row {
        const char *call;
        // Which call of that name fails, counted from 1: the second open is the destination's, and
        // so is the second close.
        uint32_t nth;
        std::vector<std::string> lines;  // after the first line; DEST stands for the destination
        std::vector<std::string> closes;
    };
    const Row rows[] = {
        {"pss2_get_params",
         1,
         {"failed to get params for volatile:db/x. ec 0x80480006",
          "srcpss params maxkeysz=8,maxvalsz=32,maxndkey=30,  ec 0x80480006"},
         {"pss2_close(SRC)"}},
        {"pss2_open", 2, {"failed to open DEST. uuid 4, ec 0x80480006"}, {"pss2_close(SRC)"}},
        {"pss2_snapshot",
         1,
         {"failed to pss2_snapshot vol to nonvol: ec 0x80480006"},
         {"pss2_close(SRC)", "pss2_close(DST)"}},
        {"pss2_close",
         2,
         {"failed to close DEST. ec 0x80480006"},
         {"pss2_close(SRC)", "pss2_close(DST)"}},
    };
    const std::string dest = "nonvolatile:" + dir() + "/x";
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.call) + " #" + std::to_string(r.nth));
        pss_sim_reset();
        clear_log();
        ASSERT_EQ(pss_sim_create("db/x", PSS2_TYPE_EXCL, 4, nullptr, nullptr), 0u);
        // Set after the source has been created, so that the failure falls on the writer's own
        // calls.
        pss_sim_fail(r.call, r.nth, PSS2_ERR_IO);
        uriinfo i = info("db/x", "", 4);
        EXPECT_EQ(write_excl_pss_or_view(&i, dir().c_str()), PSS2_ERR_IO);

        std::vector<std::string> want{pre("uri volatile:db/x baseuri  uuid 4")};
        // The line is taken by copy because the rows are constant and DEST is replaced in place by
        // the real destination name.
        for (std::string l : r.lines) {
            size_t at = l.find("DEST");
            if (at != std::string::npos) l.replace(at, 4, dest);
            want.push_back(pre(l));
        }
        EXPECT_EQ(log_texts(), want);
        std::vector<std::string> closes;
        for (const std::string &c : store_calls())
            if (c.rfind("pss2_close", 0) == 0) closes.push_back(c);
        EXPECT_EQ(closes, r.closes);
        // Holds for the failed close too: the simulation no longer counts that handle as open.
        EXPECT_EQ(pss_sim_open_handles(), 0);
    }
}

TEST_F(ExclSnapshotTest, WithoutModuleLogTheStatusesAreTheSame) {
    // With no module log set there are no lines to compare, so only the returned status is
    // checked.
    issu_module_log_set(nullptr);
    uriinfo i = info("db/missing", "", 9);
    EXPECT_EQ(write_excl_pss_or_view(&i, dir().c_str()), PSS2_ERR_NOT_FOUND);
}

TEST_F(ExclSnapshotTest, NullArgumentsAreRejected) {
    uriinfo i = info("db/x");
    EXPECT_EQ(write_excl_pss_or_view(nullptr, dir().c_str()), SDB_ERR_REJECTED);
    EXPECT_EQ(write_excl_pss_or_view(&i, nullptr), SDB_ERR_REJECTED);
    // A valid record apart from its null URI, so the rejection can come only from that field.
    uriinfo nouri = info("x");
    nouri.uri = nullptr;
    EXPECT_EQ(write_excl_pss_or_view(&nouri, dir().c_str()), SDB_ERR_REJECTED);
    // The arguments are checked before the first store call, so none is recorded.
    EXPECT_EQ(pss_sim_log_count(), 0u);
}

}  // namespace
