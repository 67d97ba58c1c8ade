// The volatile store: databases, handles, entries, limits, walks, views.
#include "sim_fixture.h"

using VolatileStore = SimTest;

TEST_F(VolatileStore, StoreFetchDeleteAndWalkInByteOrder) {
    pss2_db_t *h = open("volatile:db/a", PSS2_OPEN_CREATE, &big_);
    ASSERT_NE(h, nullptr);
    const std::vector<std::string> keys = {std::string("b"), std::string("a\x01", 2), "ab", "a",
                                           std::string("\xff", 1), "B"};
    for (const auto &k : keys) ASSERT_EQ(put(h, k, "v" + k), PSS2_OK);
    EXPECT_EQ(get(h, "ab"), "vab");
    std::vector<std::string> expect = {"B", "a", std::string("a\x01", 2), "ab", "b", std::string("\xff", 1)};
    EXPECT_EQ(walk(h), expect);
    pss2_datum_t k = d("ab");
    EXPECT_EQ(pss2_delete(h, &k, 1), PSS2_OK);
    EXPECT_EQ(get(h, "ab"), "<status 0x40480003>");
    EXPECT_EQ(pss2_delete(h, &k, 1), PSS2_ITER_END);
    EXPECT_EQ(pss2_close(h), PSS2_OK);
}
