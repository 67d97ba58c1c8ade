// Seeded randomized round trip: a random population of every kind and
// shape the store accepts, a snapshot here, a restore in a fresh process
// of the tool that never held the source, and the oracle:
//   snapshot 0      -> restore 0 with a dump equal to the carried set of the
//                      source, or restore non-zero;
//   snapshot non-0  -> restore non-zero;
//   a population holding a shape the library must refuse, where it reaches
//   its writer -> snapshot non-zero.
// The CI seeds together must cover every shape (counted from the
// populations). RERIDO_ROUNDTRIP_SEEDS=N (and RERIDO_ROUNDTRIP_FIRST=S)
// runs N seeds from S instead: the long form. A failing seed is printed
// with the file its population was written to; keep it in
// tests/roundtrip_regressions.txt (seeds) or tests/roundtrip_cases/ (.pop
// files), which every run replays.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <rerido2vore/rerido2vore.h>

#include "carried_set.h"
#include "population.h"
#include "pss_sim.h"
#include "snapshot_inspect.h"
#include "tool_support.h"

namespace {

namespace pop = rerido::population;

constexpr uint64_t kCiFirstSeed = 1;
constexpr uint64_t kCiSeeds = 240;
constexpr uint32_t kVersionSource = 1;

uint64_t env_number(const char *name, uint64_t fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

// The caller's side of the snapshot, drawn from the seed: mostly no filter
// and flat files allowed; now and then a filter on a prefix of one of the
// population's URIs, or a target version without flat files.
pop::CarryRules rules_for(uint64_t seed, const pop::Population &p) {
    pop::CarryRules r;
    uint64_t x = seed * 0x2545f4914f6cdd1dull + 11;
    if (x % 5 == 0 && !p.dbs.empty()) {
        const std::string &u = p.dbs[(x >> 8) % p.dbs.size()].uri;
        r.has_pattern = true;
        r.pattern = u.substr(0, 1 + (x >> 16) % 3);
        r.filter_mode = 1 + static_cast<int32_t>((x >> 24) % 2);
    }
    r.flat_files = (x >> 32) % 7 != 0;
    return r;
}

struct CaseResult {
    bool ok = true;
    std::string what;  // the first broken rule
    bool filter_left_out = false;
};

// One round trip of a population; dir is an empty snapshot directory.
CaseResult run_case(const pop::Population &p, const pop::CarryRules &rules, const std::string &dir,
                    const std::string &scratch) {
    CaseResult res;
    auto broken = [&](const std::string &why) {
        res.ok = false;
        res.what = why;
        return res;
    };
    pss_sim_reset();
    pss_sim_log_enable(0);
    std::string err;
    if (pop::populate(p, nullptr, &err) != 0)
        return broken("the store refused the population: " + err);
    std::string expected;
    std::vector<pop::CarryDecision> decisions;
    if (!pop::carried_set_of_store(rules, &expected, &decisions, &err)) return broken(err);
    std::map<std::string, const pop::CarryDecision *> decided;
    for (const pop::CarryDecision &d : decisions) {
        decided[d.name] = &d;
        res.filter_left_out = res.filter_left_out || d.reason == "left out by the filter";
    }
    // Shapes the library must refuse, where they reach their writer.
    std::string must_refuse;
    for (const pop::ShapeHit &h : pop::shapes_of(p)) {
        if (!h.must_refuse) continue;
        bool reaches = true;
        for (const std::string &u : h.uris) {
            auto it = decided.find(u);
            reaches = reaches && it != decided.end() &&
                      (it->second->carried || it->second->reason == "no writer" ||
                       it->second->reason == "registry key too long");
        }
        if (reaches) must_refuse = h.shape;
    }

    uint32_t verinfo[1] = {0};
    if (!rules.flat_files) {
        pss_sim_set_version(kVersionSource, "7.0(3)I7(5)");
        verinfo[0] = kVersionSource;
    }
    issu_module_log_open((scratch + "/snapshot.log").c_str());
    uint32_t count = 0;
    uint32_t snap = pss2_snapshot_all_kernel2file(
        dir.c_str(), &count, rules.has_pattern ? rules.pattern.c_str() : nullptr, rules.filter_mode,
        verinfo);
    pss_sim_reset();

    tool_test::ToolRun run =
        tool_test::run_tool({"__restore-child", "--dir", dir, "--dump", scratch + "/after.dump",
                             "--log", scratch + "/restore.log"},
                            scratch);
    unsigned restore = 0, dump_st = 0;
    long long rcount = 0;
    double secs = 0;
    if (std::sscanf(run.out.c_str(), "status=0x%x count=%lld seconds=%lf dump=0x%x", &restore,
                    &rcount, &secs, &dump_st) != 4)
        return broken("the restore process gave no result (exit " +
                      std::to_string(run.exit_status) + "): " + run.err);

    char buf[200];
    std::snprintf(buf, sizeof buf, "snapshot 0x%x, restore 0x%x", snap, restore);
    if (!must_refuse.empty() && snap == 0)
        return broken(std::string(buf) + ": the snapshot took a " + must_refuse);
    if (snap != 0 && restore == 0)
        return broken(std::string(buf) + ": a failed snapshot restored as success");
    // inspect agrees: intact exactly when the snapshot answered 0 (the
    // directory was fresh, so a failed snapshot left its mark or nothing).
    const rerido::tool::InspectFindings found = rerido::tool::inspect_snapshot_dir(dir);
    if (snap == 0 && !found.ok())
        return broken(std::string(buf) +
                      ": inspect fails the snapshot: " + rerido::tool::verdict_line(found));
    if (snap != 0 && found.ok()) return broken(std::string(buf) + ": inspect calls it intact");
    if (snap == 0 && restore == 0) {
        std::string after;
        if (dump_st != 0 || !pop::read_text_file(scratch + "/after.dump", &after, &err))
            return broken(std::string(buf) + ": no dump of the restore");
        if (after != expected) {
            std::vector<pop::DumpedDb> want, got;
            pop::parse_dump(expected, &want, &err);
            pop::parse_dump(after, &got, &err);
            std::map<std::string, std::string> w, g;
            for (const auto &d : want) w[d.name] = d.block;
            for (const auto &d : got) g[d.name] = d.block;
            std::string diff;
            for (const auto &[n, b] : w)
                if (!g.count(n))
                    diff += " missing:" + n;
                else if (g[n] != b)
                    diff += " differs:" + n;
            for (const auto &[n, b] : g)
                if (!w.count(n)) diff += " extra:" + n;
            return broken(std::string(buf) + ": the restore differs from the carried set:" + diff);
        }
    }
    return res;
}

class RoundTrip : public ::testing::Test {
protected:
    void TearDown() override { pss_sim_reset(); }

    // Runs a case in fresh directories; a failure keeps its population.
    bool check(const pop::Population &p, const pop::CarryRules &rules, const std::string &label) {
        tool_test::Scratch s;
        std::string dir = s.sub("snap");
        CaseResult r = run_case(p, rules, dir, s.path());
        if (r.filter_left_out) ++filter_cases_;
        if (!r.ok) {
            std::string keep = "/tmp/rerido-roundtrip-" + label + ".pop";
            std::ofstream(keep) << pop::format_population(p);
            ADD_FAILURE() << label << ": " << r.what << "\n  population kept in " << keep;
            for (const pop::ShapeHit &h : pop::shapes_of(p)) failing_shapes_.insert(h.shape);
        }
        return r.ok;
    }

    int filter_cases_ = 0;
    std::set<std::string> failing_shapes_;
};

TEST_F(RoundTrip, RandomSeedsCoverEveryShapeAndKeepTheOracle) {
    uint64_t first = env_number("RERIDO_ROUNDTRIP_FIRST", kCiFirstSeed);
    uint64_t seeds = env_number("RERIDO_ROUNDTRIP_SEEDS", kCiSeeds);
    std::map<std::string, int> shapes;
    std::set<pop::DbKind> kinds;
    int failed = 0;
    for (uint64_t seed = first; seed < first + seeds; ++seed) {
        pop::Population p;
        pop::build_wild(seed, &p);
        std::set<std::string> held;
        for (const pop::ShapeHit &h : pop::shapes_of(p)) held.insert(h.shape);
        for (const std::string &s : held) ++shapes[s];
        for (const pop::DbSpec &d : p.dbs) kinds.insert(d.kind);
        if (!check(p, rules_for(seed, p), "seed-" + std::to_string(seed))) ++failed;
    }
    std::string failing;
    for (const std::string &s : failing_shapes_) failing += " " + s;
    std::printf(
        "reliability: roundtrip seeds %llu from %llu, failed %d; shapes in failing seeds:%s\n",
        static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(first), failed,
        failing.c_str());
    for (const char *s : pop::shape_names()) {
        std::printf("reliability: roundtrip shape %s in %d seeds\n", s, shapes[s]);
        EXPECT_GT(shapes[s], 0) << "no seed holds the shape " << s;
    }
    for (int k = 0; k < pop::kKindCount; ++k)
        EXPECT_TRUE(kinds.count(static_cast<pop::DbKind>(k)))
            << "no seed holds a " << pop::kind_name(static_cast<pop::DbKind>(k));
    EXPECT_GT(filter_cases_, 0) << "no seed's filter leaves a database out";
}

// Seeds that once failed, replayed on every run.
TEST_F(RoundTrip, RegressionSeedsReplay) {
    std::ifstream in(RERIDO_TESTS_DIR "/roundtrip_regressions.txt");
    ASSERT_TRUE(in.good());
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        uint64_t seed = std::strtoull(line.c_str(), nullptr, 0);
        pop::Population p;
        pop::build_wild(seed, &p);
        check(p, rules_for(seed, p), "seed-" + std::to_string(seed));
    }
}

// Hand-written populations, one shape each, with the rules of no filter
// and flat files allowed.
TEST_F(RoundTrip, HandWrittenCasesReplay) {
    DIR *d = opendir(RERIDO_TESTS_DIR "/roundtrip_cases");
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pop") == 0) names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    ASSERT_FALSE(names.empty());
    for (const std::string &n : names) {
        pop::Population p;
        std::string err;
        ASSERT_TRUE(pop::load_population_file(RERIDO_TESTS_DIR "/roundtrip_cases/" + n, &p, &err))
            << err;
        check(p, pop::CarryRules(), n.substr(0, n.size() - 4));
    }
}

}  // namespace
