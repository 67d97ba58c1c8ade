// LPSS registries, LPSS database names, the companion copies of LPSS and
// type-7 databases, and the rebuild of a directory's flat files.
#include <fstream>

#include "file_bytes.h"
#include "sim_test_fixture.h"

namespace {

// Sets up registries and databases in the simulated volatile store, calls the LPSS, snapshot and
// restore functions on them, and checks status codes and contents. The round-trip tests share one
// order: build the state, take a dump, write files into the scratch directory, reset the store,
// rebuild from those files and compare a second dump with the first. The reset clears volatile
// databases but leaves the files, so the rebuilt state can come from nowhere else. Databases that
// a restore does not bring back are created again by hand before the dumps are compared.
constexpr const char *kReg = "vum_lpss_registry_db";

}  // namespace

class Lpss : public SimTest {
protected:
    // The status starts at 0xdead, so a call that never writes it fails the check. The check does
    // not stop the test, and the caller closes the returned handle with lpss_close.
    lpss_reg_t *reg_open(const char *name) {
        uint32_t st = 0xdead;
        lpss_reg_t *r = lpss_open(name, 0x8AA45, 0, 4, &st);
        EXPECT_EQ(st, PSS2_OK);
        return r;
    }
    // Takes a dump of the volatile store and forgets it.
    std::string dump() {
        // The same file, d in the scratch directory, serves each call, so a caller that compares
        // two states keeps the returned strings.
        EXPECT_EQ(pss_sim_dump(path("d").c_str()), PSS2_OK);
        return read_file(path("d"));
    }
};

TEST_F(Lpss, RegistryIterateAndLookup) {
    uint32_t st = 0;
    // The registry comes into being with its first registration; before that the open gives a null
    // handle and its own status.
    EXPECT_EQ(lpss_open(kReg, 0x8AA45, 0, 4, &st), nullptr);
    EXPECT_EQ(st, LPSS_NO_REGISTRY);
    // Registered as b, a, c, while the walk below must give a, b, c: iteration follows key order,
    // not registration order.
    ASSERT_EQ(pss_sim_lpss_register(kReg, "/lp/b", 0x10000u, 378), PSS2_OK);
    ASSERT_EQ(pss_sim_lpss_register(kReg, "/lp/a", 0, 12), PSS2_OK);
    ASSERT_EQ(pss_sim_lpss_register(kReg, "/lp/c", 1, 13), PSS2_OK);
    EXPECT_EQ(pss2_get_psstype((std::string("volatile:") + kReg).c_str(), nullptr, &st),
              PSS2_TYPE_LPSS);
    lpss_reg_t *r = reg_open(kReg);
    lpss_cursor_t cur;
    // With 1 as the last argument the call places the cursor and returns no entry, so both datums
    // may be null. Later calls pass 0.
    ASSERT_EQ(lpss_iterate(r, nullptr, nullptr, &cur, 1), PSS2_OK);
    std::vector<std::pair<std::string, uint32_t>> seen;
    for (;;) {
        char kb[32], vb[16];
        // Each len goes in as the room in the buffer and comes out as the size of the entry, so
        // both are set again on each round. Otherwise the 5 bytes of "/lp/a" would become the room
        // for the next key.
        pss2_datum_t k{kb, sizeof kb}, v{vb, sizeof vb};
        st = lpss_iterate(r, &k, &v, &cur, 0);
        if (st != PSS2_OK) break;
        // A registry value is two 32-bit words: the flags at offset 0 and the owner at offset 4.
        ASSERT_EQ(v.len, 8u);
        uint32_t flags, owner;
        memcpy(&flags, vb, 4);
        memcpy(&owner, vb + 4, 4);
        seen.push_back({std::string(kb, k.len), owner});
        if (owner == 378) {
            EXPECT_EQ(flags, 0x10000u);
        }
    }
    // The loop stops at any status but PSS2_OK, so this check tells the regular end from an error.
    EXPECT_EQ(st, LPSS_ITER_END);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint32_t>>{
                        {"/lp/a", 12}, {"/lp/b", 378}, {"/lp/c", 13}}));
    // Lookups: listed, not listed, a buffer too small is refused whole.
    char vb[8];
    pss2_datum_t key = d("/lp/c"), v{vb, sizeof vb};
    ASSERT_EQ(lpss_lookup(r, &key, &v), PSS2_OK);
    EXPECT_EQ(v.len, 8u);
    pss2_datum_t missing = d("/lp/none");
    EXPECT_EQ(lpss_lookup(r, &missing, &v), LPSS_KEY_NOT_LISTED);
    // One byte short of the 8 needed. The refusal leaves len at 7; it does not report the size
    // wanted.
    pss2_datum_t small{vb, 7};
    EXPECT_EQ(lpss_lookup(r, &key, &small), PSS2_ERR_TOO_LARGE);
    EXPECT_EQ(small.len, 7u);
    EXPECT_EQ(lpss_close(r), PSS2_OK);
    EXPECT_EQ(lpss_close(r), PSS2_ERR_INVAL);
}

TEST_F(Lpss, IterateRefusesAnEntryLargerThanItsBuffersAndStays) {
    ASSERT_EQ(pss_sim_lpss_register(kReg, "/lp/short", 0, 1), PSS2_OK);
    // 44 bytes: too long for the 20 bytes offered first, but within the 64 of kb. It sorts before
    // "/lp/short" because 'n' comes before 's', although it was registered second.
    const std::string longname = "/lp/" + std::string(40, 'n');
    ASSERT_EQ(pss_sim_lpss_register(kReg, longname.c_str(), 0, 2), PSS2_OK);
    lpss_reg_t *r = reg_open(kReg);
    lpss_cursor_t cur;
    ASSERT_EQ(lpss_iterate(r, nullptr, nullptr, &cur, 1), PSS2_OK);
    char kb[64] = {}, vb[16];
    pss2_datum_t k{kb, 20}, v{vb, sizeof vb};
    // The long name comes first; with 20 bytes of room it is refused.
    EXPECT_EQ(lpss_iterate(r, &k, &v, &cur, 0), PSS2_ERR_TOO_LARGE);
    EXPECT_EQ(k.len, 20u);
    EXPECT_EQ(kb[0], '\0');  // nothing cut into the buffer
    pss2_datum_t vsmall{vb, 7};
    // Now the key fits and the value is one byte short. The next call reuses k without setting len
    // again, so it relies on this refusal leaving the key's room as it was.
    k.len = sizeof kb;
    EXPECT_EQ(lpss_iterate(r, &k, &vsmall, &cur, 0), PSS2_ERR_TOO_LARGE);
    // With room, the same entry comes, then the next.
    v.len = sizeof vb;
    ASSERT_EQ(lpss_iterate(r, &k, &v, &cur, 0), PSS2_OK);
    EXPECT_EQ(std::string(kb, k.len), longname);
    // A copy of the cursor taken now replays from its own place.
    lpss_cursor_t copy = cur;
    k.len = sizeof kb;
    ASSERT_EQ(lpss_iterate(r, &k, &v, &cur, 0), PSS2_OK);
    EXPECT_EQ(std::string(kb, k.len), "/lp/short");
    k.len = sizeof kb;
    EXPECT_EQ(lpss_iterate(r, &k, &v, &cur, 0), LPSS_ITER_END);
    // The position lives in the cursor itself, so the copy still gives "/lp/short" after cur has
    // reached the end.
    k.len = sizeof kb;
    ASSERT_EQ(lpss_iterate(r, &k, &v, &copy, 0), PSS2_OK);
    EXPECT_EQ(std::string(kb, k.len), "/lp/short");
    // A cursor of another registry handle is refused.
    lpss_reg_t *r2 = reg_open(kReg);
    // Both handles are open on the same registry, yet a cursor belongs to the handle it was
    // started with.
    EXPECT_EQ(lpss_iterate(r2, &k, &v, &cur, 0), PSS2_ERR_INVAL);
    EXPECT_EQ(lpss_close(r2), PSS2_OK);
    EXPECT_EQ(lpss_close(r), PSS2_OK);
}

TEST_F(Lpss, DatabaseNamesAreSafePathComponents) {
    struct Case {
        const char *uri;
        // Size of the output buffer with the terminator counted: "abcd" is refused at 4 and fits
        // at 5.
        uint32_t cap;
        uint32_t status;
        // On a refusal the expected name is empty, so the call must write an empty string then as
        // well.
        const char *name;
    } cases[] = {
        {"/dev/shm/ipfib_vobj_vdc_1_lpss", 254, PSS2_OK, "ipfib_vobj_vdc_1_lpss"},
        {"plain", 254, PSS2_OK, "plain"},
        {"volatile:a:b", 254, PSS2_OK, "volatile:a:b"},
        {"/x/..", 254, PSS2_ERR_INVAL, ""},
        {"/x/.", 254, PSS2_ERR_INVAL, ""},
        {"..", 254, PSS2_ERR_INVAL, ""},
        {"/x/", 254, PSS2_ERR_INVAL, ""},
        {"", 254, PSS2_ERR_INVAL, ""},
        {"/x/abcd", 4, PSS2_ERR_TOO_LARGE, ""},
        {"/x/abcd", 5, PSS2_OK, "abcd"},
        {"/x/...", 254, PSS2_OK, "..."},
    };
    // The name is what follows the last slash, or the whole string when there is none, which is
    // why "volatile:a:b" keeps its prefix. An empty result, "." and ".." cannot name a file and
    // are refused; "..." is an ordinary name.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        char buf[256];
        // Filled with a visible byte, so that an empty string found afterwards was written by the
        // call.
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(lpss_uri2dbname(c.uri, buf, c.cap), c.status);
        EXPECT_STREQ(buf, c.name);
    }
    EXPECT_EQ(lpss_uri2dbname(nullptr, nullptr, 5), PSS2_ERR_INVAL);
}

TEST_F(Lpss, LpssDatabaseToFlatOrNonvolatileFileAndBack) {
    // The database has the variant type, while the snapshots and restores below ask for
    // PSS2_TYPE_LPSS; the dumps must match all the same.
    ASSERT_EQ(pss_sim_create("/dev/shm/lp1", PSS2_TYPE_LPSS_VARIANT, 378, nullptr, &big_), PSS2_OK);
    ASSERT_EQ(pss_sim_put("/dev/shm/lp1", "k", 1, "v", 1), PSS2_OK);
    // An LPSS database takes no empty key, and the refused put leaves nothing behind for the dump.
    ASSERT_EQ(pss_sim_put("/dev/shm/lp1", "", 0, "v", 1), PSS2_ERR_KEY_SIZE);
    // A database of another type, used below as a source and as a target that must be refused.
    ASSERT_EQ(pss_sim_create("excl", PSS2_TYPE_EXCL, 1, nullptr, nullptr), PSS2_OK);
    const std::string before = dump();
    const uint32_t type = PSS2_TYPE_LPSS;
    const std::string ff = "flatfile:" + path("lp1"), nvf = nv("lp1.nv");
    // Three refusals before the good snapshots: a source that does not exist, a source of the
    // wrong type, and a target that is neither a flat file nor a nonvolatile file.
    EXPECT_EQ(zor_db_snapshot("volatile:/dev/shm/none", ff.c_str(), 378, &type),
              PSS2_ERR_NOT_FOUND);
    EXPECT_EQ(zor_db_snapshot("volatile:excl", ff.c_str(), 378, &type), PSS2_ERR_INVAL);
    EXPECT_EQ(zor_db_snapshot("volatile:/dev/shm/lp1", "ramfs:/x", 378, &type), PSS2_ERR_INVAL);
    ASSERT_EQ(zor_db_snapshot("volatile:/dev/shm/lp1", ff.c_str(), 378, &type), PSS2_OK);
    ASSERT_EQ(zor_db_snapshot("volatile:/dev/shm/lp1", nvf.c_str(), 378, &type), PSS2_OK);
    const uint32_t rec[5] = {PSS2_TYPE_LPSS, 0, 0, 0, 0};
    for (const std::string &src : {ff, nvf}) {
        SCOPED_TRACE(src);
        pss_sim_reset();
        // The dump taken before the reset includes this database and the snapshot does not, so it
        // is made again by hand.
        ASSERT_EQ(pss_sim_create("excl", PSS2_TYPE_EXCL, 1, nullptr, nullptr), PSS2_OK);
        ASSERT_EQ(zor_db_restore(src.c_str(), "volatile:/dev/shm/lp1", 378, rec), PSS2_OK);
        EXPECT_EQ(dump(), before);
        // Over an existing LPSS database its entries are replaced.
        ASSERT_EQ(pss_sim_put("/dev/shm/lp1", "extra", 5, "", 0), PSS2_OK);
        ASSERT_EQ(zor_db_restore(src.c_str(), "volatile:/dev/shm/lp1", 378, rec), PSS2_OK);
        EXPECT_EQ(dump(), before);
        // A target of another type is not replaced, unlike an LPSS database of the same name.
        EXPECT_EQ(zor_db_restore(src.c_str(), "volatile:excl", 378, rec), PSS2_ERR_EXISTS);
    }
    EXPECT_EQ(zor_db_restore(nv("none").c_str(), "volatile:x", 1, rec), PSS2_ERR_NOT_FOUND);
}

TEST_F(Lpss, TypeSevenSnapshotUnderTheStoresOwnSafeName) {
    const std::string name = "sys/../m k%";
    ASSERT_EQ(
        pss_sim_create(name.c_str(), PSS2_TYPE_MKSDB | PSS2_TYPE_GLOBAL_FLAG, 44, nullptr, &big_),
        PSS2_OK);
    ASSERT_EQ(pss_sim_put(name.c_str(), "a", 1, "b", 1), PSS2_OK);
    const std::string before = dump();
    // The target is a directory; the store derives the file name in it from the database name.
    const std::string dir = "nonvolatile:" + dir_;
    ASSERT_EQ(mksdb_write_snapshot(("volatile:" + name).c_str(), dir.c_str(), 44), PSS2_OK);
    char fname[256];
    ASSERT_EQ(pss_sim_mksdb_file_name(name.c_str(), fname, sizeof fname), PSS2_OK);
    // A slash becomes %2F, a dot %2E, a space %20 and the percent sign itself %25. With no slash
    // left, the "../" in the name cannot lead out of the directory, and escaping the percent sign
    // keeps a literal "%2F" apart from a slash.
    EXPECT_STREQ(fname, "mksdb.sys%2F%2E%2E%2Fm%20k%25");
    std::vector<std::string> files;
    for (auto &e : std::filesystem::directory_iterator(dir_)) {
        // rfind from position 0 is a prefix test. It passes over the dump file d, which lies in
        // the same directory.
        if (e.path().filename().string().rfind("mksdb", 0) == 0)
            files.push_back(e.path().filename());
    }
    EXPECT_EQ(files, (std::vector<std::string>{fname}));
    // A name too long for one path component stays one, and unique.
    const std::string l1(300, 'a'), l2 = std::string(299, 'a') + "b";
    char n1[256], n2[256];
    ASSERT_EQ(pss_sim_mksdb_file_name(l1.c_str(), n1, sizeof n1), PSS2_OK);
    ASSERT_EQ(pss_sim_mksdb_file_name(l2.c_str(), n2, sizeof n2), PSS2_OK);
    EXPECT_LT(strlen(n1), 255u);
    EXPECT_STRNE(n1, n2);

    pss_sim_reset();
    // The file is looked up by the name of the target database, so another name finds nothing
    // although the directory holds a snapshot.
    EXPECT_EQ(mksdb_read_snapshot("volatile:other", dir.c_str(), 44), PSS2_ERR_NOT_FOUND);
    ASSERT_EQ(mksdb_read_snapshot(("volatile:" + name).c_str(), dir.c_str(), 44), PSS2_OK);
    EXPECT_EQ(dump(), before);
    ASSERT_EQ(pss_sim_create("excl", PSS2_TYPE_EXCL, 1, nullptr, nullptr), PSS2_OK);
    EXPECT_EQ(mksdb_write_snapshot("volatile:excl", dir.c_str(), 1), PSS2_ERR_INVAL);
    EXPECT_EQ(mksdb_write_snapshot("volatile:none", dir.c_str(), 1), PSS2_ERR_NOT_FOUND);
}

TEST_F(Lpss, FlatFilesOfADirectoryBecomeVolatileOnce) {
    const uint32_t type = PSS2_TYPE_LPSS;
    for (const char *n : {"/lp/one", "/lp/two"}) {
        ASSERT_EQ(pss_sim_create(n, PSS2_TYPE_LPSS, 7, nullptr, nullptr), PSS2_OK);
        // The value is the database's own name, so a mix-up of the two files would show in the
        // dump.
        ASSERT_EQ(pss_sim_put(n, "k", 1, n, strlen(n)), PSS2_OK);
        std::string dst = "flatfile:" + path(strrchr(n, '/') + 1);
        ASSERT_EQ(zor_db_snapshot((std::string("volatile:") + n).c_str(), dst.c_str(), 7, &type),
                  PSS2_OK);
    }
    ASSERT_EQ(pss_sim_create("db/l", PSS2_TYPE_LSDB, 3, nullptr, nullptr), PSS2_OK);
    ASSERT_EQ(pss_sim_lsdb_add_version("db/l", "x", 1, 2, 0, "y", 1), PSS2_OK);
    ASSERT_EQ(pss2_sdb_snapshot_to_flatfile("volatile:db/l", ("flatfile:" + path("l")).c_str(), 3),
              PSS2_OK);
    // This also puts the dump file d into the directory scanned below, one more file that must not
    // be counted.
    const std::string before = dump();
    // Neither a nonvolatile database file nor a file that is no container
    // is a flat file.
    ASSERT_EQ(zor_db_snapshot("volatile:/lp/one", nv("nvfile").c_str(), 7, &type), PSS2_OK);
    std::ofstream(path("module.log")) << "a trace line\n";
    std::filesystem::create_directory(path("subdir"));
    pss_sim_reset();
    // Made by hand with the same content, so the final dump can match while the scan has to skip
    // its flat file.
    ASSERT_EQ(pss_sim_create("/lp/two", PSS2_TYPE_LPSS, 7, nullptr, nullptr), PSS2_OK);
    ASSERT_EQ(pss_sim_put("/lp/two", "k", 1, "/lp/two", 7), PSS2_OK);  // already there: kept
    // Starts at 10 to show that the call adds to the count: 10 plus two databases created gives
    // 12.
    int32_t count = 10;
    ASSERT_EQ(pss2_all_ff2volatile(("nonvolatile:" + dir_).c_str(), &count), PSS2_OK);
    EXPECT_EQ(count, 12);  // /lp/one and the LSDB
    EXPECT_EQ(dump(), before);
    count = 0;
    // On a second run each database exists already, so nothing is added. The directory is also
    // accepted without its prefix.
    ASSERT_EQ(pss2_all_ff2volatile(dir_.c_str(), &count), PSS2_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(pss2_all_ff2volatile((dir_ + "/absent").c_str(), &count), PSS2_ERR_NOT_FOUND);
}

TEST_F(Lpss, AFlatFileFilledByCopyNamesItsSourceAsTarget) {
    ASSERT_EQ(pss_sim_create("db/src", PSS2_TYPE_EXCL, 6, nullptr, &big_), PSS2_OK);
    ASSERT_EQ(pss_sim_put("db/src", "k", 1, "v", 1), PSS2_OK);
    const std::string before = dump();
    pss2_db_t *s = open("volatile:db/src", PSS2_OPEN_READ);
    // Opened with the same parameters and uuid as the source, since the dump of the rebuilt
    // database must equal the first.
    pss2_db_t *f = open("flatfile:" + path("src.ff"), PSS2_OPEN_CREATE, &big_, nullptr, 6);
    // No call here states a target name. That the scan later brings back "db/src" shows that the
    // copy recorded the source's name in the flat file.
    ASSERT_EQ(pss2_snapshot(s, f), PSS2_OK);
    EXPECT_EQ(pss2_close(s), PSS2_OK);
    EXPECT_EQ(pss2_close(f), PSS2_OK);
    pss_sim_reset();
    int32_t count = 0;
    ASSERT_EQ(pss2_all_ff2volatile(dir_.c_str(), &count), PSS2_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(dump(), before);
}
