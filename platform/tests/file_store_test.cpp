// Nonvolatile databases and flat files: round trips, truncation at create,
// end mark at close, damaged files refused whole.
#include <sys/wait.h>

#include <fstream>

#include "sim_fixture.h"

using FileStore = SimTest;

TEST_F(FileStore, SnapshotIntoFileAndBack) {
    ASSERT_EQ(pss_sim_create("db/a", PSS2_TYPE_EXCL, 5, nullptr, &big_), PSS2_OK);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(pss_sim_put("db/a", ("k" + std::to_string(i)).data(), 1 + (i > 9) + (i > 99) + 1,
                              "value", 5), PSS2_OK);
    pss2_db_t *src = open("volatile:db/a", PSS2_OPEN_READ);
    pss2_db_t *dst = open(nv("a"), PSS2_OPEN_CREATE, &big_);
    ASSERT_EQ(pss2_snapshot(src, dst), PSS2_OK);
    EXPECT_EQ(pss2_close(src), PSS2_OK);
    EXPECT_EQ(pss2_close(dst), PSS2_OK);
    uint64_t records = 0;
    EXPECT_EQ(pss_sim_verify_file(path("a").c_str(), &records), PSS2_OK);
    EXPECT_EQ(records, 100u);

    pss2_db_t *f = open(nv("a"), PSS2_OPEN_READ);
    pss2_params_t p{};
    EXPECT_EQ(pss2_get_params(f, &p), PSS2_OK);
    EXPECT_EQ(p.field6, 3000u);
    pss2_db_t *back = open("volatile:db/b", PSS2_OPEN_CREATE, &p);
    EXPECT_EQ(pss2_snapshot(f, back), PSS2_OK);
    EXPECT_EQ(get(back, "k42"), "value");
    EXPECT_EQ(walk(back).size(), 100u);
    EXPECT_EQ(pss2_close(f), PSS2_OK);
    EXPECT_EQ(pss2_close(back), PSS2_OK);
}
