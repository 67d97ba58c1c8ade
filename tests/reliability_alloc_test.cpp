// Allocation sweep: a full snapshot and a full restore of a population with
// every kind of database, with the k-th heap allocation that the library
// itself makes failing, for every k from the first to the last.
//
// This program interposes malloc, calloc, realloc, free and the global
// operator new: an allocation counts when it is asked for while a driver
// runs and its caller's return address lies in this program's own code,
// which is where the library's objects are linked (the stand-in, the C and
// C++ runtimes and the sanitizer runtime are shared objects and never
// count). The engine's allocations go through its allocation hook as well,
// so the sweep knows which failures the engine must report as out of
// memory.
//
// For every k: no crash (the sanitizer build runs this too), no handle left
// open, every allocation the library made released again (counted here in
// both builds; LeakSanitizer checks the rest in the sanitizer build), the
// out-of-memory status 0x811a000c where an engine allocation failed, and a
// status of 0 only when the outcome is complete: the snapshot restores to
// the original databases, the restore rebuilt them. After a failed restore,
// a fresh restore gives a dump equal to the original.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <cstddef>
#include <map>
#include <new>

#include "infra/pss/shared/sdb_gsync.h"
#include "reliability_failed_dir.h"
#include "reliability_support.h"
#include "sim_fixture.h"

extern "C" char __executable_start;
extern "C" char etext;

// ---- the interposer ----
// Its functions run from the first allocation of the process on, before
// the sanitizer runtime has mapped its shadow memory, so they are not
// instrumented.
#define HOOK_FN __attribute__((no_sanitize_address, no_sanitize("undefined")))

namespace alloc_hook {

using MallocFn = void *(*)(size_t);
using CallocFn = void *(*)(size_t, size_t);
using ReallocFn = void *(*)(void *, size_t);
using FreeFn = void (*)(void *);

MallocFn real_malloc = nullptr;
CallocFn real_calloc = nullptr;
ReallocFn real_realloc = nullptr;
FreeFn real_free = nullptr;
bool resolving = false;

// Allocations made while the real functions are being looked up.
alignas(16) char boot[1 << 16];
size_t boot_used = 0;

HOOK_FN bool in_boot(const void *p) {
    return p >= static_cast<const void *>(boot) &&
           p < static_cast<const void *>(boot + sizeof boot);
}

HOOK_FN void *boot_alloc(size_t n) {
    size_t at = (boot_used + 15) & ~size_t{15};
    if (at + n > sizeof boot) return nullptr;
    boot_used = at + n;
    return boot + at;
}

HOOK_FN void resolve() {
    if (resolving || real_free != nullptr) return;
    resolving = true;
    real_malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    real_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    real_realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
    real_free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    resolving = false;
}

// ---- the counting window ----
bool armed = false;   // a driver runs
long counted = 0;     // library allocations in this window
long fail_at = 0;     // 0: none fails
bool failed = false;  // the chosen one was refused
bool failed_in_engine = false;
const void *failed_site = nullptr;
bool in_engine = false;  // inside the engine's allocation hook
const void *engine_site = nullptr;

// Library allocations still live (few at a time).
struct Live {
    void *p;
    const void *site;
};
constexpr size_t kMaxLive = 4096;
Live live[kMaxLive];
size_t live_count = 0;
bool live_overflow = false;

// Sites of the counted allocations of the last window, in order.
constexpr size_t kMaxSites = 1 << 14;
const void *sites[kMaxSites];
bool site_engine[kMaxSites];

HOOK_FN bool from_library(const void *ra) {
    return ra >= static_cast<const void *>(&__executable_start) &&
           ra < static_cast<const void *>(&etext);
}

// Decides about one allocation asked for from ra: false refuses it.
HOOK_FN bool admit(const void *ra) {
    if (!armed || !from_library(ra)) return true;
    const void *site = in_engine ? engine_site : ra;
    ++counted;
    if (counted <= static_cast<long>(kMaxSites)) {
        sites[counted - 1] = site;
        site_engine[counted - 1] = in_engine;
    }
    if (counted == fail_at) {
        failed = true;
        failed_in_engine = in_engine;
        failed_site = site;
        return false;
    }
    return true;
}

HOOK_FN void track(void *p, const void *ra) {
    if (p == nullptr || !armed || !from_library(ra)) return;
    if (live_count == kMaxLive) {
        live_overflow = true;
        return;
    }
    live[live_count++] = Live{p, in_engine ? engine_site : ra};
}

HOOK_FN void untrack(void *p) {
    for (size_t i = live_count; i-- > 0;) {
        if (live[i].p == p) {
            live[i] = live[--live_count];
            return;
        }
    }
}

void start_window(long fail) {
    counted = 0;
    fail_at = fail;
    failed = false;
    failed_in_engine = false;
    failed_site = nullptr;
    live_count = 0;
    live_overflow = false;
    armed = true;
}
void end_window() {
    armed = false;
}

// The engine's allocation hook: marks its allocations.
HOOK_FN void *engine_malloc(size_t n) {
    bool outer = in_engine;
    const void *outer_site = engine_site;
    in_engine = true;
    engine_site = __builtin_return_address(0);
    void *p = malloc(n);
    in_engine = outer;
    engine_site = outer_site;
    return p;
}

HOOK_FN void *alloc(size_t n, const void *ra) {
    if (real_malloc == nullptr) {
        resolve();
        if (real_malloc == nullptr) return boot_alloc(n);
    }
    if (!admit(ra)) return nullptr;
    void *p = real_malloc(n);
    track(p, ra);
    return p;
}

}  // namespace alloc_hook

extern "C" {

HOOK_FN void *malloc(size_t n) {
    return alloc_hook::alloc(n, __builtin_return_address(0));
}

HOOK_FN void *calloc(size_t n, size_t m) {
    using namespace alloc_hook;
    const void *ra = __builtin_return_address(0);
    if (real_calloc == nullptr) {
        resolve();
        if (real_calloc == nullptr) {
            if (m != 0 && n > SIZE_MAX / m) return nullptr;
            void *p = boot_alloc(n * m);
            if (p != nullptr) memset(p, 0, n * m);
            return p;
        }
    }
    if (!admit(ra)) return nullptr;
    void *p = real_calloc(n, m);
    track(p, ra);
    return p;
}

HOOK_FN void *realloc(void *old, size_t n) {
    using namespace alloc_hook;
    const void *ra = __builtin_return_address(0);
    if (old != nullptr && in_boot(old)) {
        void *p = alloc(n, ra);
        if (p != nullptr) {
            size_t avail = static_cast<size_t>(boot + sizeof boot - static_cast<char *>(old));
            memcpy(p, old, n < avail ? n : avail);
        }
        return p;
    }
    if (real_realloc == nullptr) resolve();
    if (!admit(ra)) return nullptr;
    void *p = real_realloc(old, n);
    if (p != nullptr && old != nullptr) untrack(old);
    track(p, ra);
    return p;
}

HOOK_FN void free(void *p) {
    using namespace alloc_hook;
    if (p == nullptr || in_boot(p)) return;
    if (live_count != 0) untrack(p);
    if (real_free == nullptr) resolve();
    real_free(p);
}

}  // extern "C"

// The library has no business with operator new (nothing may throw across
// its C interface); replacing it here makes any use of it count, and fail,
// like malloc.
namespace {
HOOK_FN void *new_impl(size_t n, const void *ra, bool nothrow) {
    void *p = alloc_hook::alloc(n == 0 ? 1 : n, ra);
    if (p == nullptr && !nothrow) throw std::bad_alloc();
    return p;
}
}  // namespace
void *operator new(size_t n) {
    return new_impl(n, __builtin_return_address(0), false);
}
void *operator new[](size_t n) {
    return new_impl(n, __builtin_return_address(0), false);
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    return new_impl(n, __builtin_return_address(0), true);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    return new_impl(n, __builtin_return_address(0), true);
}
void operator delete(void *p) noexcept {
    free(p);
}
void operator delete[](void *p) noexcept {
    free(p);
}
void operator delete(void *p, size_t) noexcept {
    free(p);
}
void operator delete[](void *p, size_t) noexcept {
    free(p);
}

namespace {

using namespace rel;

// Names of code addresses of this program, through addr2line (for the
// report of allocation sites): the function the address lies in, past
// inlined helpers. Empty when addr2line is not available.
std::map<const void *, std::string> symbolize(const std::vector<const void *> &addrs) {
    std::map<const void *, std::string> out;
    if (addrs.empty()) return out;
    std::string cmd = "addr2line -a -i -f -C -s -e /proc/" + std::to_string(getpid()) + "/exe";
    char buf[32];
    for (const void *a : addrs) {
        snprintf(buf, sizeof buf, " 0x%zx",
                 static_cast<size_t>(static_cast<const char *>(a) - &__executable_start) - 1);
        cmd += buf;
    }
    cmd += " 2>/dev/null";
    alloc_hook::end_window();
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    // Groups: the address line, then function and location lines, the
    // outermost last.
    std::vector<std::string> lines;
    char line[1024];
    while (fgets(line, sizeof line, p) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        lines.emplace_back(line);
    }
    pclose(p);
    size_t a = 0;
    for (size_t i = 0; i < lines.size() && a < addrs.size();) {
        size_t j = i + 1;
        while (j < lines.size() && lines[j].rfind("0x", 0) != 0) ++j;
        if (j - i >= 3) out[addrs[a]] = lines[j - 2] + " (" + lines[j - 1] + ")";
        ++a;
        i = j;
    }
    return out;
}

class AllocationSweep : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        saved_hook_ = rerido::sdb::g_malloc;
        rerido::sdb::g_malloc = alloc_hook::engine_malloc;
        world_ = make_world("tiny", 11);
        populate(world_);
        original_ = dump_store();
    }
    void TearDown() override {
        rerido::sdb::g_malloc = saved_hook_;
        SimFixture::TearDown();
    }

    // One driver call inside the counting window, failing allocation fail
    // (0: none).
    uint32_t run_snapshot(const std::string &dir, long fail, uint32_t *count) {
        issu_module_log_open("/dev/null");
        const uint32_t verinfo[2] = {kVersionSource, 0};
        alloc_hook::start_window(fail);
        uint32_t st = pss2_snapshot_all_kernel2file(dir.c_str(), count, nullptr, 0, verinfo);
        alloc_hook::end_window();
        return st;
    }
    uint32_t run_restore(const std::string &dir, long fail, int32_t *count) {
        issu_module_log_open("/dev/null");
        alloc_hook::start_window(fail);
        uint32_t st = pss2_snapshot_all_file2kernel(dir.c_str(), count);
        alloc_hook::end_window();
        return st;
    }

    // After one run: handles and library allocations all released.
    void check_released(const std::string &what) {
        EXPECT_EQ(pss_sim_open_handles(), 0) << what;
        EXPECT_FALSE(alloc_hook::live_overflow) << what;
        if (alloc_hook::live_count != 0) {
            ++leaks_;
            ADD_FAILURE() << what << ": " << alloc_hook::live_count
                          << " library allocation(s) not released";
        }
    }

    void note_site(const std::string &outcome) {
        const void *site = alloc_hook::failed_site;
        ++by_site_[site][outcome];
        if (alloc_hook::failed_in_engine) engine_sites_.insert(site);
    }

    void print_sites(const char *side) {
        std::vector<const void *> addrs;
        for (const auto &[a, m] : by_site_) addrs.push_back(a);
        std::map<const void *, std::string> names = symbolize(addrs);
        for (const auto &[a, m] : by_site_) {
            std::string outcomes;
            for (const auto &[o, n] : m) outcomes += " " + o + " x" + std::to_string(n);
            note("reliability:   %s allocation site %s%s:%s", side,
                 names.count(a) ? names[a].c_str() : "?", engine_sites_.count(a) ? " [engine]" : "",
                 outcomes.c_str());
        }
    }

    rerido::sdb::MallocFn saved_hook_ = nullptr;
    World world_;
    std::string original_;
    TracesOn traces_;
    int leaks_ = 0;
    std::map<const void *, std::map<std::string, int>> by_site_;
    std::set<const void *> engine_sites_;
};

TEST_F(AllocationSweep, EveryAllocationOfASnapshotFails) {
    ScratchDir dir;
    uint32_t ref_count = 0;
    ASSERT_EQ(run_snapshot(dir.path(), 0, &ref_count), 0u);
    const long allocations = alloc_hook::counted;
    check_released("fault-free snapshot");
    ASSERT_GT(allocations, 0) << "no library allocation seen: the interposer does not work";

    int fault_points = 0, complete = 0, engine_oom = 0;
    // Failed snapshots by allocation site: left exempt, restored.
    std::map<const void *, int[2]> failed_by_site;
    for (long k = 1; k <= allocations; ++k) {
        const std::string what = "snapshot, allocation " + std::to_string(k) + " failing";
        pss_sim_reset();
        populate(world_);
        clear_dir(dir.path());
        uint32_t count = 0;
        uint32_t st = run_snapshot(dir.path(), k, &count);
        ++fault_points;
        ASSERT_TRUE(alloc_hook::failed) << what << ": the run made fewer allocations";
        check_released(what);
        note_site(hex_status(st));
        if (st != 0) {
            // What the failed snapshot left never restores as success.
            bool exempt = false;
            std::string bad = check_failed_snapshot_dir(dir.path(), {}, &exempt);
            ++failed_by_site[alloc_hook::failed_site][exempt ? 0 : 1];
            EXPECT_TRUE(bad.empty())
                << what << ": the snapshot answered " << hex_status(st) << ", but " << bad;
        }
        if (alloc_hook::failed_in_engine) {
            // The engine names out of memory for each of its allocations.
            EXPECT_EQ(st, SDB_ERR_NOMEM) << what << " (an engine allocation)";
            ++engine_oom;
            continue;
        }
        if (st != 0) continue;
        // Success although an allocation failed: the snapshot must be
        // complete all the same.
        pss_sim_reset();
        uint32_t rst = restore(dir.path());
        EXPECT_EQ(rst, 0u) << what << ": reported success but does not restore";
        EXPECT_EQ(carried_dump(world_, dump_store()), carried_dump(world_, original_))
            << what << ": reported success but the snapshot is not complete";
        EXPECT_EQ(count, ref_count) << what;
        ++complete;
    }
    report_figure("snapshot_allocation_points", fault_points,
                  "library allocations of a snapshot failed in turn");
    report_figure("snapshot_allocation_oom_engine", engine_oom,
                  "engine allocations, each reported as out of memory (0x811a000c)");
    report_figure("snapshot_allocation_success_complete", complete,
                  "failures the snapshot survived, each with a complete snapshot");
    report_figure("snapshot_allocation_leaks", leaks_,
                  "runs that left a library allocation behind");
    print_sites("snapshot");
    std::vector<const void *> addrs;
    for (const auto &[a, n] : failed_by_site) addrs.push_back(a);
    std::map<const void *, std::string> names = symbolize(addrs);
    FailedSnapshotTally failed;
    for (const auto &[a, n] : failed_by_site) {
        const std::string cause = "allocation at " + (names.count(a) ? names[a] : std::string("?"));
        for (int i = 0; i < n[0]; ++i) failed.add(cause, false);
        for (int i = 0; i < n[1]; ++i) failed.add(cause, true);
    }
    failed.report("snapshot_allocation");
}

TEST_F(AllocationSweep, EveryAllocationOfARestoreFails) {
    ScratchDir snap;
    ASSERT_EQ(snapshot(snap.path()), 0u);
    pss_sim_reset();
    int32_t ref_count = 0;
    ASSERT_EQ(run_restore(snap.path(), 0, &ref_count), 0u);
    const long allocations = alloc_hook::counted;
    check_released("fault-free restore");
    ASSERT_GT(allocations, 0) << "no library allocation seen: the interposer does not work";

    int fault_points = 0, complete = 0, engine_oom = 0, fresh = 0;
    for (long k = 1; k <= allocations; ++k) {
        const std::string what = "restore, allocation " + std::to_string(k) + " failing";
        pss_sim_reset();
        int32_t count = 0;
        uint32_t st = run_restore(snap.path(), k, &count);
        ++fault_points;
        ASSERT_TRUE(alloc_hook::failed) << what << ": the run made fewer allocations";
        check_released(what);
        note_site(hex_status(st));
        if (alloc_hook::failed_in_engine) {
            EXPECT_EQ(st, SDB_ERR_NOMEM) << what << " (an engine allocation)";
            ++engine_oom;
        }
        if (st == 0) {
            EXPECT_EQ(carried_dump(world_, dump_store()), carried_dump(world_, original_))
                << what << ": reported success but the databases differ";
            EXPECT_EQ(count, ref_count) << what;
            ++complete;
            continue;
        }
        // A fresh restore without the failure rebuilds everything.
        pss_sim_reset();
        EXPECT_EQ(restore(snap.path()), 0u) << what << ": the fresh restore failed";
        EXPECT_EQ(carried_dump(world_, dump_store()), carried_dump(world_, original_))
            << what << ": the fresh restore differs";
        EXPECT_EQ(pss_sim_open_handles(), 0);
        ++fresh;
    }
    report_figure("restore_allocation_points", fault_points,
                  "library allocations of a restore failed in turn");
    report_figure("restore_allocation_oom_engine", engine_oom,
                  "engine allocations, each reported as out of memory (0x811a000c)");
    report_figure("restore_allocation_success_complete", complete,
                  "failures the restore survived, each with every database rebuilt");
    report_figure("restore_allocation_fresh_equal", fresh,
                  "fresh restores after a failed one, each equal to the original");
    report_figure("restore_allocation_leaks", leaks_, "runs that left a library allocation behind");
    print_sites("restore");
}

// The interposer sees what it must: an allocation of the library's own
// code counts, one of the stand-in does not.
TEST_F(AllocationSweep, CountsOnlyTheLibrarysOwnAllocations) {
    alloc_hook::start_window(0);
    lsdb_op *list = rerido::sdb::alloc_mem_for_ops(2);  // 1 array + 2 x 2 datums
    alloc_hook::end_window();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(alloc_hook::counted, 5);
    EXPECT_TRUE(alloc_hook::site_engine[0]);
    rerido::sdb::free_mem_for_ops(list, 2);

    alloc_hook::start_window(0);
    ASSERT_EQ(pss_sim_create("db/only_the_stand_in", PSS2_TYPE_EXCL, 1, nullptr, nullptr), 0u);
    alloc_hook::end_window();
    EXPECT_EQ(alloc_hook::counted, 0);

    alloc_hook::start_window(2);
    EXPECT_EQ(rerido::sdb::alloc_mem_for_ops(2), nullptr);
    alloc_hook::end_window();
    EXPECT_TRUE(alloc_hook::failed);
    EXPECT_EQ(alloc_hook::live_count, 0u) << "a failed list must release what it had";
}

}  // namespace
