// The dump with progress: the callback hears of every database in order,
// with byte counts that grow to the file's size, and the file is the one
// pss_sim_dump writes.
#include "file_bytes.h"
#include "sim_test_fixture.h"

namespace {

struct Heard {
    uint32_t done, total;
    uint64_t bytes;
};

void hear(void *ctx, uint32_t done, uint32_t total, uint64_t bytes) {
    static_cast<std::vector<Heard> *>(ctx)->push_back({done, total, bytes});
}

class DumpProgress : public SimTest {};

TEST_F(DumpProgress, CallbackSeesEveryDatabaseAndTheBytesArePssSimDumps) {
    ASSERT_EQ(pss_sim_create("a/excl", PSS2_TYPE_EXCL, 1, nullptr, nullptr), PSS2_OK);
    ASSERT_EQ(pss_sim_create("b/view", PSS2_TYPE_VIEW, 1, "a/excl", nullptr), PSS2_OK);
    ASSERT_EQ(pss_sim_create("c/lsdb", PSS2_TYPE_LSDB, 1, nullptr, nullptr), PSS2_OK);
    // More than one piece of the streamed dump, so bytes sent and bytes
    // still buffered are both counted.
    const std::string value(1000, 'v');
    for (int i = 0; i < 3000; ++i) {
        const std::string key = "k" + std::to_string(i);
        ASSERT_EQ(pss_sim_put("a/excl", key.data(), static_cast<uint32_t>(key.size()), value.data(),
                              static_cast<uint32_t>(value.size())),
                  PSS2_OK);
    }
    ASSERT_EQ(pss_sim_dump(path("plain").c_str()), PSS2_OK);
    std::vector<Heard> heard;
    ASSERT_EQ(pss_sim_dump_progress(path("counted").c_str(), hear, &heard), PSS2_OK);
    const std::string plain = read_file(path("plain"));
    EXPECT_GT(plain.size(), size_t{2} << 20);
    EXPECT_EQ(read_file(path("counted")), plain);

    // The LSDB brings its base database: four in all.
    ASSERT_EQ(heard.size(), 4u);
    for (size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i].done, i + 1);
        EXPECT_EQ(heard[i].total, 4u);
        if (i > 0) {
            EXPECT_GT(heard[i].bytes, heard[i - 1].bytes);
        }
    }
    EXPECT_GT(heard[0].bytes, size_t{2} << 20);
    // Everything but the closing "end" line is counted by the last call.
    EXPECT_EQ(heard.back().bytes + 4, plain.size());

    // No callback is the plain dump; an empty store calls nothing.
    ASSERT_EQ(pss_sim_dump_progress(path("none").c_str(), nullptr, nullptr), PSS2_OK);
    EXPECT_EQ(read_file(path("none")), plain);
    pss_sim_reset();
    heard.clear();
    ASSERT_EQ(pss_sim_dump_progress(path("empty").c_str(), hear, &heard), PSS2_OK);
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(pss_sim_dump_progress(nullptr, hear, &heard), PSS2_ERR_INVAL);
}

}  // namespace
