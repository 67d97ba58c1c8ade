// Restore of views that wait for each other: one view whose base sorts
// after it, and a chain of n views each over the one before, so that every
// view of the chain waits until the walk is over. The restore's cost per
// view should not grow with the depth of the chain (the complexity fit at
// the end of the report). Each run restores into an empty store; the views
// are checked after the timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <rerido2vore/rerido2vore.h>

#include "pss_sim.h"

namespace {

std::string view_name(int64_t i) {
    char b[32];
    snprintf(b, sizeof b, "c/v%06lld", static_cast<long long>(i));
    return b;
}

// The population: exclusive "z/base", view "y/root" over it (its base sorts
// later, so it waits), and the chain c/v000000 over y/root, c/v(i) over
// c/v(i-1).
void populate(int64_t n) {
    pss_sim_reset();
    pss_sim_log_enable(0);
    pss_sim_create("z/base", PSS2_TYPE_EXCL, 1, nullptr, nullptr);
    pss_sim_create("y/root", PSS2_TYPE_VIEW, 1, "z/base", nullptr);
    for (int64_t i = 0; i < n; ++i) {
        const std::string base = i == 0 ? "y/root" : view_name(i - 1);
        pss_sim_create(view_name(i).c_str(), PSS2_TYPE_VIEW, 1, base.c_str(), nullptr);
    }
}

void BM_RestoreViewChain(benchmark::State &state) {
    const int64_t n = state.range(0);
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/view_chain.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    const std::string dir = buf.data();
    populate(n);
    const uint32_t verinfo[1] = {0};
    uint32_t written = 0;
    if (pss2_snapshot_all_kernel2file(dir.c_str(), &written, nullptr, 0, verinfo) != 0) {
        state.SkipWithError("snapshot failed");
        std::filesystem::remove_all(dir);
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        pss_sim_reset();
        pss_sim_log_enable(0);
        state.ResumeTiming();
        int32_t count = 0;
        const uint32_t st = pss2_snapshot_all_file2kernel(dir.c_str(), &count);
        state.PauseTiming();
        if (st != 0 || count != static_cast<int32_t>(written) ||
            !pss_sim_exists(view_name(n - 1).c_str())) {
            state.SkipWithError("restore did not rebuild every view");
            state.ResumeTiming();
            break;
        }
        state.ResumeTiming();
    }
    state.SetComplexityN(n);
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_RestoreViewChain)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
