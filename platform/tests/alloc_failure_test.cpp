// Allocation failures anywhere inside the stand-in: every call answers 0 or
// PSS2_ERR_NOMEM, nothing throws across the C interface, and closing still
// releases every handle.
#include <cstdlib>
#include <new>

#include "sim_test_fixture.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Counts down to the allocation that fails; 0 is off.
long g_fail_in = 0;
bool g_failed = false;

}  // namespace

void *operator new(size_t n) {
    if (g_fail_in > 0 && --g_fail_in == 0) {
        g_failed = true;
        throw std::bad_alloc();
    }
    void *p = std::malloc(n ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// NOLINTNEXTLINE: the matching pair of the operator new above
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, size_t) noexcept {
    std::free(p);
}
void *operator new[](size_t n) {
    return operator new(n);
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](size_t n, const std::nothrow_t &t) noexcept {
    return operator new(n, t);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p, size_t) noexcept {
    std::free(p);
}

using AllocFailure = SimTest;

TEST_F(AllocFailure, EveryAllocationPointAnswersNomemAndReleasesHandles) {
    const std::string file = nv("f");
    const pss2_params_t params = big_;
    pss2_datum_t k = d("key"), v = d("value");
    long points = 0;
    for (long at = 1; at < 10000; ++at) {
        pss_sim_reset();
        ASSERT_EQ(pss_sim_create("src", PSS2_TYPE_EXCL, 1, nullptr, &params), PSS2_OK);
        ASSERT_EQ(pss_sim_put("src", "a", 1, "b", 1), PSS2_OK);
        std::vector<uint32_t> statuses;
        statuses.reserve(32);  // the test itself allocates nothing while armed
        g_failed = false;
        g_fail_in = at;
        uint32_t st = 0;
        pss2_db_t *h = pss2_open("volatile:x", PSS2_OPEN_CREATE, 1, nullptr, &params, &st);
        statuses.push_back(st);
        pss2_db_t *s = pss2_open("volatile:src", PSS2_OPEN_READ, 1, nullptr, nullptr, &st);
        statuses.push_back(st);
        pss2_db_t *f = pss2_open(file.c_str(), PSS2_OPEN_CREATE, 1, nullptr, &params, &st);
        statuses.push_back(st);
        if (h) {
            statuses.push_back(pss2_store(h, &k, &v));
            pss2_fetch(h, &k, &st);
            statuses.push_back(st == PSS2_ITER_END ? PSS2_OK : st);
        }
        if (s && f) statuses.push_back(pss2_snapshot(s, f));
        if (f) statuses.push_back(pss2_store(f, &k, &v));
        pss2_iter_t *it = nullptr;
        statuses.push_back(pss2_iterator_init(&it));
        pss2_iterator_free(&it);
        for (pss2_db_t *x : {h, s, f}) {
            if (x) statuses.push_back(pss2_close(x));
        }
        g_fail_in = 0;
        for (uint32_t r : statuses)
            EXPECT_TRUE(r == PSS2_OK || r == PSS2_ERR_NOMEM) << std::hex << r << " at " << at;
        EXPECT_EQ(pss_sim_open_handles(), 0) << "at " << at;
        // No temporary file of a writer outlives it, whatever failed.
        for (auto &e : std::filesystem::directory_iterator(dir_))
            EXPECT_NE(e.path().filename().string()[0], '.') << e.path() << " at " << at;
        if (!g_failed) break;  // past the last allocation of the sequence
        ++points;
    }
    EXPECT_GT(points, 20);
    pss_sim_reset();
}

// A create at a free name that fails for want of memory half way leaves no
// temporary file, and whatever it left at the name (the fresh file takes
// the name at once) is refused as damaged, never read as a database.
TEST_F(AllocFailure, AFailedCreateLeavesNoTemporaryFileAndNothingReadable) {
    const std::string file = nv("g");
    long points = 0;
    for (long at = 1; at < 1000; ++at) {
        pss_sim_reset();
        std::filesystem::remove(path("g"));
        g_failed = false;
        g_fail_in = at;
        uint32_t st = 0;
        pss2_db_t *f = pss2_open(file.c_str(), PSS2_OPEN_CREATE, 1, nullptr, &big_, &st);
        g_fail_in = 0;
        if (!g_failed) {
            EXPECT_EQ(pss2_close(f), PSS2_OK);
            break;  // past the last allocation of the create
        }
        if (f != nullptr) {  // a failure the create could do without
            EXPECT_EQ(pss2_close(f), PSS2_OK);
            continue;
        }
        EXPECT_EQ(st, PSS2_ERR_NOMEM) << "at " << at;
        for (auto &e : std::filesystem::directory_iterator(dir_))
            EXPECT_EQ(e.path().filename(), "g") << e.path() << " left at " << at;
        if (std::filesystem::exists(path("g"))) {
            pss2_open(file.c_str(), PSS2_OPEN_READ, 1, nullptr, nullptr, &st);
            EXPECT_EQ(st, PSS2_ERR_DAMAGED) << "at " << at;
        }
        ++points;
    }
    EXPECT_GT(points, 0);
    pss_sim_reset();
}
