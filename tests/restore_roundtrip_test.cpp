// A snapshot made by one process is rebuilt, identical, by another.
//
// Each side runs in a fresh process: this program re-executes itself with a
// filter that selects RoundTripChild.Run and the role in the environment.
// The children leave their canonical dumps and results in a work directory;
// the parent compares them.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <map>
#include <set>

#include "child_process.h"
#include "population.h"
#include "restore_support.h"

using namespace restore_test;

namespace {

constexpr const char kRoleEnv[] = "RERIDO_RESTORE_RT_ROLE";
constexpr const char kWorkEnv[] = "RERIDO_RESTORE_RT_WORK";
constexpr const char kTagEnv[] = "RERIDO_RESTORE_RT_TAG";
constexpr const char kFaultEnv[] = "RERIDO_RESTORE_RT_FAULT";
// Seed of the population both sides agree on.
constexpr uint64_t kSeed = 42;

std::string g_self;  // path of this program, for the re-execution

// ---- Child side ----

void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The snapshot side: the "tiny" population of every kind, snapshotted.
void child_snapshot(const std::string &work) {
    rerido::population::Population pop;
    std::string err;
    ASSERT_TRUE(rerido::population::make_profile("tiny", kSeed, &pop, &err)) << err;
    ASSERT_EQ(rerido::population::populate(pop, nullptr, &err), 0u) << err;
    ASSERT_EQ(pss_sim_dump((work + "/snapshot.dump").c_str()), 0u);
    const uint32_t verinfo[4] = {0, 0, 0, 0};
    uint32_t count = 0;
    uint32_t st =
        pss2_snapshot_all_kernel2file((work + "/snap").c_str(), &count, nullptr, 0, verinfo);
    write_text(work + "/snapshot.result", std::to_string(st) + " " + std::to_string(count) + "\n");
}

// The restore side, into an empty store, with a fault when one is asked
// for ("call nth status"). Its call log is kept, so a parent can choose a
// call in the middle of a run.
void child_restore(const std::string &work, const std::string &tag) {
    if (const char *fault = getenv(kFaultEnv); fault != nullptr && fault[0] != '\0') {
        char call[64];
        unsigned nth = 0;
        unsigned status = 0;
        ASSERT_EQ(sscanf(fault, "%63s %u %x", call, &nth, &status), 3) << fault;
        pss_sim_fail(call, nth, status);
    }
    int32_t count = -1;
    uint32_t st = pss2_snapshot_all_file2kernel(("nonvolatile:" + work + "/snap").c_str(), &count);
    std::string log;
    for (const std::string &c : calls()) log += c + "\n";
    write_text(work + "/restore-" + tag + ".calls", log);
    ASSERT_EQ(pss_sim_dump((work + "/restore-" + tag + ".dump").c_str()), 0u);
    write_text(work + "/restore-" + tag + ".result",
               std::to_string(st) + " " + std::to_string(count) + "\n");
}

// The child's body, a test of its own so its assertions decide its exit
// code. It is registered only in a child (the role is in its environment),
// so a normal run, and the test list ctest reads, never see it.
class RoundTripChild : public ::testing::Test {
public:
    void TestBody() override;
};

const bool g_child_registered = [] {
    if (getenv(kRoleEnv) == nullptr) return false;
    ::testing::RegisterTest("RoundTripChild", "Run", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test * { return new RoundTripChild; });
    return true;
}();

void RoundTripChild::TestBody() {
    const char *role = getenv(kRoleEnv);
    ASSERT_NE(role, nullptr);
    const char *work = getenv(kWorkEnv);
    ASSERT_NE(work, nullptr);
    pss_sim_reset();
    if (std::string(role) == "snapshot") {
        child_snapshot(work);
    } else {
        const char *tag = getenv(kTagEnv);
        child_restore(work, tag != nullptr ? tag : "run");
    }
    EXPECT_EQ(pss_sim_open_handles(), 0);
}

// ---- Parent side ----

struct Result {
    uint32_t status = 0xffffffffu;
    long count = -1;
};

Result read_result(const std::string &path) {
    Result r;
    std::istringstream in(read_file(path));
    unsigned long st = 0;
    if (in >> st >> r.count) r.status = static_cast<uint32_t>(st);
    return r;
}

// Runs this program again as a child with the given role; true when it
// exited with 0.
bool run_child(const std::string &work, const std::string &role, const std::string &tag = "",
               const std::string &fault = "") {
    rerido::test::ChildProcess child([&](int) {
        setenv(kRoleEnv, role.c_str(), 1);
        setenv(kWorkEnv, work.c_str(), 1);
        setenv(kTagEnv, tag.c_str(), 1);
        setenv(kFaultEnv, fault.c_str(), 1);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
        execl(g_self.c_str(), g_self.c_str(), "--gtest_filter=RoundTripChild.Run",
              static_cast<char *>(nullptr));
        return 127;
    });
    return child.succeeded();
}

// The dump split into its database sections ("database \"NAME\"" and the
// indented lines below it), by database name.
std::map<std::string, std::string> dump_sections(const std::string &text) {
    std::map<std::string, std::string> out;
    std::string name;
    std::string section;
    auto flush = [&] {
        if (!name.empty()) out[name] = section;
        name.clear();
        section.clear();
    };
    for (const std::string &l : split_lines(text)) {
        if (starts_with(l, "database \"")) {
            flush();
            name = l.substr(10, l.size() - 11);
        } else if (!starts_with(l, " ")) {
            flush();
            continue;
        }
        section += l + "\n";
    }
    flush();
    return out;
}

// The names of the databases a restore rebuilds from the population: each
// carried database and, for an LSDB, its base database. Left out by design:
// GSDBs, "_SKEYVIEW_" LSDBs, the LPSS registries and global LPSS databases.
std::set<std::string> carried_names() {
    rerido::population::Population pop;
    std::string err;
    std::set<std::string> out;
    if (!rerido::population::make_profile("tiny", kSeed, &pop, &err)) return out;
    rerido::population::Summary sum = rerido::population::summarize(pop);
    for (const rerido::population::CarriedDb &db : sum.carried_dbs) {
        out.insert(db.uri);
        if (db.kind == rerido::population::DbKind::Lsdb) out.insert(db.uri + "_LSDB_");
    }
    return out;
}

std::map<std::string, std::string> sections_of(const std::string &dump_path,
                                               const std::set<std::string> *only = nullptr) {
    std::map<std::string, std::string> out;
    for (auto &[name, section] : dump_sections(read_file(dump_path)))
        if (only == nullptr || only->count(name) != 0) out.emplace(name, section);
    return out;
}

class RoundTrip : public FixtureBase {
protected:
    void SetUp() override {
        FixtureBase::SetUp();
        ASSERT_EQ(mkdir(snap().c_str(), 0700), 0);
        ASSERT_TRUE(run_child(work(), "snapshot"));
        snapshot_ = read_result(work() + "/snapshot.result");
        ASSERT_EQ(snapshot_.status, 0u);
        ASSERT_GT(snapshot_.count, 0);
        const std::set<std::string> names = carried_names();
        expected_ = sections_of(work() + "/snapshot.dump", &names);
        ASSERT_EQ(expected_.size(), names.size());
    }
    std::string work() const { return work_.path(); }
    std::string snap() const { return work() + "/snap"; }
    std::string path(const std::string &tag, const char *what) const {
        return work() + "/restore-" + tag + "." + what;
    }

    ScratchDir work_;
    Result snapshot_;
    std::map<std::string, std::string> expected_;
};

TEST_F(RoundTrip, FreshProcessRebuildsEveryCarriedDatabaseWithTheSameCount) {
    ASSERT_TRUE(run_child(work(), "restore", "clean"));
    Result r = read_result(path("clean", "result"));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.count, snapshot_.count);
    EXPECT_EQ(sections_of(path("clean", "dump")), expected_);
}

struct FaultRow {
    const char *name;
    const char *call;  // "" : the middle of a clean run, chosen from its call log
    uint32_t nth;
};

// Rows print by name in test output.
void PrintTo(const FaultRow &row, std::ostream *os) {
    *os << row.name;
}

class RoundTripAfterFailure : public RoundTrip, public ::testing::WithParamInterface<FaultRow> {};

// A call in the middle of a clean restore whose failure ends the restore.
std::string middle_fault(const std::string &calls_path) {
    std::vector<std::string> log = split_lines(read_file(calls_path));
    static const char *const decisive[] = {"pss2_open(", "pss2_snapshot(", "zor_db_restore(",
                                           "mksdb_read_snapshot(", "pss2_ops_exec("};
    for (size_t i = log.size() / 2; i < log.size(); ++i)
        for (const char *d : decisive)
            if (starts_with(log[i], d)) return "* " + std::to_string(i + 1) + " 80480006";
    return "";
}

TEST_P(RoundTripAfterFailure, SucceedsWhenRunAgainInAFreshProcess) {
    const FaultRow &row = GetParam();
    std::string fault;
    if (row.call[0] != '\0') {
        fault = std::string(row.call) + " " + std::to_string(row.nth) + " 80480006";
    } else {
        ASSERT_TRUE(run_child(work(), "restore", "probe"));
        fault = middle_fault(path("probe", "calls"));
        ASSERT_FALSE(fault.empty());
    }
    SCOPED_TRACE(fault);

    ASSERT_TRUE(run_child(work(), "restore", "failed", fault));
    Result failed = read_result(path("failed", "result"));
    EXPECT_NE(failed.status, 0u);
    EXPECT_NE(sections_of(path("failed", "dump")), expected_);

    ASSERT_TRUE(run_child(work(), "restore", "again"));
    Result again = read_result(path("again", "result"));
    EXPECT_EQ(again.status, 0u);
    EXPECT_EQ(again.count, snapshot_.count);
    EXPECT_EQ(sections_of(path("again", "dump")), expected_);
}

INSTANTIATE_TEST_SUITE_P(Faults, RoundTripAfterFailure,
                         ::testing::Values(FaultRow{"LsdbReplayBatch", "pss2_ops_exec", 1},
                                           FaultRow{"SecondWholeCopy", "pss2_snapshot", 2},
                                           FaultRow{"LpssRestore", "zor_db_restore", 2},
                                           FaultRow{"TypeSeven", "mksdb_read_snapshot", 1},
                                           FaultRow{"MiddleOfTheRun", "", 0}),
                         [](const ::testing::TestParamInfo<FaultRow> &info) {
                             return info.param.name;
                         });

}  // namespace

// The program's own path, for re-executing it as a child.
namespace {
struct SelfPath {
    SelfPath() {
        char buf[4096];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) g_self.assign(buf, static_cast<size_t>(n));
    }
} g_self_path;
}  // namespace
