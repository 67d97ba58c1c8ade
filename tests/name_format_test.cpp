// The name formatter against the C library's snprintf: the same text, the
// same cut at every bound, and the same answer about whether it was cut.
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "name_format.h"

namespace {

// One format with up to two string arguments. Both are passed in every case, and a format that
// uses fewer ignores the rest, as printf allows.
struct Case {
    const char *fmt;
    const char *a;
    const char *b;
};

const Case kCases[] = {
    {"%s/%s", "/tmp/snap", "db1"},
    {"nonvolatile:%s/%s", "/d", "name"},
    {"volatile:%s", "/a/b", nullptr},
    {"%s_LSDB_", "volatile:/x", nullptr},
    {"%s%s", "", ""},
    {"plain text", nullptr, nullptr},
    {"", nullptr, nullptr},
    {"100%% of %s", "it", nullptr},
    {"%s%%", "tail", nullptr},
    {"%s", nullptr, nullptr},  // a null string
};

TEST(NameFormatTest, MatchesSnprintfAtEveryBound) {
    for (const Case &c : kCases) {
        char full[256];
        const int n = std::snprintf(full, sizeof full, c.fmt, c.a, c.b);
        ASSERT_GE(n, 0);
        // Bounds run from 0, where nothing may be written, past the first one that fits. "plain
        // text" has n = 10, so the bounds are 0 to 12 and fit turns true at 11, which leaves room
        // for the terminator.
        for (size_t bound = 0; bound <= static_cast<size_t>(n) + 2; ++bound) {
            char want[256], got[256];
            std::memset(want, '#', sizeof want);
            std::memset(got, '#', sizeof got);
            std::snprintf(want, bound, c.fmt, c.a, c.b);
            const bool fit = rerido::format_name(got, bound, c.fmt, c.a, c.b);
            EXPECT_EQ(fit, static_cast<size_t>(n) < bound) << c.fmt << " bound " << bound;
            // Comparing whole buffers, '#' fill included, also catches a write past the terminator
            // or past the bound.
            EXPECT_EQ(0, std::memcmp(want, got, sizeof want)) << c.fmt << " bound " << bound;
        }
    }
}

TEST(NameFormatTest, OtherConversionsGoThroughThePrintfPath) {
    char got[16];
    EXPECT_TRUE(rerido::format_name(got, sizeof got, "%s-%u", "db", 42u));
    EXPECT_STREQ(got, "db-42");
    // A bound of 4 leaves three characters and the terminator.
    EXPECT_FALSE(rerido::format_name(got, 4, "%s-%u", "db", 42u));
    EXPECT_STREQ(got, "db-");
}

}  // namespace
