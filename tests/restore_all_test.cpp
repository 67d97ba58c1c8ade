// The restore-all driver: settings, metatable, two passes, flat files,
// the count out-parameter and the module log stream.
#include "failure_mark.h"
#include "restore_support.h"

using namespace restore_test;

namespace {

using Lines = std::vector<std::string>;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Restored databases are compared with these rows as ordered vectors, so the rows must stay in the
// order in which read_entries returns them.
const Entries kRows{{"k1", "v1"}, {"k2", "v2"}};

// A test writes a metatable and database files into dir_, calls the driver, then checks three
// independent outputs: the returned status with the stored count, the platform calls recorded by
// the simulator, and the lines in the module log.
class RestoreAll : public FixtureBase {
protected:
    void SetUp() override {
        FixtureBase::SetUp();
        // The exact line comparisons in the tests hold only if nothing from setup is left in the
        // log.
        log_.clear();
    }
    std::string dir() const { return dir_.path(); }
    std::string nv(const std::string &name) const { return dir_.nv(name); }
    // Runs the driver on arg (the directory by default) with the module log
    // opened and the call log cleared just before.
    uint32_t run(int32_t *count, const std::string &arg = "") {
        // The driver closes the module log before it returns, so a test that runs it more than
        // once needs the log opened again for each run.
        log_.reopen();
        // The tests index the driver's first calls as log[0] to log[3], so calls made while
        // preparing the directory must be gone by now.
        pss_sim_log_clear();
        // The string returned by dir() is a temporary, but it lives until the end of the whole
        // expression, so its pointer stays valid for the duration of the call.
        return pss2_snapshot_all_file2kernel(arg.empty() ? dir().c_str() : arg.c_str(), count);
    }
    std::string sub(std::string text) const {
        // The search restarts at the beginning after each replacement, so the loop ends only
        // because the directory path does not itself contain "@DIR".
        for (size_t at; (at = text.find("@DIR")) != std::string::npos;) text.replace(at, 4, dir());
        return text;
    }
    // An LPSS database saved as a flat file in the directory, then gone
    // from the volatile store.
    void flat_lpss(const std::string &uri, const std::string &name) {
        const uint32_t type = 9;
        // The ASSERT macros return from this helper alone, not from the test that called it. A
        // failed step here is reported, but the calling test carries on.
        ASSERT_EQ(pss_sim_create(uri.c_str(), type, 7, nullptr, nullptr), 0u);
        ASSERT_EQ(pss_sim_put(uri.c_str(), "k", 1, "v", 1), 0u);
        ASSERT_EQ(zor_db_snapshot(("volatile:" + uri).c_str(),
                                  ("flatfile:" + dir() + "/" + name).c_str(), 7, &type),
                  0u);
        // The reset takes no uri and acts on the whole simulator. Databases or faults a test needs
        // in the store must therefore be set up after this helper, as the callers do.
        pss_sim_reset();
    }

    // dir_ must be declared before log_: members are built in declaration order and log_ is
    // constructed from dir_. Destruction runs the other way round, so the log goes before its
    // directory.
    ScratchDir dir_;
    ModuleLog log_{dir_};
};

TEST_F(RestoreAll, EmptyMetatableRunsBothPassesThenTheFlatFilesInOrder) {
    ASSERT_EQ(write_metatable(dir(), {}), 0u);
    // Starting at -1 makes the later zero proof that the driver stored a value.
    int32_t count = -1;
    ASSERT_EQ(run(&count), 0u);
    EXPECT_EQ(count, 0);

    Lines log = calls();
    ASSERT_GE(log.size(), 4u);
    // The four settings calls are checked by position because they must come before the metatable
    // is opened. Everything after them is checked by relative order.
    EXPECT_TRUE(starts_with(log[0], "pss_set_pages(3)")) << log[0];
    EXPECT_TRUE(starts_with(log[1], "pss_disable_buffer_checks()")) << log[1];
    EXPECT_TRUE(starts_with(log[2], "pss_set_pages(10)")) << log[2];
    EXPECT_TRUE(starts_with(log[3], "pss_disable_buffer_checks()")) << log[3];
    const std::string open = "pss2_open(\"" + metatable_uri(dir()) + "\", 1, 0, NULL, NULL";
    long at = find_call(log, open);
    ASSERT_GE(at, 0);
    // The handle is read from the logged open, which ties the expected close to this very open and
    // not to that of another database.
    const std::string h = handle_of(log[at]);
    // Two move2location calls between one open and one close show that both passes walk the same
    // open metatable. The flat files follow after the close, and the settings are put back last.
    EXPECT_TRUE(calls_in_order(log, {open, "pss2_move2location(", "pss2_move2location(",
                                     "pss2_close(" + h, "pss2_all_ff2volatile(\"" + dir() + "\"",
                                     "pss_set_pages(1)", "pss_enable_buffer_checks()"}));
    EXPECT_TRUE(starts_with(log.back(), "pss_enable_buffer_checks()")) << log.back();
    EXPECT_EQ(calls_starting("pss_set_pages(").size(), 3u);
    EXPECT_EQ(calls_starting("pss_disable_buffer_checks(").size(), 2u);
    // Two disables are matched by a single enable, so the switch is expected to be a plain state
    // and not a nesting counter. The settings read below confirm that checks end up on.
    EXPECT_EQ(calls_starting("pss_enable_buffer_checks(").size(), 1u);

    struct pss_sim_settings s;
    pss_sim_get_settings(&s);
    EXPECT_EQ(s.pages, 1u);
    EXPECT_EQ(s.buffer_checks, 1);

    // Both passes write their own count line, hence the repeated first line. The closing line
    // comes last and carries the final status and count.
    EXPECT_EQ(log_.lines(), (Lines{"read_pss_file2kernel: count 0", "read_pss_file2kernel: count 0",
                                   sub("call pss2_all_ff2volatile: dir: @DIR, count: 0"),
                                   "pss2_snapshot_all_file2kernel: ec 0x0 count 0"}));
    EXPECT_EQ(rerido::trace::g_module_log, nullptr);
}

// Four entries of different types go through one run: an exclusive database, an LPSS database, a
// view over db/e, and g/a, which has no file here and is still counted. Both passes see the whole
// metatable, so a total of 4 also shows that no entry is counted twice.
TEST_F(RestoreAll, RebuildsEveryKindAndCountsEachEntryOnce) {
    ASSERT_EQ(write_db_file(nv("e"), 7, kRows), 0u);
    ASSERT_EQ(write_db_file(nv("v"), 7, {{"own", "o"}}), 0u);
    flat_lpss("sys/lp/one", "one");
    ASSERT_EQ(write_metatable(dir(), {entry("db/e", 3, 7), entry("sys/lp/one", 9, 7, "", 1),
                                      entry("vw/v", 2, 7, "db/e"), entry("g/a", 5, 7)}),
              0u);
    int32_t count = 0;
    ASSERT_EQ(run(&count), 0u);
    // The LPSS flat file was restored by its entry, so the flat-file step
    // finds its target present and adds nothing.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(read_entries("volatile:db/e"), kRows);
    EXPECT_TRUE(pss_sim_exists("vw/v"));
    EXPECT_EQ(read_entries("volatile:sys/lp/one"), (Entries{{"k", "v"}}));
    Lines lines = log_.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], sub("call pss2_all_ff2volatile: dir: @DIR, count: 4"));
    EXPECT_EQ(lines.back(), "pss2_snapshot_all_file2kernel: ec 0x0 count 4");
}

// Three spellings of the same directory must lead to the same metatable and the same flat-file
// directory, with the scheme removed before either name is built.
TEST_F(RestoreAll, SchemeIsStrippedAtTheFirstColon) {
    ASSERT_EQ(write_metatable(dir(), {}), 0u);
    for (const std::string &arg : {"nonvolatile:" + dir(), dir(), "flatfile:" + dir()}) {
        SCOPED_TRACE(arg);
        EXPECT_EQ(run(nullptr, arg), 0u);
        EXPECT_TRUE(calls_in_order(calls(), {"pss2_open(\"" + metatable_uri(dir()) + "\", 1",
                                             "pss2_all_ff2volatile(\"" + dir() + "\""}));
    }
    // Only the part up to the first colon goes: "a:b:c" becomes "b:c", and the later colon stays
    // in the path. The status is ignored because the name passed to the open is what matters.
    run(nullptr, "a:b:c");
    EXPECT_TRUE(calls_in_order(calls(), {"pss2_open(\"nonvolatile:b:c/pss2_metatable\", 1"}));
}

// A missing metatable is not an error for the driver. The count is 0 when the flat-file step is
// called and 1 at the end, so the one restored database comes from that step.
TEST_F(RestoreAll, MissingMetatableStillConvertsTheFlatFiles) {
    flat_lpss("sys/lp/two", "two");
    int32_t count = -1;
    EXPECT_EQ(run(&count), 0u);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(read_entries("volatile:sys/lp/two"), (Entries{{"k", "v"}}));
    // No pass ran: no count line of the walk.
    EXPECT_EQ(
        log_.lines(),
        (Lines{
            sub("pss2_snapshot_all_file2kernel: failed to open nonvolatile:@DIR/pss2_metatable."),
            sub("call pss2_all_ff2volatile: dir: @DIR, count: 0"),
            "pss2_snapshot_all_file2kernel: ec 0x0 count 1"}));
}

// Of the ways the metatable open can fail, not-found lets the flat files go ahead, while a damaged
// metatable stops the run. The flat file is present here, so the absence of sys/lp/two shows that
// the step was skipped.
TEST_F(RestoreAll, OtherOpenFailureRestoresNothingAndStillStoresTheCounter) {
    ASSERT_EQ(write_metatable(dir(), {}), 0u);
    flat_lpss("sys/lp/two", "two");
    // The fault is armed after the setup, so that the first open it hits is the driver's open of
    // the metatable.
    pss_sim_fail("pss2_open", 1, PSS2_ERR_DAMAGED);
    int32_t count = -7;
    log_.reopen();
    EXPECT_EQ(pss2_snapshot_all_file2kernel(dir().c_str(), &count), PSS2_ERR_DAMAGED);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(find_call(calls(), "pss2_all_ff2volatile("), -1);
    EXPECT_FALSE(pss_sim_exists("sys/lp/two"));
    EXPECT_EQ(
        log_.lines(),
        (Lines{
            sub("pss2_snapshot_all_file2kernel: failed to open nonvolatile:@DIR/pss2_metatable."),
            "pss2_snapshot_all_file2kernel: ec 0x80480007 count 0"}));
    // Even this early exit goes through the restoring of the settings, so buffer checks do not
    // stay off after a failure.
    EXPECT_TRUE(starts_with(calls().back(), "pss_enable_buffer_checks()"));
    EXPECT_EQ(rerido::trace::g_module_log, nullptr);
}

// How the result comes about when a pass or the flat-file step fails.
struct OutcomeRow {
    // Also used as the suffix of the generated test name, so it must be unique and limited to
    // letters, digits and underscores.
    const char *name;
    bool metatable;     // write a metatable with the entries below
    bool view_file;     // the view's file exists
    bool excl_file;     // the exclusive database's file exists
    const char *fault;  // platform call to fail, or nullptr
    // Counts from 1: with pss2_snapshot, 1 is the copy of db/e in the first pass and 2 is the copy
    // of the view in the second.
    uint32_t nth;
    uint32_t fault_status;
    bool flat_files_run;  // pss2_all_ff2volatile is called
    bool view_pass_runs;  // the metatable is walked a second time
    uint32_t result;
};

// Rows print by name in test output.
void PrintTo(const OutcomeRow &row, std::ostream *os) {
    *os << row.name;
}

class RestoreAllOutcome : public RestoreAll, public ::testing::WithParamInterface<OutcomeRow> {};

// The rows pin down one rule. If both passes succeed, or there is no metatable, the flat-file step
// decides the result. If a pass ends with not-found, the flat files are still converted but the
// not-found status is kept, even when that step fails too. Any other failure of a pass is returned
// at once and the flat files are skipped.
TEST_P(RestoreAllOutcome, ResultFollowsTheStepThatDecidedIt) {
    const OutcomeRow &row = GetParam();
    if (row.excl_file) {
        ASSERT_EQ(write_db_file(nv("e"), 7, kRows), 0u);
    }
    if (row.view_file) {
        ASSERT_EQ(write_db_file(nv("v"), 7, {{"own", "o"}}), 0u);
    }
    if (row.metatable) {
        // The view names db/e as its base, so a missing file "e" stops the first pass and a
        // missing file "v" stops the second.
        ASSERT_EQ(write_metatable(dir(), {entry("db/e", 3, 7), entry("vw/v", 2, 7, "db/e")}), 0u);
    }
    log_.reopen();
    pss_sim_log_clear();
    // Armed last, so that the copies and opens made while writing the files cannot use up the
    // fault.
    if (row.fault != nullptr) pss_sim_fail(row.fault, row.nth, row.fault_status);
    int32_t count = -1;
    EXPECT_EQ(pss2_snapshot_all_file2kernel(dir().c_str(), &count), row.result);
    // The count differs from row to row, so only its having been stored is checked here. The
    // closing line below must then show the same number.
    EXPECT_GE(count, 0);

    Lines log = calls();
    EXPECT_EQ(find_call(log, "pss2_all_ff2volatile(") >= 0, row.flat_files_run);
    if (row.metatable) {
        // A walk begins with one move of this argument pattern, so counting these calls counts
        // walks, however many entries a walk steps through.
        size_t firsts = 0;
        for (const std::string &c : log)
            if (starts_with(c, "pss2_move2location(") && c.find(", 1, 1,") != std::string::npos)
                ++firsts;
        EXPECT_EQ(firsts, row.view_pass_runs ? 2u : 1u);
    }
    char tail[64];
    snprintf(tail, sizeof tail, "pss2_snapshot_all_file2kernel: ec 0x%x count %d", row.result,
             count);
    EXPECT_EQ(log_.lines().back(), tail);
}

// In the first row the injected I/O error becomes the result because both passes succeeded. In
// FirstPassNotFoundAndFlatFilesFail the same error is dropped in favour of the earlier not-found.
INSTANTIATE_TEST_SUITE_P(
    Rows, RestoreAllOutcome,
    ::testing::Values(OutcomeRow{"BothPassesSucceedFlatFilesDecide", true, true, true,
                                 "pss2_all_ff2volatile", 1, PSS2_ERR_IO, true, true, PSS2_ERR_IO},
                      OutcomeRow{"FirstPassNotFoundKeepsItsStatus", true, true, false, nullptr, 0,
                                 0, true, false, PSS2_ERR_NOT_FOUND},
                      OutcomeRow{"FirstPassNotFoundAndFlatFilesFail", true, true, false,
                                 "pss2_all_ff2volatile", 1, PSS2_ERR_IO, true, false,
                                 PSS2_ERR_NOT_FOUND},
                      OutcomeRow{"FirstPassOtherFailureSkipsFlatFiles", true, true, true,
                                 "pss2_snapshot", 1, PSS2_ERR_NOMEM, false, false, PSS2_ERR_NOMEM},
                      OutcomeRow{"ViewPassNotFoundKeepsItsStatus", true, false, true, nullptr, 0, 0,
                                 true, true, PSS2_ERR_NOT_FOUND},
                      OutcomeRow{"ViewPassOtherFailureSkipsFlatFiles", true, true, true,
                                 "pss2_snapshot", 2, PSS2_ERR_DAMAGED, false, true,
                                 PSS2_ERR_DAMAGED},
                      OutcomeRow{"NoMetatableFlatFilesDecide", false, false, false,
                                 "pss2_all_ff2volatile", 1, PSS2_ERR_IO, true, false, PSS2_ERR_IO}),
    [](const ::testing::TestParamInfo<OutcomeRow> &info) { return info.param.name; });

TEST_F(RestoreAll, FailedPassStillClosesTheMetatableAndStoresTheCounter) {
    ASSERT_EQ(write_db_file(nv("e"), 7, kRows), 0u);
    ASSERT_EQ(write_metatable(dir(), {entry("db/e", 3, 7), entry("vw/v", 2, 7, "db/e")}), 0u);
    int32_t count = -1;
    EXPECT_EQ(run(&count), PSS2_ERR_NOT_FOUND);  // the view's file is missing
    // db/e was counted in the first pass. The view failed before being counted, and the flat-file
    // step adds nothing.
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(pss_sim_exists("db/e"));  // rebuilt before the failure, kept
    Lines log = calls();
    long open = find_call(log, "pss2_open(\"" + metatable_uri(dir()));
    ASSERT_GE(open, 0);
    EXPECT_TRUE(
        calls_in_order(log, {"pss2_close(" + handle_of(log[open]) + ")", "pss2_all_ff2volatile(",
                             "pss_set_pages(1)", "pss_enable_buffer_checks()"}));
}

// The failure mark as a snapshot that failed stores it.
MetaEntry failure_mark(uint32_t status, uint32_t raw_type, const char *uri) {
    std::string value(rerido::kFailureMarkValueSize, '\0');
    rerido::encode_failure_mark(reinterpret_cast<uint8_t *>(value.data()), status, raw_type, uri);
    // The explicit length keeps the key whole even if it holds zero bytes, where a plain C string
    // conversion would stop.
    return MetaEntry{std::string(rerido::kFailureMarkKey, rerido::kFailureMarkKeyLen), value};
}

// A marked directory is refused whole, whatever else the metatable holds
// and wherever the walk meets the mark: nothing rebuilt, the flat files not
// converted, one line naming the directory, the status and the database.
TEST_F(RestoreAll, MarkedDirectoryIsRefusedWhole) {
    struct Case {
        const char *name;
        std::vector<MetaEntry> entries;
        std::string line;  // by the function that found the mark
    };
    // The first three marks are met by the walk itself, so their lines begin with
    // read_pss_file2kernel. In the last case the walk stops before reaching the mark and the
    // driver finds it, so the line carries the driver's name. A null uri with type 0 drops the "at
    // ... type" part.
    const Case cases[] = {
        {"mark first, the database it names",
         {failure_mark(PSS2_ERR_NO_SPACE, 3, "db/x"), entry("db/e", 3, 7)},
         "read_pss_file2kernel: the snapshot into @DIR failed with ec 0x80480014 at db/x type "
         "0x3; nothing is restored. ec 0x811a0020"},
        {"mark first, no database in progress",
         {failure_mark(PSS2_ERR_IO, 0, nullptr), entry("db/e", 3, 7)},
         "read_pss_file2kernel: the snapshot into @DIR failed with ec 0x80480006; nothing is "
         "restored. ec 0x811a0020"},
        {"mark too short to read",
         {MetaEntry{std::string(rerido::kFailureMarkKey, rerido::kFailureMarkKeyLen), "xy"},
          entry("db/e", 3, 7)},
         "read_pss_file2kernel: the snapshot into @DIR failed (its failure mark is unreadable); "
         "nothing is restored. ec 0x811a0020"},
        // A key that sorts before the mark: an LSDB entry whose step fails
        // with not-found, after which the flat files would be converted.
        {"entry before the mark fails first",
         {MetaEntry{std::string("\0a\0", 3), make_record(4, 7, "", 2)},
          failure_mark(PSS2_ERR_IO, 3, "db/x"), entry("db/e", 3, 7)},
         "pss2_snapshot_all_file2kernel: the snapshot into @DIR failed with ec 0x80480006 at db/x "
         "type 0x3; nothing is restored. ec 0x811a0020"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so the store, the directory and the log are emptied before
        // each.
        pss_sim_reset();
        dir_.remove_files();
        log_.clear();
        // Both this file and the flat file below could be restored, so the absence of their
        // databases afterwards is the refusal's doing.
        ASSERT_EQ(write_db_file(nv("e"), 7, kRows), 0u);
        flat_lpss("sys/lp/two", "two");
        ASSERT_EQ(write_metatable(dir(), c.entries), 0u);
        int32_t count = -1;
        // The status stored in the mark appears in the log line alone. The caller gets this one
        // code, whichever status the failed snapshot had.
        EXPECT_EQ(run(&count), SDB_ERR_SNAPSHOT_FAILED);
        EXPECT_EQ(count, 0);
        EXPECT_FALSE(pss_sim_exists("db/e"));
        EXPECT_FALSE(pss_sim_exists("sys/lp/two"));
        EXPECT_EQ(find_call(calls(), "pss2_all_ff2volatile("), -1);
        const Lines lines = log_.lines();
        // Both the walk and the driver can report a mark, so exactly one matching line also rules
        // out a double report.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), sub(c.line)), 1)
            << test_support::join(lines);
        EXPECT_EQ(lines.back(), "pss2_snapshot_all_file2kernel: ec 0x811a0020 count 0");
    }
}

TEST_F(RestoreAll, NullCountIsAllowed) {
    ASSERT_EQ(write_db_file(nv("e"), 7, kRows), 0u);
    ASSERT_EQ(write_metatable(dir(), {entry("db/e", 3, 7)}), 0u);
    EXPECT_EQ(run(nullptr), 0u);
    EXPECT_TRUE(pss_sim_exists("db/e"));
    // The driver keeps its own counter, so the closing line shows 1 although the caller gave
    // nowhere to store it.
    EXPECT_EQ(log_.lines().back(), "pss2_snapshot_all_file2kernel: ec 0x0 count 1");
}

// The refusal comes before any settings call, so there is nothing to put back. The count is still
// stored and the log closed, but the usual closing line with status and count is not written.
TEST_F(RestoreAll, NullDirectoryIsRefusedAndStillClosesTheModuleLog) {
    log_.reopen();
    int32_t count = -1;
    EXPECT_EQ(pss2_snapshot_all_file2kernel(nullptr, &count), SDB_ERR_REJECTED);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(pss_sim_log_count(), 0u);
    EXPECT_EQ(rerido::trace::g_module_log, nullptr);
    EXPECT_EQ(log_.lines(),
              Lines{"pss2_snapshot_all_file2kernel: rejected null directory argument"});
}

TEST_F(RestoreAll, WithoutAModuleLogTheSameResultComesBack) {
    ASSERT_EQ(write_metatable(dir(), {}), 0u);
    // The driver is called directly below because run() would open the log again and undo this.
    issu_module_log_set(nullptr);
    int32_t count = -1;
    EXPECT_EQ(pss2_snapshot_all_file2kernel(dir().c_str(), &count), 0u);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
