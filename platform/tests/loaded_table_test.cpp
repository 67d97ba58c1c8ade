// Tables loaded from a file: the file image with its index serves lookups,
// walks and copies, and the first change anywhere turns only the changed
// database's table into the changeable form; nobody else sees the change.
// Also the flat-file scan's decision, which reads a file's header only.
#include <map>

#include "container_bytes.h"
#include "file_bytes.h"
#include "sim_test_fixture.h"

class LoadedTable : public SimTest {
protected:
    // The file "f" holding keys k01, k03, ..., k19 (odd numbers) with
    // values "v<n>", a 2048-byte key and an empty value under "k20".
    void fill(const char *name, uint32_t uuid) {
        ASSERT_EQ(pss_sim_create(name, PSS2_TYPE_EXCL, uuid, nullptr, &big_), PSS2_OK);
        for (int i = 1; i < 20; i += 2) {
            char k[8];
            snprintf(k, sizeof k, "k%02d", i);
            std::string v = "v" + std::to_string(i);
            ASSERT_EQ(pss_sim_put(name, k, 3, v.data(), v.size()), PSS2_OK);
        }
        ASSERT_EQ(pss_sim_put(name, long_key_.data(), long_key_.size(), "long", 4), PSS2_OK);
        ASSERT_EQ(pss_sim_put(name, "k20", 3, "", 0), PSS2_OK);
    }
    void write_source() {
        fill("src", 5);
        copy_src_to_file();
    }
    // Copies volatile "src" into the file "f" and empties the store.
    void copy_src_to_file() {
        pss2_db_t *s = open("volatile:src", PSS2_OPEN_READ);
        pss2_db_t *f = open(nv("f"), PSS2_OPEN_CREATE, &big_);
        ASSERT_EQ(pss2_snapshot(s, f), PSS2_OK);
        EXPECT_EQ(pss2_close(s), PSS2_OK);
        EXPECT_EQ(pss2_close(f), PSS2_OK);
        pss_sim_reset();
    }
    // Loads the file into volatile "db" through a copy, as a restore does.
    void load_into_db() {
        pss2_db_t *f = open(nv("f"), PSS2_OPEN_READ);
        pss2_db_t *v = open("volatile:db", PSS2_OPEN_CREATE, &big_);
        ASSERT_EQ(pss2_snapshot(f, v), PSS2_OK);
        EXPECT_EQ(pss2_close(f), PSS2_OK);
        EXPECT_EQ(pss2_close(v), PSS2_OK);
    }
    std::vector<std::string> source_keys() const {
        std::vector<std::string> keys;
        for (int i = 1; i < 20; i += 2) {
            char k[8];
            snprintf(k, sizeof k, "k%02d", i);
            keys.push_back(k);
        }
        keys.push_back("k20");
        keys.push_back(long_key_);
        return keys;
    }
    std::string value_at(pss2_db_t *h) {
        uint32_t st = 0xdead;
        pss2_datum_t v = pss2_getvalue(h, &st);
        if (st != PSS2_OK) {
            char b[32];
            snprintf(b, sizeof b, "<status 0x%x>", st);
            return b;
        }
        return str(v);
    }
    uint32_t move(pss2_db_t *h, uint32_t pos) {
        uint32_t ps = 0;
        return pss2_move2location(&h, 1, pos, &ps);
    }
    // What get() and value_at() give for an entry that is not there.
    static std::string absent() {
        char b[32];
        snprintf(b, sizeof b, "<status 0x%x>", PSS2_ITER_END);
        return b;
    }
    // The canonical dump of the volatile store.
    std::string dump() {
        EXPECT_EQ(pss_sim_dump(path("dump.txt").c_str()), PSS2_OK);
        return read_file(path("dump.txt"));
    }
    uint32_t del(pss2_db_t *h, const std::string &k) {
        pss2_datum_t kd = d(k);
        return pss2_delete(h, &kd, 1);
    }

    const std::string long_key_ = "z" + std::string(2047, 'L');
};

TEST_F(LoadedTable, LookupsWalksAndCountsOnTheLoadedForm) {
    write_source();
    load_into_db();
    pss2_db_t *h = open("volatile:db", PSS2_OPEN_READ);
    EXPECT_EQ(walk(h), source_keys());
    struct Case {
        std::string key, want;
    };
    const Case cases[] = {
        {"k01", "v1"},
        {"k19", "v19"},
        {"k20", ""},
        {long_key_, "long"},
        {"k00", absent()},   // before the first key
        {"k02", absent()},   // between two keys
        {"k0", absent()},    // a prefix of a key
        {"k011", absent()},  // a key's extension
        {"zz", absent()},    // after the last key
        {long_key_ + "L", absent()},
    };
    for (const Case &c : cases) EXPECT_EQ(get(h, c.key), c.want) << c.key.substr(0, 8);
    pss_sim_db_info info{};
    ASSERT_EQ(pss_sim_info("db", &info), PSS2_OK);
    EXPECT_EQ(info.nrkeys, 12u);
    EXPECT_EQ(info.bytes, 10u * 3 + 3 + 2048 + 5 * 2 + 5 * 3 + 0 + 4);
    EXPECT_EQ(pss2_close(h), PSS2_OK);
    // The loaded database dumps as the same database built by stores.
    const std::string loaded = dump();
    pss_sim_reset();
    fill("db", 7);
    EXPECT_EQ(dump(), loaded);
}

TEST_F(LoadedTable, ChangesThroughOneHandleWhileAnotherWalks) {
    write_source();
    load_into_db();
    pss2_db_t *walker = open("volatile:db", PSS2_OPEN_READ);
    pss2_db_t *writer = open("volatile:db", PSS2_OPEN_WRITE);
    ASSERT_EQ(move(walker, PSS2_POS_FIRST), PSS2_OK);
    ASSERT_EQ(move(walker, PSS2_POS_NEXT), PSS2_OK);  // on k03
    EXPECT_EQ(value_at(walker), "v3");
    // The first change builds the changeable form; the walker re-seeks.
    ASSERT_EQ(put(writer, "k04", "new"), PSS2_OK);
    ASSERT_EQ(put(writer, "k03", "changed"), PSS2_OK);
    EXPECT_EQ(value_at(walker), "changed");
    ASSERT_EQ(move(walker, PSS2_POS_NEXT), PSS2_OK);
    uint32_t st = 0;
    EXPECT_EQ(str(pss2_getkey(walker, &st)), "k04");
    // The entry the walker stands on goes away: its value is gone, the
    // walk goes on after its key.
    ASSERT_EQ(del(writer, "k04"), PSS2_OK);
    EXPECT_EQ(value_at(walker), absent());
    ASSERT_EQ(move(walker, PSS2_POS_NEXT), PSS2_OK);
    EXPECT_EQ(str(pss2_getkey(walker, &st)), "k05");
    EXPECT_EQ(del(writer, "k02"), PSS2_ITER_END);
    EXPECT_EQ(pss2_close(walker), PSS2_OK);
    EXPECT_EQ(pss2_close(writer), PSS2_OK);

    std::vector<std::string> want = source_keys();
    pss2_db_t *h = open("volatile:db", PSS2_OPEN_READ);
    EXPECT_EQ(walk(h), want);
    EXPECT_EQ(get(h, "k03"), "changed");
    EXPECT_EQ(pss2_close(h), PSS2_OK);
    pss_sim_db_info info{};
    ASSERT_EQ(pss_sim_info("db", &info), PSS2_OK);
    EXPECT_EQ(info.nrkeys, 12u);
}

TEST_F(LoadedTable, ACopySharesTheTableUntilOneSideChanges) {
    write_source();
    const std::string file_before = read_file(path("f"));
    pss2_db_t *f = open(nv("f"), PSS2_OPEN_READ);
    pss2_db_t *a = open("volatile:a", PSS2_OPEN_CREATE, &big_);
    pss2_db_t *b = open("volatile:b", PSS2_OPEN_CREATE, &big_);
    ASSERT_EQ(pss2_snapshot(f, a), PSS2_OK);
    ASSERT_EQ(pss2_snapshot(a, b), PSS2_OK);
    // The file handle walks while the copies change.
    ASSERT_EQ(move(f, PSS2_POS_FIRST), PSS2_OK);
    ASSERT_EQ(put(a, "k01", "a-only"), PSS2_OK);
    ASSERT_EQ(del(b, "k01"), PSS2_OK);
    EXPECT_EQ(value_at(f), "v1");
    EXPECT_EQ(get(a, "k01"), "a-only");
    EXPECT_EQ(get(b, "k01"), absent());
    ASSERT_EQ(move(f, PSS2_POS_NEXT), PSS2_OK);
    uint32_t st = 0;
    EXPECT_EQ(str(pss2_getkey(f, &st)), "k03");
    EXPECT_EQ(walk(f), source_keys());
    EXPECT_EQ(pss2_close(f), PSS2_OK);  // opened for reading: nothing written
    EXPECT_EQ(pss2_close(a), PSS2_OK);
    EXPECT_EQ(pss2_close(b), PSS2_OK);
    EXPECT_EQ(read_file(path("f")), file_before);
}

TEST_F(LoadedTable, AChangedFileHandleWritesTheWholeChangedTable) {
    write_source();
    pss2_db_t *f = open(nv("f"), PSS2_OPEN_WRITE);
    ASSERT_EQ(del(f, "k01"), PSS2_OK);
    ASSERT_EQ(put(f, "k00", "first"), PSS2_OK);
    EXPECT_EQ(pss2_close(f), PSS2_OK);
    std::vector<std::string> want = source_keys();
    want[0] = "k00";
    pss2_db_t *g = open(nv("f"), PSS2_OPEN_READ);
    EXPECT_EQ(walk(g), want);
    EXPECT_EQ(get(g, "k00"), "first");
    EXPECT_EQ(pss2_close(g), PSS2_OK);
}

TEST_F(LoadedTable, LimitsOfALoadedTableAreThoseOfItsEntries) {
    write_source();
    load_into_db();
    pss2_db_t *src = open("volatile:db", PSS2_OPEN_READ);
    // The longest key is 2048 bytes, the longest value 4: a destination
    // one byte short of either refuses the copy.
    pss2_params_t key_short = big_, val_short = big_, exact = big_;
    key_short.maxkeysz = 2047;
    val_short.maxvalsz = 3;
    exact.maxkeysz = 2048;
    exact.maxvalsz = 4;
    pss2_db_t *k = open("volatile:k", PSS2_OPEN_CREATE, &key_short);
    pss2_db_t *v = open("volatile:v", PSS2_OPEN_CREATE, &val_short);
    pss2_db_t *e = open("volatile:e", PSS2_OPEN_CREATE, &exact);
    EXPECT_EQ(pss2_snapshot(src, k), PSS2_ERR_KEY_SIZE);
    EXPECT_EQ(pss2_snapshot(src, v), PSS2_ERR_VAL_SIZE);
    EXPECT_EQ(pss2_snapshot(src, e), PSS2_OK);
    EXPECT_EQ(walk(e), source_keys());
    for (pss2_db_t *h : {src, k, v, e}) EXPECT_EQ(pss2_close(h), PSS2_OK);
}

TEST_F(LoadedTable, AFileWithoutEntries) {
    ASSERT_EQ(pss_sim_create("empty", PSS2_TYPE_EXCL, 5, nullptr, &big_), PSS2_OK);
    pss2_db_t *s = open("volatile:empty", PSS2_OPEN_READ);
    pss2_db_t *f = open(nv("e"), PSS2_OPEN_CREATE, &big_);
    ASSERT_EQ(pss2_snapshot(s, f), PSS2_OK);
    EXPECT_EQ(pss2_close(s), PSS2_OK);
    EXPECT_EQ(pss2_close(f), PSS2_OK);
    pss_sim_reset();
    pss2_db_t *g = open(nv("e"), PSS2_OPEN_READ);
    EXPECT_EQ(move(g, PSS2_POS_FIRST), PSS2_ITER_END);
    EXPECT_EQ(get(g, "a"), absent());
    EXPECT_EQ(put(g, "a", "b"), PSS2_OK);
    EXPECT_EQ(get(g, "a"), "b");
    EXPECT_EQ(pss2_close(g), PSS2_OK);
}

// An image of several MiB (a mapping of the file) behaves like any other:
// round trip, and damage anywhere refused.
TEST_F(LoadedTable, ALargeImageRoundTripsAndDamageIsRefused) {
    ASSERT_EQ(pss_sim_create("big", PSS2_TYPE_EXCL, 5, nullptr, &big_), PSS2_OK);
    std::string value(60000, 'x');
    for (int i = 0; i < 100; ++i) {
        std::string k = "key" + std::to_string(1000 + i);
        value[i] = static_cast<char>('a' + i % 26);
        ASSERT_EQ(pss_sim_put("big", k.data(), k.size(), value.data(), value.size()), PSS2_OK);
    }
    const std::string before = dump();
    pss2_db_t *s = open("volatile:big", PSS2_OPEN_READ);
    pss2_db_t *f = open(nv("big"), PSS2_OPEN_CREATE, &big_);
    ASSERT_EQ(pss2_snapshot(s, f), PSS2_OK);
    EXPECT_EQ(pss2_close(s), PSS2_OK);
    EXPECT_EQ(pss2_close(f), PSS2_OK);
    pss_sim_reset();
    const std::string good = read_file(path("big"));
    ASSERT_GT(good.size(), size_t{5} << 20);
    {
        pss2_db_t *g = open(nv("big"), PSS2_OPEN_READ);
        pss2_params_t p{};
        ASSERT_EQ(pss2_get_params(g, &p), PSS2_OK);
        pss2_db_t *v = open("volatile:big", PSS2_OPEN_CREATE, &p, nullptr, 5);
        ASSERT_EQ(pss2_snapshot(g, v), PSS2_OK);
        EXPECT_EQ(pss2_close(g), PSS2_OK);
        EXPECT_EQ(pss2_close(v), PSS2_OK);
        EXPECT_EQ(dump(), before);
    }
    const size_t n = good.size();
    for (size_t at : {size_t{0}, size_t{20}, n / 3, n / 2 + 7, n - 14, n - 1}) {
        std::string bad = good;
        bad[at] ^= 0x20;
        write_file(path("big"), bad);
        uint32_t st = 0;
        EXPECT_EQ(pss2_open(nv("big").c_str(), PSS2_OPEN_READ, 1, nullptr, nullptr, &st), nullptr);
        EXPECT_EQ(st, PSS2_ERR_DAMAGED) << "byte " << at;
    }
    for (size_t len : {n - 1, n / 2, size_t{2} << 20, n + 1}) {
        std::string cut = good.substr(0, std::min(len, n));
        if (len > n) cut.push_back('\0');
        write_file(path("big"), cut);
        uint32_t st = 0;
        EXPECT_EQ(pss2_open(nv("big").c_str(), PSS2_OPEN_READ, 1, nullptr, nullptr, &st), nullptr);
        EXPECT_EQ(st, PSS2_ERR_DAMAGED) << "length " << len;
    }
}

// A file of the previous container version loads into the same tables as
// the file the writer makes, read or mapped, and its table changes like
// any other.
TEST_F(LoadedTable, FilesOfEitherContainerVersionLoadAlike) {
    struct Shape {
        const char *name;
        int entries;
        size_t vlen;
    };
    for (const Shape &sh : {Shape{"read", 200, 100}, Shape{"mapped", 100, 60000}}) {
        SCOPED_TRACE(sh.name);
        pss_sim_reset();
        ASSERT_EQ(pss_sim_create("src", PSS2_TYPE_EXCL, 5, nullptr, &big_), PSS2_OK);
        for (int i = 0; i < sh.entries; ++i) {
            const std::string k = "key" + std::to_string(1000 + i);
            const std::string v(sh.vlen, static_cast<char>('a' + i % 26));
            ASSERT_EQ(pss_sim_put("src", k.data(), k.size(), v.data(), v.size()), PSS2_OK);
        }
        copy_src_to_file();
        const std::string v1 = container_bytes::as_version1(path("f"));
        ASSERT_FALSE(v1.empty());
        EXPECT_EQ(v1[11], 1);
        std::string dumps[2];
        for (int i = 0; i < 2; ++i) {
            if (i == 1) write_file(path("f"), v1);
            pss_sim_reset();
            load_into_db();
            pss2_db_t *h = open("volatile:db", PSS2_OPEN_WRITE);
            EXPECT_EQ(get(h, "key1007"), std::string(sh.vlen, 'h'));
            ASSERT_EQ(put(h, "key1007x", "new"), PSS2_OK);
            EXPECT_EQ(del(h, "key1000"), PSS2_OK);
            EXPECT_EQ(pss2_close(h), PSS2_OK);
            dumps[i] = dump();
        }
        EXPECT_EQ(dumps[1], dumps[0]);
        EXPECT_NE(dumps[0].find("key1007x"), std::string::npos);
    }
}

// A loaded LPSS registry serves the registry calls.
TEST_F(LoadedTable, ARestoredRegistryIteratesAndLooksUp) {
    const uint32_t type = PSS2_TYPE_LPSS;
    for (const char *k : {"/lp/a", "/lp/b", "/lp/c"})
        ASSERT_EQ(pss_sim_lpss_register("vum_lpss_registry_db", k, 1, 42), PSS2_OK);
    ASSERT_EQ(zor_db_snapshot("volatile:vum_lpss_registry_db", nv("reg").c_str(), 42, &type),
              PSS2_OK);
    pss_sim_reset();
    const uint32_t rec[5] = {PSS2_TYPE_LPSS, 0, 0, 0, 0};
    ASSERT_EQ(zor_db_restore(nv("reg").c_str(), "volatile:vum_lpss_registry_db", 42, rec), PSS2_OK);
    uint32_t st = 0;
    lpss_reg_t *reg = lpss_open("vum_lpss_registry_db", 0, 0, 0, &st);
    ASSERT_EQ(st, PSS2_OK);
    lpss_cursor_t cur{};
    ASSERT_EQ(lpss_iterate(reg, nullptr, nullptr, &cur, 1), PSS2_OK);
    std::vector<std::string> seen;
    char kb[64], vb[64];
    for (;;) {
        pss2_datum_t k{kb, sizeof kb}, v{vb, sizeof vb};
        st = lpss_iterate(reg, &k, &v, &cur, 0);
        if (st != PSS2_OK) break;
        seen.push_back(str(k));
    }
    EXPECT_EQ(st, LPSS_ITER_END);
    EXPECT_EQ(seen, (std::vector<std::string>{"/lp/a", "/lp/b", "/lp/c"}));
    pss2_datum_t key = d("/lp/b"), val{vb, sizeof vb};
    EXPECT_EQ(lpss_lookup(reg, &key, &val), PSS2_OK);
    pss2_datum_t missing = d("/lp/x"), val2{vb, sizeof vb};
    EXPECT_EQ(lpss_lookup(reg, &missing, &val2), LPSS_KEY_NOT_LISTED);
    EXPECT_EQ(lpss_close(reg), PSS2_OK);
}

// The flat-file scan decides on a file's header alone: a flat file whose
// target exists is passed over without its body being read (even a
// damaged body), and one whose target is missing is checked whole before
// anything is created.
TEST_F(LoadedTable, FlatFileScanDecidesOnTheHeaderAndChecksWhatItRebuilds) {
    ASSERT_EQ(pss_sim_create("db/t", PSS2_TYPE_EXCL, 6, nullptr, &big_), PSS2_OK);
    ASSERT_EQ(pss_sim_put("db/t", "k", 1, "v", 1), PSS2_OK);
    pss2_db_t *s = open("volatile:db/t", PSS2_OPEN_READ);
    pss2_db_t *f = open("flatfile:" + path("t.ff"), PSS2_OPEN_CREATE, &big_, nullptr, 6);
    ASSERT_EQ(pss2_snapshot(s, f), PSS2_OK);
    EXPECT_EQ(pss2_close(s), PSS2_OK);
    EXPECT_EQ(pss2_close(f), PSS2_OK);
    const std::string good = read_file(path("t.ff"));
    // Its body cut short: the header still names db/t.
    write_file(path("t.ff"), good.substr(0, good.size() - 5));
    int32_t count = 0;
    EXPECT_EQ(pss2_all_ff2volatile(dir_.c_str(), &count), PSS2_OK);  // target exists
    EXPECT_EQ(count, 0);
    pss_sim_reset();
    EXPECT_EQ(pss2_all_ff2volatile(dir_.c_str(), &count), PSS2_ERR_DAMAGED);
    EXPECT_EQ(count, 0);
    pss_sim_db_info info{};
    EXPECT_EQ(pss_sim_info("db/t", &info), PSS2_ERR_NOT_FOUND);
    // A damaged header makes it no flat file at all.
    std::string bad_header = good;
    bad_header[20] ^= 1;
    write_file(path("t.ff"), bad_header);
    EXPECT_EQ(pss2_all_ff2volatile(dir_.c_str(), &count), PSS2_OK);
    EXPECT_EQ(count, 0);
    write_file(path("t.ff"), good);
    EXPECT_EQ(pss2_all_ff2volatile(dir_.c_str(), &count), PSS2_OK);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(pss_sim_info("db/t", &info), PSS2_OK);
    EXPECT_EQ(info.nrkeys, 1u);
}

// The scan reads the first piece of every file and goes on only for flat
// files: one flat file smaller than that piece, ones just around and well
// beyond it, and one large enough to be mapped all come back whole, beside
// a nonvolatile database file that is passed over.
TEST_F(LoadedTable, FlatFileScanRebuildsFlatFilesOfEverySizeAndPassesOverOthers) {
    const std::string val(100, 'v');
    const uint32_t sizes[] = {1, 32, 34, 700, 20000};  // 0.2, 3.9, 4.2, 85 and 2400 KB
    pss2_db_t *h = nullptr;
    for (uint32_t n : sizes) {
        const std::string name = "db/s" + std::to_string(n);
        ASSERT_EQ(pss_sim_create(name.c_str(), PSS2_TYPE_EXCL, 6, nullptr, &big_), PSS2_OK);
        for (uint32_t i = 0; i < n; ++i) {
            char k[16];
            snprintf(k, sizeof k, "k%06u", i);
            ASSERT_EQ(pss_sim_put(name.c_str(), k, 7, val.data(), val.size()), PSS2_OK);
        }
        h = open("volatile:" + name, PSS2_OPEN_READ);
        pss2_db_t *f =
            open("flatfile:" + path("s" + std::to_string(n)), PSS2_OPEN_CREATE, &big_, nullptr, 6);
        ASSERT_EQ(pss2_snapshot(h, f), PSS2_OK);
        EXPECT_EQ(pss2_close(h), PSS2_OK);
        EXPECT_EQ(pss2_close(f), PSS2_OK);
    }
    h = open("volatile:db/s700", PSS2_OPEN_READ);
    pss2_db_t *f = open(nv("nv"), PSS2_OPEN_CREATE, &big_);
    ASSERT_EQ(pss2_snapshot(h, f), PSS2_OK);
    EXPECT_EQ(pss2_close(h), PSS2_OK);
    EXPECT_EQ(pss2_close(f), PSS2_OK);
    ASSERT_GT(std::filesystem::file_size(path("s20000")), size_t{2} << 20);
    const std::string before = dump();
    pss_sim_reset();
    int32_t count = 0;
    ASSERT_EQ(pss2_all_ff2volatile(dir_.c_str(), &count), PSS2_OK);
    EXPECT_EQ(count, static_cast<int32_t>(std::size(sizes)));
    EXPECT_EQ(dump(), before);
}

// Small images share chunks of memory: many of them, loaded and dropped in
// turn over more than one chunk, each keep their own bytes.
TEST_F(LoadedTable, ManySmallImagesLoadedAndDroppedKeepTheirBytes) {
    constexpr int kFiles = 200;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "s" + std::to_string(i);
        ASSERT_EQ(pss_sim_create(name.c_str(), PSS2_TYPE_EXCL, 5, nullptr, &big_), PSS2_OK);
        // About 100 KB per file, so the images span two chunks.
        for (int k = 0; k < 10; ++k) {
            std::string key = "key" + std::to_string(k);
            std::string val(10000, static_cast<char>('a' + (i + k) % 26));
            val.replace(0, name.size(), name);
            ASSERT_EQ(pss_sim_put(name.c_str(), key.data(), key.size(), val.data(), val.size()),
                      PSS2_OK);
        }
        pss2_db_t *s = open("volatile:" + name, PSS2_OPEN_READ);
        pss2_db_t *f = open(nv(name), PSS2_OPEN_CREATE, &big_);
        ASSERT_EQ(pss2_snapshot(s, f), PSS2_OK);
        EXPECT_EQ(pss2_close(s), PSS2_OK);
        EXPECT_EQ(pss2_close(f), PSS2_OK);
    }
    const std::string before = dump();
    pss_sim_reset();
    // Every file is loaded and kept as a volatile database; two in three
    // are loaded a second time and dropped at once, so the chunks fill with
    // live and freed images side by side.
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "s" + std::to_string(i);
        pss2_db_t *f = open(nv(name), PSS2_OPEN_READ);
        ASSERT_NE(f, nullptr);
        pss2_db_t *v = open("volatile:" + name, PSS2_OPEN_CREATE, &big_, nullptr, 5);
        ASSERT_EQ(pss2_snapshot(f, v), PSS2_OK);
        EXPECT_EQ(pss2_close(f), PSS2_OK);
        EXPECT_EQ(pss2_close(v), PSS2_OK);
        if (i % 3 != 0) {
            pss2_db_t *again = open(nv(name), PSS2_OPEN_READ);
            EXPECT_EQ(get(again, "key3").substr(0, name.size()), name);
            EXPECT_EQ(pss2_close(again), PSS2_OK);
        }
    }
    EXPECT_EQ(dump(), before);
}

// A loaded table of many leaves takes stores and deletes everywhere --
// before its first key, between keys, over existing ones, past its last,
// and whole runs deleted -- and always walks and reads as a plain sorted
// map given the same changes would; a copy taken half way keeps its own
// entries while the original goes on changing.
TEST_F(LoadedTable, ALargeLoadedTableChangesLikeASortedMap) {
    std::map<std::string, std::string> model;
    ASSERT_EQ(pss_sim_create("src", PSS2_TYPE_EXCL, 5, nullptr, &big_), PSS2_OK);
    for (int i = 1000; i < 3000; i += 2) {
        const std::string k = "k" + std::to_string(i), v = "v" + std::to_string(i);
        ASSERT_EQ(pss_sim_put("src", k.data(), k.size(), v.data(), v.size()), PSS2_OK);
        model[k] = v;
    }
    copy_src_to_file();
    load_into_db();
    pss2_db_t *h = open("volatile:db", PSS2_OPEN_WRITE);
    auto keys_of = [](const std::map<std::string, std::string> &m) {
        std::vector<std::string> k;
        for (const auto &e : m) k.push_back(e.first);
        return k;
    };
    std::map<std::string, std::string> at_copy;
    uint64_t x = 12345;
    for (int step = 0; step < 6000; ++step) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const int n = 900 + static_cast<int>((x >> 33) % 2300);  // also below and above every key
        const std::string k = "k" + std::to_string(n);
        if ((x >> 20) % 3 == 0) {
            const uint32_t want = model.erase(k) ? PSS2_OK : PSS2_ITER_END;
            ASSERT_EQ(del(h, k), want) << k;
        } else {
            const std::string v = std::string((x >> 40) % 300, 'a' + step % 26) + k;
            ASSERT_EQ(put(h, k, v), PSS2_OK);
            model[k] = v;
        }
        if (step == 3000) {
            pss2_db_t *c = open("volatile:copy", PSS2_OPEN_CREATE, &big_);
            ASSERT_EQ(pss2_snapshot(h, c), PSS2_OK);
            EXPECT_EQ(pss2_close(c), PSS2_OK);
            at_copy = model;
        }
    }
    // A run of consecutive keys deleted empties whole leaves.
    for (int i = 1200; i < 1900; ++i) {
        const std::string k = "k" + std::to_string(i);
        ASSERT_EQ(del(h, k), model.erase(k) ? PSS2_OK : PSS2_ITER_END);
    }
    EXPECT_EQ(walk(h), keys_of(model));
    for (const auto &[k, v] : model) ASSERT_EQ(get(h, k), v) << k;
    pss2_db_t *c = open("volatile:copy", PSS2_OPEN_READ);
    EXPECT_EQ(walk(c), keys_of(at_copy));
    for (const auto &[k, v] : at_copy) ASSERT_EQ(get(c, k), v) << k;
    EXPECT_EQ(pss2_close(c), PSS2_OK);
    EXPECT_EQ(pss2_close(h), PSS2_OK);
    pss_sim_db_info info{};
    ASSERT_EQ(pss_sim_info("db", &info), PSS2_OK);
    EXPECT_EQ(info.nrkeys, model.size());
}

// A table loaded from a large file reads the file's own pages; the file
// being replaced by a writer of the store (a fresh inode under the same
// name) and then removed leaves the loaded entries as they were loaded.
TEST_F(LoadedTable, ALargeLoadedTableOutlivesItsFileBeingReplacedAndRemoved) {
    const std::string value(50000, 'o');
    ASSERT_EQ(pss_sim_create("src", PSS2_TYPE_EXCL, 5, nullptr, &big_), PSS2_OK);
    for (int i = 0; i < 80; ++i) {
        const std::string k = "k" + std::to_string(100 + i);
        ASSERT_EQ(pss_sim_put("src", k.data(), k.size(), value.data(), value.size()), PSS2_OK);
    }
    copy_src_to_file();
    ASSERT_GT(read_file(path("f")).size(), size_t{3} << 20);
    load_into_db();
    const std::string before = dump();
    // Replaced through the store, then removed.
    pss2_db_t *f = open(nv("f"), PSS2_OPEN_CREATE, &big_);
    ASSERT_EQ(put(f, "other", "bytes"), PSS2_OK);
    EXPECT_EQ(pss2_close(f), PSS2_OK);
    ASSERT_EQ(unlink(path("f").c_str()), 0);
    EXPECT_EQ(dump(), before);
    pss2_db_t *h = open("volatile:db", PSS2_OPEN_WRITE);
    EXPECT_EQ(get(h, "k150"), value);
    ASSERT_EQ(put(h, "k150", "new"), PSS2_OK);
    EXPECT_EQ(get(h, "k150"), "new");
    EXPECT_EQ(get(h, "k151"), value);
    EXPECT_EQ(pss2_close(h), PSS2_OK);
}

// Loads of sizes around a loaded leaf's fill leave every shape of last
// leaf: none, a full one, and a short one whose spare slots were given
// back. Stores between that leaf's keys use up its room and go on past it,
// stores after the last key run on into new leaves, then deletes empty the
// whole table and stores build it again; a copy taken at load keeps the
// loaded entries, and a walker standing on the last loaded key follows.
// At every stage the table walks and reads as a sorted map given the same
// changes would.
TEST_F(LoadedTable, StoresAndDeletesAroundTheLastLoadedLeafChangeLikeASortedMap) {
    using Model = std::map<std::string, std::string>;
    // Loaded keys are 4 apart, so every gap takes three more.
    auto key = [](int n) { return "k" + std::to_string(10000 + n); };
    auto same = [&](pss2_db_t *h, const char *uri, const Model &m, const char *stage) {
        SCOPED_TRACE(stage);
        std::vector<std::string> keys;
        uint64_t bytes = 0;
        for (const auto &[k, v] : m) {
            keys.push_back(k);
            bytes += k.size() + v.size();
        }
        ASSERT_EQ(walk(h), keys);
        for (const auto &[k, v] : m) ASSERT_EQ(get(h, k), v) << k;
        pss_sim_db_info info{};
        ASSERT_EQ(pss_sim_info(uri, &info), PSS2_OK);
        EXPECT_EQ(info.nrkeys, m.size());
        EXPECT_EQ(info.bytes, bytes);
    };
    for (const int loaded : {0, 1, 8, 55, 56, 57, 63, 64, 100, 112, 113}) {
        SCOPED_TRACE("loaded " + std::to_string(loaded));
        pss_sim_reset();
        Model model;
        ASSERT_EQ(pss_sim_create("src", PSS2_TYPE_EXCL, 5, nullptr, &big_), PSS2_OK);
        for (int i = 0; i < loaded; ++i) {
            const std::string k = key(4 * i), v = "loaded" + std::to_string(i);
            ASSERT_EQ(pss_sim_put("src", k.data(), k.size(), v.data(), v.size()), PSS2_OK);
            model[k] = v;
        }
        copy_src_to_file();
        load_into_db();
        const Model at_load = model;
        pss2_db_t *twin = open("volatile:twin", PSS2_OPEN_CREATE, &big_);
        pss2_db_t *h = open("volatile:db", PSS2_OPEN_WRITE);
        ASSERT_EQ(pss2_snapshot(h, twin), PSS2_OK);
        same(h, "db", model, "loaded");
        pss2_db_t *walker = open("volatile:db", PSS2_OPEN_READ);
        uint32_t ws = move(walker, PSS2_POS_FIRST);
        for (int i = 1; i < loaded; ++i) ws = move(walker, PSS2_POS_NEXT);
        ASSERT_EQ(ws, loaded ? PSS2_OK : PSS2_ITER_END);

        // Between the last (up to) 10 loaded keys, two stores per gap and
        // after the last: 20 stores into the last leaf, more than its room.
        for (int i = std::max(0, loaded - 10); i < loaded; ++i) {
            for (int d : {1, 2}) {
                const std::string k = key(4 * i + d), v = "mid" + k;
                ASSERT_EQ(put(h, k, v), PSS2_OK);
                model[k] = v;
            }
        }
        same(h, "db", model, "stores between the last keys");
        if (loaded) {
            const std::string last = key(4 * (loaded - 1));
            EXPECT_EQ(value_at(walker), model[last]);
            ASSERT_EQ(move(walker, PSS2_POS_NEXT), PSS2_OK);
            uint32_t st = 0;
            EXPECT_EQ(str(pss2_getkey(walker, &st)), std::next(model.find(last))->first);
        }
        // Past the last key: the rest of the last leaf and two more leaves.
        for (int i = 0; i < 150; ++i) {
            const std::string k = key(4 * loaded + i), v = "end" + std::to_string(i);
            ASSERT_EQ(put(h, k, v), PSS2_OK);
            model[k] = v;
        }
        // Over loaded entries and before the first key.
        for (int i : {0, loaded / 2, loaded - 1}) {
            if (i < 0 || i >= loaded) continue;
            ASSERT_EQ(put(h, key(4 * i), "over"), PSS2_OK);
            model[key(4 * i)] = "over";
        }
        ASSERT_EQ(put(h, "a", "first"), PSS2_OK);
        model["a"] = "first";
        same(h, "db", model, "stores past the last key");
        EXPECT_EQ(pss2_close(walker), PSS2_OK);

        // Every other key, then the rest, from the end backwards.
        std::vector<std::string> keys;
        for (const auto &e : model) keys.push_back(e.first);
        for (size_t i = keys.size(); i-- > 0;) {
            if (i % 2 != 0) continue;
            ASSERT_EQ(del(h, keys[i]), PSS2_OK) << keys[i];
            model.erase(keys[i]);
        }
        same(h, "db", model, "every other key deleted");
        for (const auto &k : keys) EXPECT_EQ(del(h, k), model.erase(k) ? PSS2_OK : PSS2_ITER_END);
        same(h, "db", model, "all deleted");
        for (int i = 0; i < 70; ++i) {
            ASSERT_EQ(put(h, key(i), "again"), PSS2_OK);
            model[key(i)] = "again";
        }
        same(h, "db", model, "stored again");
        same(twin, "twin", at_load, "the copy taken at load");
        EXPECT_EQ(pss2_close(h), PSS2_OK);
        EXPECT_EQ(pss2_close(twin), PSS2_OK);
    }
}
