// Version comparison of the stand-in's companion service.
#include <gtest/gtest.h>

#include "container.h"
#include "pss_sim.h"

namespace {

using pss_sim::compare_versions;

int sign(int32_t v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

class VersionsTest : public ::testing::Test {
protected:
    void SetUp() override { pss_sim_reset(); }
    void TearDown() override { EXPECT_EQ(pss_sim_open_handles(), 0); }
};

struct Order {
    const char *a;
    const char *b;
    int expected;  // sign of compare_versions(a, b)
};

TEST_F(VersionsTest, OrdersReadableTexts) {
    const Order cases[] = {
        {"8.1(0)", "8.1(0)", 0},
        {"10.2(3)F", "8.1(0)", 1},  // numbers as numbers, not as text
        {"7.0(3)I7(5)", "8.1(0)", -1},
        {"8.1(1)", "8.1(0)", 1},
        {"8.1(0)", "8.1(10)", -1},
        {"8.1(0)a", "8.1(0)", 1},  // a further part makes it newer
        {"8.1(0)", "8.1(0)a", -1},
        {"10.2(3)F", "10.2(3)", 1},
        {"10.2(3)F", "10.2(3)G", -1},
        {"10.2(3)f", "10.2(3)F", 0},  // letters without regard to case
        {"7.0(3)I7(5)", "7.0(3)I7(10)", -1},
        {"7.0(3)I7(5)", "7.0(3)I6(9)", 1},
        {"7.0(3)I7(5)", "7.0(3)J1(1)", -1},
        {"9.3", "9.3(1)", -1},
        {"08.01(00)", "8.1(0)", 0},  // leading zeros carry no weight
        {"123456789012345678901234567890.1", "123456789012345678901234567889.9", 1},
        {"8.1(0)", "8.1.0", 0},      // separators carry no weight
        {"8.1(0)5", "8.1(0)a", -1},  // a number part before a word part
        {"0", "0", 0},
    };
    for (const Order &c : cases) {
        uint32_t err = 12345;
        EXPECT_EQ(sign(compare_versions(c.a, c.b, &err)), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(err, 0u) << c.a << " vs " << c.b;
        // The order is antisymmetric.
        EXPECT_EQ(sign(compare_versions(c.b, c.a, &err)), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST_F(VersionsTest, RefusesUnreadableTexts) {
    const char *bad[] = {
        nullptr, "",   "abc", "I7(5)",   "(8)1",  "8.1(0",   "8.1)0(", "8.1((0))", "8.1()",
        "8..1",  ".8", "8.",  "8.1(0).", "8.(1)", "8.1 (0)", "8-1",    "8.1(0)\n", "8.1(0))",
    };
    for (const char *text : bad) {
        uint32_t err = 0;
        EXPECT_EQ(compare_versions(text, "8.1(0)", &err), 0) << (text ? text : "NULL");
        EXPECT_EQ(err, PSS2_ERR_INVAL) << (text ? text : "NULL");
        err = 0;
        EXPECT_EQ(compare_versions("8.1(0)", text, &err), 0) << (text ? text : "NULL");
        EXPECT_EQ(err, PSS2_ERR_INVAL) << (text ? text : "NULL");
    }
    // Without an error out-parameter an unreadable text still yields 0.
    EXPECT_EQ(compare_versions("abc", "8.1(0)", nullptr), 0);
    EXPECT_GT(compare_versions("8.1(1)", "8.1(0)", nullptr), 0);
}

}  // namespace
