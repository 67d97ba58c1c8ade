// The read-ahead before a load: which files of the directory it announces.
#include <sys/stat.h>
#include <unistd.h>

#include "prefetch.h"
#include "sim_test_fixture.h"

class Prefetch : public SimTest {
protected:
    // A nonvolatile database file holding n entries of 100-byte values.
    void make_file(const std::string &name, int n = 1) {
        pss2_db_t *h = open(nv(name), PSS2_OPEN_CREATE);
        std::string val(100, 'v');
        for (int i = 0; i < n; ++i) {
            std::string key = "k" + std::to_string(i);
            pss2_datum_t k{key.data(), static_cast<uint32_t>(key.size())},
                v{val.data(), static_cast<uint32_t>(val.size())};
            ASSERT_EQ(pss2_store(h, &k, &v), PSS2_OK);
        }
        ASSERT_EQ(pss2_close(h), PSS2_OK);
    }
    void load(const std::string &name) {
        pss2_db_t *h = open(nv(name), PSS2_OPEN_READ);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(pss2_close(h), PSS2_OK);
    }
    using Names = std::vector<std::string>;
};

// From the second load in a row from a directory on, only the small regular
// files after the one loaded, in name order: no hidden name, FIFO, symbolic
// link or directory is opened, and a large file is left to the kernel's own
// read-ahead. Each is announced once; a directory that changed
// is listed again.
TEST_F(Prefetch, AnnouncesTheRegularFilesAfterTheLoadedOneOnce) {
    for (const char *n : {"a", "b", "c", "d"}) make_file(n);
    make_file("c-large", 3000);  // 0.35 MB
    make_file(".hidden");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(path("d").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    pss_sim_reset();

    load("c");  // a lone load may be all there is
    EXPECT_EQ(pss_sim::prefetch_announced(), Names{});
    load("b");
    EXPECT_EQ(pss_sim::prefetch_announced(), (Names{"c", "d"}));
    load("a");  // b is being loaded already, c and d were announced
    EXPECT_EQ(pss_sim::prefetch_announced(), (Names{"c", "d"}));
    load("c");
    load("d");
    EXPECT_EQ(pss_sim::prefetch_announced(), (Names{"c", "d"}));

    make_file("e");
    load("a");
    EXPECT_EQ(pss_sim::prefetch_announced(), (Names{"c", "d", "e"}));
}

// Loads in name order keep the window ahead of them: after each load every
// small file whose predecessors after the loaded one hold less than the
// window (16 MiB) is announced, and none further.
TEST_F(Prefetch, LoadsInNameOrderKeepTheWindowAhead) {
    const int files = 90;
    auto name = [](int i) { return "w" + std::to_string(100 + i); };
    for (int i = 0; i < files; ++i) make_file(name(i), 2000);  // about 0.2 MB each
    std::vector<uint64_t> size(files);
    for (int i = 0; i < files; ++i) {
        struct stat sb;
        ASSERT_EQ(stat(path(name(i)).c_str(), &sb), 0);
        size[i] = static_cast<uint64_t>(sb.st_size);
    }
    pss_sim_reset();
    const uint64_t window = uint64_t{16} << 20;
    for (int i = 0; i < files; ++i) {
        load(name(i));
        if (i == 0) continue;  // a lone load announces nothing
        int last = i;
        for (uint64_t ahead = 0; last + 1 < files && ahead < window;) ahead += size[++last];
        Names want;
        for (int j = 2; j <= last; ++j) want.push_back(name(j));
        ASSERT_EQ(pss_sim::prefetch_announced(), want) << "after loading " << name(i);
    }
}
