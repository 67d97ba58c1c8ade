// Store-call sweep: a full snapshot and a full restore of a population with
// every kind of database, with the k-th platform call made to fail, for
// every k from the first call to the last, once with a store error and once
// with the not-found status.
//
// For every k: no crash and no sanitizer report (the sanitizer build runs
// this too), no handle left open, and a status of 0 only for a failure the
// library is meant to let pass (the tolerance tables below, each row with
// its reason). A run that returns 0 is then checked for what it claims: the
// snapshot it wrote restores to the original databases, the restore built
// them. After a failed restore, a fresh restore without the fault gives a
// dump equal to the original, and the snapshot directory is unchanged.
#include <functional>
#include <optional>
#include <sstream>

#include "reliability_failed_dir.h"
#include "reliability_support.h"
#include "sim_fixture.h"

namespace {

using namespace rel;

constexpr uint32_t kStoreError = PSS2_ERR_IO;
constexpr uint32_t kNotFound = PSS2_ERR_NOT_FOUND;

// What a tolerated failure may leave out of the outcome.
enum class Effect {
    None,               // the outcome is complete
    FastListDbLeftOut,  // the fast-list LPSS database `subject` may be missing
    LsdbViewLeftOut,    // the LSDB `subject` has no special view and no tokens
    OnlyFlatFiles,      // only the databases saved as flat files are rebuilt
};

struct Tolerance {
    Tolerance(const char *r, Effect e = Effect::None, std::string s = "")
        : reason(r), effect(e), subject(std::move(s)) {}
    const char *reason;
    Effect effect;
    std::string subject;  // URI without scheme
};

bool is_one_of(const std::string &name, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (name == n) return true;
    return false;
}

// The logged call that obtained handle token h (h<N>) before index i.
std::string opener_of(const std::vector<std::string> &log, size_t i, const std::string &h) {
    for (size_t j = i; j-- > 0;)
        if (result_handle(log[j]) == h && log[j].find(" st=0x0") != std::string::npos)
            return log[j];
    return "";
}

// The handle token a close was given: "pss2_close(h5)".
std::string closed_handle(const std::string &line) {
    size_t open = line.find('(');
    size_t close = line.find(')', open);
    return line.substr(open + 1, close - open - 1);
}

// The open mode of a logged pss2_open: its second argument.
long open_mode(const std::string &line) {
    size_t comma = line.find("\", ");
    return comma == std::string::npos ? -1 : std::strtol(line.c_str() + comma + 3, nullptr, 10);
}

bool is_fast_list_uri(const std::string &uri) {
    for (const lpss_fast_snapshot_entry &e : fast_snapshot_for_lpss_uri_table) {
        if (e.owner == 0) break;
        for (const char *u : e.uris)
            if (u != nullptr && uri == u) return true;
    }
    return false;
}

// Index of the first call named name, or the log's size.
size_t first_call(const std::vector<std::string> &log, const char *name) {
    for (size_t j = 0; j < log.size(); ++j)
        if (call_name(log[j]) == name) return j;
    return log.size();
}

// Failures of the snapshot that end with status 0, and why.
std::optional<Tolerance> snapshot_tolerance(const std::vector<std::string> &log,
                                            const std::vector<std::string> &ref, size_t i,
                                            uint32_t status) {
    const std::string &line = log[i];
    const std::string name = call_name(line);
    // In the fault-free run this fast-list database was not found.
    auto ref_missing = [&](size_t j) {
        return j < ref.size() && call_name(ref[j]) == "pss2_get_psstype" &&
               ref[j].find("st=0x80480002") != std::string::npos;
    };
    if (is_one_of(name, {"pss_set_pages", "pss_disable_buffer_checks", "pss_sysctl_set",
                         "pss_enable_pss1optimizations", "pss_enable_buffer_checks",
                         "pss_disable_pss1optimizations"}))
        return Tolerance{
            "the driver's store settings: their results are not examined, a "
            "refused setting only tunes the store and changes no data"};
    if (name == "pss2_iterator_free") return Tolerance{"freeing the store iterator has no status"};
    if (name == "lpss_close") return Tolerance{"closing an LPSS registry that was only read"};
    if (name == "pss2_close") {
        std::string opener = opener_of(log, i, closed_handle(line));
        if (call_name(opener) == "pss2_sdb_open")
            return Tolerance{"closing an SDB handle that only walked the special view"};
        if (call_name(opener) == "pss2_open" && open_mode(opener) == PSS2_OPEN_READ)
            return Tolerance{"closing a source that was only read: nothing to persist"};
        return std::nullopt;  // a file it wrote has no end mark: a failure
    }
    if (name == "pss2_get_psstype") {
        std::string uri = first_string_arg(line);
        std::string path = uri.rfind("volatile:", 0) == 0 ? uri.substr(9) : uri;
        // The LSDB writer asks twice: is_global_pss, whose failure leaves the
        // scope unknown and fails the writer, then the LPSS test.
        const bool second = i > 0 && call_name(log[i - 1]) == "pss2_get_psstype" &&
                            first_string_arg(log[i - 1]) == uri;
        if (!is_fast_list_uri(path) && second)
            return Tolerance{
                "the LSDB writer's LPSS test: the status only shows in a trace line; "
                "a failed query answers type 0, not LPSS"};
        if (!is_fast_list_uri(path)) return std::nullopt;
        if (status == kNotFound)
            return Tolerance{
                "fast pass: a fast-list database that the store does not find "
                "is left out silently",
                Effect::FastListDbLeftOut, path};
        return std::nullopt;  // any other failure of the query ends the step
    }
    if (name == "lpss_uri2dbname" && i < first_call(log, "lpss_open") && ref_missing(i + 1))
        return Tolerance{
            "fast pass: the file name of a fast-list database that does not "
            "exist is never used"};
    if (name == "zor_db_snapshot" && status == kNotFound && i < first_call(log, "lpss_open")) {
        std::string uri = first_string_arg(line);
        return Tolerance{
            "fast pass: zor_db_snapshot answering not-found leaves the database "
            "out, unrecorded and uncounted",
            Effect::FastListDbLeftOut, uri.substr(uri.find(':') + 1)};
    }
    return std::nullopt;
}

// Failures of the restore that end with status 0, and why.
std::optional<Tolerance> restore_tolerance(const std::vector<std::string> &log, size_t i,
                                           uint32_t status) {
    const std::string &line = log[i];
    const std::string name = call_name(line);
    if (is_one_of(name, {"pss_set_pages", "pss_disable_buffer_checks", "pss_enable_buffer_checks"}))
        return Tolerance{"the driver's store settings: their results are not examined"};
    if (name == "pss2_close")
        return Tolerance{
            "the restore's closes are not examined: the metatable and the "
            "snapshot files were only read, and a volatile database holds its "
            "contents without a close"};
    if (name == "pss2_get_psstype")
        return Tolerance{
            "the LSDB reader's is_global_pss: the status only shows in a trace "
            "line; a failed query answers type 0, not global"};
    if (name == "pss2_sdb_write_done")
        return Tolerance{"marking a replayed batch written: its result is not examined"};
    if (name == "pss2_open" && status == kNotFound) {
        std::string uri = first_string_arg(line);
        if (uri.size() > 15 && uri.compare(uri.size() - 15, 15, "/pss2_metatable") == 0)
            return Tolerance{
                "a missing metatable: the restore still turns the directory's flat "
                "files into databases and returns that result",
                Effect::OnlyFlatFiles};
        if (i > 0 && call_name(log[i - 1]) == "pss2_sdb_create" && open_mode(line) == 1) {
            std::string lsdb = first_string_arg(log[i - 1]);
            return Tolerance{"no view snapshot: the LSDB is rebuilt without a special view",
                             Effect::LsdbViewLeftOut, lsdb.substr(lsdb.find(':') + 1)};
        }
    }
    return std::nullopt;
}

// The first line where two dumps differ, for a failure message.
std::string first_difference(const std::string &a, const std::string &b) {
    std::istringstream ia(a), ib(b);
    std::string la, lb;
    for (int n = 1;; ++n) {
        bool ea = !std::getline(ia, la), eb = !std::getline(ib, lb);
        if (ea && eb) return "no difference";
        if (ea || eb || la != lb)
            return "line " + std::to_string(n) + ": expected [" + (ea ? "<end>" : la) + "] got [" +
                   (eb ? "<end>" : lb) + "]";
    }
}

// An LSDB's dump block without its tokens and special view.
std::string without_view(const std::string &block) {
    size_t at = block.find("  tokens ");
    return at == std::string::npos ? block : block.substr(0, at);
}

// The dump the outcome of a tolerated failure must give, and the one it
// gave, both reduced by the failure's effect.
void expected_and_actual(const World &w, const std::string &original, const std::string &actual,
                         const Tolerance &t, const std::set<std::string> &flat_headers,
                         std::string *want, std::string *got) {
    switch (t.effect) {
        case Effect::None:
            *want = carried_dump(w, original);
            *got = carried_dump(w, actual);
            return;
        case Effect::FastListDbLeftOut: {
            // Either carried (the registry lists it too) or left out.
            std::set<std::string> out = {dump_header(t.subject)};
            *want = carried_dump(w, original, out);
            *got = carried_dump(w, actual, out);
            return;
        }
        case Effect::LsdbViewLeftOut: {
            std::string h = dump_header(t.subject);
            *want = carried_dump(w, original, {h});
            *got = carried_dump(w, actual, {h});
            auto a = dump_blocks(actual);
            auto o = dump_blocks(original);
            *want += h + "\n" + without_view(o[h]);
            *got += h + "\n" + (a.count(h) ? without_view(a[h]) : std::string("  absent\n"));
            return;
        }
        case Effect::OnlyFlatFiles: {
            std::set<std::string> others;
            for (const std::string &h : w.carried)
                if (flat_headers.count(h) == 0) others.insert(h);
            *want = carried_dump(w, original, others);
            *got = carried_dump(w, actual, others);
            // Nothing but the flat-file databases was rebuilt.
            for (const auto &[h, block] : dump_blocks(actual))
                if (flat_headers.count(h) == 0) *got += "unexpected " + h + "\n";
            return;
        }
    }
}

struct SweepTotals {
    int fault_points = 0;
    int tolerated = 0;
    int handles_left = 0;
    int violations = 0;
    std::map<std::string, int> tolerated_by_reason;
};

// The fault fired at the k-th call of this run, and that call is the one
// the fault-free run made there (the runs are deterministic up to it).
void check_fault_fired(const std::vector<std::string> &log, const std::vector<std::string> &ref,
                       size_t k, const std::string &what) {
    ASSERT_GE(log.size(), k) << what << ": the run made fewer calls than k";
    EXPECT_TRUE(is_fault_line(log[k - 1]))
        << what << ": no fault at call " << k << ": " << log[k - 1];
    EXPECT_EQ(call_part(log[k - 1]), call_part(ref[k - 1])) << what;
    for (size_t j = 0; j < log.size(); ++j) {
        if (j != k - 1) {
            EXPECT_FALSE(is_fault_line(log[j])) << what << ": a second fault " << log[j];
        }
    }
}

// One run of a driver with a fault, as the sweep judges it.
struct FaultedRun {
    std::string what;              // for failure messages
    std::vector<std::string> log;  // the run's calls
    size_t k;                      // the failed call, from 1
    uint32_t status;               // the fault's status
    uint32_t st;                   // what the driver answered
    int64_t count;                 // the count it gave
};

// One direction of the sweep (the snapshot or the restore): how to bring
// the store to where a run starts, the run itself, and what to check of a
// run with a fault. The sweep's one body drives both.
struct Direction {
    const char *name;
    std::function<void()> prepare;
    std::function<uint32_t(int64_t *count)> run;
    // The fault-free reference run's own checks.
    std::function<void(int64_t count)> check_reference;
    // Checks of every faulted run, before its status is judged.
    std::function<void(const FaultedRun &, SweepTotals *)> check_run;
    std::function<void(const FaultedRun &, SweepTotals *)> judge_failure;
    std::function<void(const FaultedRun &, SweepTotals *)> judge_success;
    // Figures of the direction's own, after the common ones.
    std::function<void()> report;
};

class StoreCallSweep : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        world_ = make_world("tiny", 11);
        // The sweep covers every kind of database.
        for (int kind = 0; kind < pop::kKindCount; ++kind)
            ASSERT_GT(world_.summary.by_kind[kind].databases, 0u)
                << "no database of kind " << pop::kind_name(static_cast<pop::DbKind>(kind));
        populate(world_);
        original_ = dump_store();
    }

    // A fault-free run of d to count its calls, then, for every k from the
    // first call to the last and for each status, the run with its k-th
    // call failing: the fault fired where the reference made that call, no
    // handle is left open, and d judges what the run answered.
    void sweep(const Direction &d) {
        d.prepare();
        pss_sim_log_clear();
        int64_t ref_count = 0;
        ASSERT_EQ(d.run(&ref_count), 0u) << d.name << " without a fault";
        const std::vector<std::string> ref_log = call_log();
        const size_t calls = ref_log.size();
        ASSERT_GT(calls, 50u);
        ASSERT_EQ(pss_sim_open_handles(), 0);
        d.check_reference(ref_count);
        if (HasFatalFailure()) return;
        ref_log_ = ref_log;
        ref_count_ = ref_count;

        SweepTotals totals;
        for (uint32_t status : {kStoreError, kNotFound}) {
            for (size_t k = 1; k <= calls; ++k) {
                FaultedRun r;
                r.what = std::string(d.name) + ", call " + std::to_string(k) + " (" +
                         call_part(ref_log[k - 1]) + ") failing with " + syserr2str(status);
                r.k = k;
                r.status = status;
                d.prepare();
                pss_sim_log_clear();
                pss_sim_fail("*", static_cast<uint32_t>(k), status);
                r.count = 0;
                r.st = d.run(&r.count);
                pss_sim_fail_clear();
                r.log = call_log();
                ++totals.fault_points;
                check_fault_fired(r.log, ref_log, k, r.what);
                if (pss_sim_open_handles() != 0) {
                    ++totals.handles_left;
                    violation(&totals, r.what + ": " + std::to_string(pss_sim_open_handles()) +
                                           " handle(s) left open");
                }
                d.check_run(r, &totals);
                if (r.st != 0)
                    d.judge_failure(r, &totals);
                else
                    d.judge_success(r, &totals);
            }
        }
        report(totals, d.name);
        d.report();
    }

    void report(const SweepTotals &t, const std::string &side) {
        report_figure((side + "_fault_points").c_str(), t.fault_points,
                      (side + " store calls failed in turn, with a store error and with "
                              "not-found")
                          .c_str());
        report_figure((side + "_tolerated").c_str(), t.tolerated,
                      "of them ending with status 0 as tolerated, each outcome checked");
        report_figure((side + "_handles_left_open").c_str(), t.handles_left,
                      "runs that left a handle open");
        report_figure((side + "_violations").c_str(), t.violations,
                      "success for a failure not tolerated, or an outcome that differs");
        for (const auto &[reason, n] : t.tolerated_by_reason)
            note("reliability:   tolerated %d x: %s", n, reason.c_str());
        EXPECT_EQ(t.violations, 0);
    }

    void violation(SweepTotals *t, const std::string &what) {
        ++t->violations;
        ADD_FAILURE() << what;
    }

    // Runs the restore of dir into a fresh store without any fault.
    std::string fresh_restore(const std::string &dir, uint32_t *st) {
        pss_sim_reset();
        *st = restore(dir);
        return dump_store();
    }

    World world_;
    std::string original_;
    TracesOn traces_;
    // The reference run of the current sweep: its calls and its count.
    std::vector<std::string> ref_log_;
    int64_t ref_count_ = 0;
};

TEST_F(StoreCallSweep, EveryCallOfASnapshotFails) {
    ScratchDir dir;
    FailedSnapshotTally failed;
    Direction d;
    d.name = "snapshot";
    d.prepare = [&] {
        pss_sim_reset();
        populate(world_);
        clear_dir(dir.path());
    };
    d.run = [&](int64_t *count) {
        uint32_t c = 0;
        uint32_t st = snapshot(dir.path(), &c);
        *count = c;
        return st;
    };
    d.check_reference = [](int64_t) {};
    d.check_run = [](const FaultedRun &, SweepTotals *) {};
    d.judge_failure = [&](const FaultedRun &r, SweepTotals *totals) {
        // What the failed snapshot left never restores as success.
        bool exempt = false;
        std::string bad = check_failed_snapshot_dir(dir.path(), {}, &exempt);
        failed.add(call_name(ref_log_[r.k - 1]) + " failing with " + hex_status(r.status), !exempt);
        if (!bad.empty())
            violation(totals,
                      r.what + ": the snapshot answered " + hex_status(r.st) + ", but " + bad);
    };
    d.judge_success = [&](const FaultedRun &r, SweepTotals *totals) {
        std::optional<Tolerance> t = snapshot_tolerance(r.log, ref_log_, r.k - 1, r.status);
        if (!t) {
            violation(totals, r.what + ": status 0 for a failure the library may not let pass");
            return;
        }
        ++totals->tolerated;
        ++totals->tolerated_by_reason[t->reason];
        // What the snapshot claims: its directory restores to the
        // original databases (less what the tolerance leaves out).
        uint32_t rst = 0;
        std::string after = fresh_restore(dir.path(), &rst);
        std::string want, got;
        expected_and_actual(world_, original_, after, *t, {}, &want, &got);
        if (rst != 0 || want != got) {
            violation(totals, r.what + ": reported success, but its restore " +
                                  (rst != 0 ? std::string("fails with ") + syserr2str(rst)
                                            : "differs, " + first_difference(want, got)));
        }
        if (t->effect == Effect::None) {
            EXPECT_EQ(r.count, ref_count_) << r.what << ": reported success with another count";
        }
        EXPECT_EQ(pss_sim_open_handles(), 0);
    };
    d.report = [&] { failed.report("snapshot"); };
    sweep(d);
}

TEST_F(StoreCallSweep, EveryCallOfARestoreFails) {
    ScratchDir snap;
    uint32_t snap_count = 0;
    ASSERT_EQ(snapshot(snap.path(), &snap_count), 0u);
    const std::map<std::string, std::string> pristine = dir_contents(snap.path());

    // The databases saved as flat files (rebuilt even without a metatable).
    uint32_t mst = 0;
    std::set<std::string> flat_headers;
    for (const auto &[key, rec] : metatable_entries(snap.path(), &mst))
        if (be32_at(rec, PSS2_METATABLE_OFF_FILEKIND) == PSS2_FILEKIND_FLAT)
            flat_headers.insert(dump_header(std::string(key.c_str())));
    ASSERT_EQ(mst, 0u);
    ASSERT_FALSE(flat_headers.empty());

    int fresh_restores = 0;
    std::string after;  // the store after the current run
    Direction d;
    d.name = "restore";
    d.prepare = [] { pss_sim_reset(); };
    d.run = [&](int64_t *count) {
        int32_t c = 0;
        uint32_t st = restore(snap.path(), &c);
        *count = c;
        return st;
    };
    d.check_reference = [&](int64_t count) {
        ASSERT_EQ(carried_dump(world_, dump_store()), carried_dump(world_, original_))
            << "the fault-free restore differs from the original";
        EXPECT_EQ(count, static_cast<int32_t>(snap_count));
    };
    d.check_run = [&](const FaultedRun &r, SweepTotals *totals) {
        after = dump_store();
        if (dir_contents(snap.path()) != pristine) {
            violation(totals, r.what + ": the restore changed the snapshot directory");
            put_dir_contents(snap.path(), pristine);
        }
    };
    d.judge_success = [&](const FaultedRun &r, SweepTotals *totals) {
        std::optional<Tolerance> t = restore_tolerance(r.log, r.k - 1, r.status);
        std::string want, got;
        if (t) expected_and_actual(world_, original_, after, *t, flat_headers, &want, &got);
        if (t && want == got) {
            ++totals->tolerated;
            ++totals->tolerated_by_reason[t->reason];
        } else if (!t) {
            violation(totals, r.what + ": status 0 for a failure the library may not let pass");
        } else {
            violation(totals, r.what + ": reported success, but the databases differ, " +
                                  first_difference(want, got));
        }
    };
    d.judge_failure = [&](const FaultedRun &r, SweepTotals *totals) {
        // After a failed restore, one without the fault, into a fresh
        // store, rebuilds every carried database.
        uint32_t rst = 0;
        std::string again = fresh_restore(snap.path(), &rst);
        ++fresh_restores;
        EXPECT_EQ(rst, 0u) << r.what << ": the fresh restore failed";
        if (carried_dump(world_, again) != carried_dump(world_, original_)) {
            violation(totals, r.what + ": the fresh restore differs from the original");
        }
        EXPECT_EQ(pss_sim_open_handles(), 0);
    };
    d.report = [&] {
        report_figure("restore_fresh_restores_equal", fresh_restores,
                      "fresh restores after a failed one, each equal to the original");
    };
    sweep(d);
}

// ---- Faults the sweep showed, each pinned by its own test ----

// A fast-list LPSS database whose type query fails with a store error (not
// not-found) was dropped while the snapshot reported success.
TEST_F(StoreCallSweep, FastPassTypeQueryStoreErrorFailsTheSnapshot) {
    pss_sim_reset();
    const char *uri = fast_snapshot_for_lpss_uri_table[0].uris[0];
    ASSERT_EQ(pss_sim_create(uri, PSS2_TYPE_LPSS, 378, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_put(uri, "k", 1, "v", 1), 0u);
    ScratchDir dir;
    pss_sim_fail("pss2_get_psstype", 1, PSS2_ERR_IO);
    uint32_t count = 0;
    const uint32_t verinfo[1] = {0};
    uint32_t st = pss2_snapshot_all_kernel2file(dir.path().c_str(), &count, nullptr, 0, verinfo);
    EXPECT_EQ(st, PSS2_ERR_IO) << "the database was not carried; count " << count;
}

// The view replay went on when its token setting before the walk failed,
// numbering the replayed versions from a token never set, and reported
// success.
TEST_F(StoreCallSweep, ReplayStopsWhenItsFirstTokenSettingFails) {
    pss_sim_reset();
    ASSERT_EQ(pss_sim_create("db/f", PSS2_TYPE_LSDB, 1, nullptr, nullptr), 0u);
    ASSERT_EQ(pss_sim_lsdb_add_version("db/f", "k", 1, 41, 0, "v", 1), 0u);
    ASSERT_EQ(pss_sim_lsdb_set_tokens("db/f", 41, 40), 0u);
    ScratchDir dir;
    const std::string dst = "nonvolatile:" + dir.path();
    ASSERT_EQ(sdb_write_snapshot("volatile:db/f", dst.c_str(), 1), 0u);
    pss_sim_reset();
    ASSERT_EQ(pss_sim_create("db/f_LSDB_", PSS2_TYPE_EXCL, 1, nullptr, nullptr), 0u);
    pss_sim_fail("lsdb_set_curr_token", 1, PSS2_ERR_IO);
    uint32_t st = gsync_read_lsdb_view("volatile:db/f", dst.c_str(), 1);
    EXPECT_EQ(st, PSS2_ERR_IO) << "the replayed version is not 41:\n" << dump_store();
}

}  // namespace
