// Nonvolatile databases and flat files: round trips across processes,
// truncation at create, end mark at close, damaged files refused whole.
#include <sys/stat.h>
#include <sys/wait.h>

#include "container_bytes.h"
#include "file_bytes.h"
#include "sim_test_fixture.h"

// Moves databases between the volatile store and files on disk, and checks what survives, what is
// refused and when a file is finished. The helpers form a chain: fill() builds a volatile
// database, to_file() snapshots it into a file, and from_file() snapshots it back. A file opened
// with PSS2_OPEN_CREATE is complete only after its handle is closed, so the tests close it before
// they verify or reopen it. The store is shared by the whole process, which is why pss_sim_reset()
// separates the stages that reuse a name.
class FileStore : public SimTest {
protected:
    // A database with binary keys, an empty value and a large value.
    void fill(const char *name) {
        ASSERT_EQ(pss_sim_create(name, PSS2_TYPE_EXCL, 5, nullptr, &big_), PSS2_OK);
        // 7919 % 50 is 19, which shares no factor with 50, so the 50 keys are distinct but stored
        // out of order: key0, key19, key38, key7 and so on. Value lengths are scattered below 300:
        // i = 0 gives the empty value, i = 1 gives 37 bytes, i = 9 gives 333 % 300 = 33.
        for (int i = 0; i < 50; ++i) {
            std::string k = "key" + std::to_string(i * 7919 % 50);
            std::string v(i * 37 % 300, static_cast<char>('a' + i % 26));
            ASSERT_EQ(pss_sim_put(name, k.data(), k.size(), v.data(), v.size()), PSS2_OK);
        }
        // The length is passed explicitly because the key starts with a zero byte, which would end
        // a C string. With "large" below, the database holds 52 entries.
        ASSERT_EQ(pss_sim_put(name, "\0\xff\n", 3, "", 0), PSS2_OK);
        std::string large(60000, 'L');
        ASSERT_EQ(pss_sim_put(name, "large", 5, large.data(), large.size()), PSS2_OK);
    }
    // Copies volatile src into the file uri (created with params).
    void to_file(const std::string &src, const std::string &uri, const pss2_params_t *params) {
        pss2_db_t *s = open("volatile:" + src, PSS2_OPEN_READ);
        pss2_db_t *f = open(uri, PSS2_OPEN_CREATE, params);
        ASSERT_EQ(pss2_snapshot(s, f), PSS2_OK);
        EXPECT_EQ(pss2_close(s), PSS2_OK);
        // This close finishes the file; until then a reader finds it damaged. An ASSERT that fails
        // earlier returns from this helper only, and the calling test goes on.
        EXPECT_EQ(pss2_close(f), PSS2_OK);
    }
    // Rebuilds volatile dst from a file, with the file's parameters.
    void from_file(const std::string &uri, const std::string &dst, uint32_t uuid) {
        pss2_db_t *f = open(uri, PSS2_OPEN_READ);
        ASSERT_NE(f, nullptr);
        pss2_params_t p{};
        ASSERT_EQ(pss2_get_params(f, &p), PSS2_OK);
        // The limits come from the file, but the uuid must be supplied by the caller. The
        // destination has to be created before the snapshot, which only fills an open handle.
        pss2_db_t *v = open("volatile:" + dst, PSS2_OPEN_CREATE, &p, nullptr, uuid);
        ASSERT_EQ(pss2_snapshot(f, v), PSS2_OK);
        EXPECT_EQ(pss2_close(f), PSS2_OK);
        EXPECT_EQ(pss2_close(v), PSS2_OK);
    }
    // Gives the status of one open and closes the handle at once if there is one. With
    // PSS2_OPEN_CREATE a successful call still has its effect on the disk.
    uint32_t open_status(const std::string &uri, uint32_t mode) {
        uint32_t st = 0;
        pss2_db_t *h = pss2_open(uri.c_str(), mode, 1, nullptr, nullptr, &st);
        if (h) pss2_close(h);
        return st;
    }
};

TEST_F(FileStore, WrittenByOneProcessReadBackIdenticallyByAnother) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child starts with a copy of the parent's memory, so it empties the store first. What
        // it stores afterwards stays in its own copy, and only the files reach the parent.
        pss_sim_reset();
        fill("db/a");
        to_file("db/a", nv("a"), &big_);
        // A failed ASSERT in fill() or to_file() merely leaves that helper, so the child asks
        // HasFailure() and passes the result on as its exit code. _exit() keeps it from returning
        // into the test runner and running the remaining tests a second time.
        bool ok = !::testing::Test::HasFailure() && pss_sim_dump(path("old.dump").c_str()) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(pss_sim_exists("db/a"));
    // Same name, uuid and limits as the child's database, because the two dumps are compared byte
    // for byte.
    from_file(nv("a"), "db/a", 5);
    ASSERT_EQ(pss_sim_dump(path("new.dump").c_str()), PSS2_OK);
    std::string old_dump = read_file(path("old.dump"));
    // The large value alone takes 60000 bytes. Without this check, two dumps that could not be
    // read might compare equal as empty strings.
    EXPECT_GT(old_dump.size(), 60000u);
    EXPECT_EQ(read_file(path("new.dump")), old_dump);
    struct stat sb;
    ASSERT_EQ(stat(path("a").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(FileStore, EveryByteFlipAndTruncationIsRefusedWhole) {
    ASSERT_EQ(pss_sim_create("lp", PSS2_TYPE_LPSS, 5, nullptr, nullptr), PSS2_OK);
    for (const char *k : {"a", "bb", "ccc"})
        ASSERT_EQ(pss_sim_put("lp", k, strlen(k), "val", 3), PSS2_OK);
    const uint32_t type = PSS2_TYPE_LPSS;
    ASSERT_EQ(zor_db_snapshot("volatile:lp", ("flatfile:" + path("lp")).c_str(), 5, &type),
              PSS2_OK);
    const std::string good = read_file(path("lp"));
    ASSERT_GT(good.size(), 20u);
    // The store must not hold "lp" from here on: refused() takes its presence as a sign that a
    // damaged file was loaded.
    pss_sim_reset();
    const std::string bad = path("bad");
    const std::string bad_uri = "flatfile:" + bad;
    // Feeds the same bytes to four readers: open, restore, the file checker and the directory
    // scan. It is true only if the first three report damage, the scan rebuilds nothing, and "lp"
    // does not exist afterwards.
    auto refused = [&](const std::string &bytes) {
        write_file(bad, bytes);
        uint32_t st = open_status(bad_uri, PSS2_OPEN_READ);
        uint32_t rst = zor_db_restore(bad_uri.c_str(), "volatile:lp", 5, nullptr);
        uint64_t recs = 0;
        uint32_t vst = pss_sim_verify_file(bad.c_str(), &recs);
        int32_t count = 0;
        // The scan may answer PSS2_OK here: a file with a damaged header does not count as a flat
        // file and is passed over, while damage behind the header is reported. The count must be 0
        // in both cases.
        uint32_t fst = pss2_all_ff2volatile(dir_.c_str(), &count);
        std::remove(bad.c_str());
        // No half-read database ever appears.
        return st == PSS2_ERR_DAMAGED && rst == PSS2_ERR_DAMAGED && vst == PSS2_ERR_DAMAGED &&
               !pss_sim_exists("lp") && count == 0 && (fst == PSS2_OK || fst == PSS2_ERR_DAMAGED);
    };
    // The file as the writer makes it, and the same file in container
    // version 1, which the reader still reads.
    const std::string files[] = {good, container_bytes::as_version1(path("lp"))};
    // Removed only after as_version1() has read it, and before the first refused() call. The scan
    // covers the whole directory, so an intact flat file left here would be rebuilt as "lp" and
    // make refused() false each time.
    std::remove(path("lp").c_str());
    for (const std::string &file : files) {
        // Byte 11 holds the container version. The trace is built before the size is asserted, so
        // the index needs its own guard.
        SCOPED_TRACE(file.size() > 12 ? "container version " + std::to_string(file[11]) : "");
        ASSERT_GT(file.size(), 20u);
        for (size_t i = 0; i < file.size(); ++i) {
            std::string b = file;
            // XOR with a nonzero constant changes the byte whatever its value: 0x00 becomes 0x5a
            // and 0x5a becomes 0x00.
            b[i] = static_cast<char>(b[i] ^ 0x5a);
            EXPECT_TRUE(refused(b)) << "flip at " << i;
        }
        // Starts at n = 0, the empty file, and ends one byte short of the full length.
        for (size_t n = 0; n < file.size(); ++n)
            EXPECT_TRUE(refused(file.substr(0, n))) << "cut at " << n;
        EXPECT_TRUE(refused(file + "x"));
        // The intact file still loads.
        write_file(bad, file);
        // Shows that the refusals above come from the damage and not from the file or the URI. The
        // reset afterwards removes "lp" again for the next container version.
        EXPECT_EQ(zor_db_restore(bad_uri.c_str(), "volatile:lp", 5, nullptr), PSS2_OK);
        EXPECT_TRUE(pss_sim_exists("lp"));
        pss_sim_reset();
    }
}

// A database file's records are its entries: tag 0, keys ascending and
// not empty, keys and values within the file's limits. In either container
// version, a file holding any other record is damaged and opens as such.
TEST_F(FileStore, DatabaseFilesOfEitherVersionHoldOnlyEntriesInOrderAndWithinLimits) {
    const pss_sim::FileHeader h = container_bytes::table_header(5, 8, 16);
    struct Entry {
        uint8_t tag;
        std::string key, val;
    };
    struct Case {
        const char *what;
        std::vector<Entry> entries;
        bool intact;
    };
    // These meet the limits of 8 and 16 bytes exactly and must load; one more character, 9 or 17
    // bytes, must not. Each damaged case breaks a single rule: the empty key, for one, stands
    // first, so the order is still right.
    const std::string longest_key(8, 'k'), longest_val(16, 'v');
    const Case cases[] = {
        {"intact", {{0, "a", "1"}, {0, "b", longest_val}, {0, longest_key, ""}}, true},
        {"an empty key", {{0, "", "1"}, {0, "a", "2"}}, false},
        {"keys out of order", {{0, "b", "1"}, {0, "a", "2"}}, false},
        {"a key twice", {{0, "a", "1"}, {0, "a", "2"}}, false},
        {"a tag other than 0", {{0, "a", "1"}, {1, "b", "2"}}, false},
        {"a key beyond maxkeysz", {{0, "a", "1"}, {0, longest_key + "k", "2"}}, false},
        {"a value beyond maxvalsz", {{0, "a", longest_val + "v"}}, false},
    };
    for (uint32_t version : {1u, 2u}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", container version " + std::to_string(version));
            container_bytes::Crafted f = container_bytes::Crafted::of(version, h);
            std::string block;
            for (const Entry &e : c.entries) {
                // Version 1 takes the entries as single records, version 2 takes them joined into
                // one block. The block is built in both passes but used only for version 2.
                if (version == 1) f.record(e.key, e.val, e.tag);
                block += container_bytes::record2(e.key, e.val, e.tag);
            }
            if (version == 2) f.block(block);
            // The end is written with the true number of entries, so the entry itself is the one
            // thing wrong. The checker confirms this by giving BAD_ENTRY as its reason.
            write_file(path("db"), f.end(c.entries.size()).bytes);
            // A checker of the file says what a load finds, and why.
            EXPECT_EQ(pss_sim_verify_file(path("db").c_str(), nullptr),
                      c.intact ? PSS2_OK : PSS2_ERR_DAMAGED);
            pss_sim_damage_detail d{};
            EXPECT_EQ(pss_sim_verify_file_detail(path("db").c_str(), &d),
                      c.intact ? PSS2_OK : PSS2_ERR_DAMAGED);
            EXPECT_EQ(d.reason, c.intact ? PSS_SIM_DAMAGE_NONE : PSS_SIM_DAMAGE_BAD_ENTRY);
            uint32_t st = 0;
            pss2_db_t *db = pss2_open(nv("db").c_str(), PSS2_OPEN_READ, 1, nullptr, nullptr, &st);
            EXPECT_EQ(st, c.intact ? PSS2_OK : PSS2_ERR_DAMAGED);
            if (db == nullptr) continue;
            for (const Entry &e : c.entries) EXPECT_EQ(get(db, e.key), e.val);
            // The lookups show that no entry is missing; the count shows that there is none too
            // many.
            EXPECT_EQ(walk(db).size(), c.entries.size());
            EXPECT_EQ(pss2_close(db), PSS2_OK);
        }
    }
}

TEST_F(FileStore, CreateTruncatesAtOnceAndTheEndMarkComesAtClose) {
    fill("db/a");
    to_file("db/a", nv("m"), &big_);
    ASSERT_EQ(pss_sim_verify_file(path("m").c_str(), nullptr), PSS2_OK);
    // The file held 52 entries, one of them 60000 bytes long. A size under 200 bytes while the
    // handle is open therefore shows that the cut happens at open, and that the new entry is still
    // held by the handle alone.
    pss2_db_t *h = open(nv("m"), PSS2_OPEN_CREATE, &big_);
    ASSERT_EQ(put(h, "only", "one"), PSS2_OK);
    // While the handle is open the file is cut to its header, unfinished.
    EXPECT_LT(std::filesystem::file_size(path("m")), 200u);
    EXPECT_EQ(open_status(nv("m"), PSS2_OPEN_READ), PSS2_ERR_DAMAGED);
    EXPECT_EQ(get(h, "only"), "one");
    EXPECT_EQ(pss2_close(h), PSS2_OK);
    uint64_t records = 0;
    EXPECT_EQ(pss_sim_verify_file(path("m").c_str(), &records), PSS2_OK);
    EXPECT_EQ(records, 1u);

    // A close made to fail persists nothing: the file has no end mark.
    h = open(nv("m"), PSS2_OPEN_CREATE, &big_);
    ASSERT_EQ(put(h, "k", "v"), PSS2_OK);
    pss_sim_fail("pss2_close", 1, PSS2_ERR_IO);
    EXPECT_EQ(pss2_close(h), PSS2_ERR_IO);
    EXPECT_EQ(open_status(nv("m"), PSS2_OPEN_READ), PSS2_ERR_DAMAGED);
}

TEST_F(FileStore, ChangesThroughAnOpenedFileArePersistedWhole) {
    fill("db/a");
    to_file("db/a", nv("c"), &big_);
    for (uint32_t mode : {PSS2_OPEN_READ, PSS2_OPEN_WRITE}) {
        SCOPED_TRACE(mode);
        // The mode's number picks the key to delete, so each pass removes a different one. This
        // relies on the modes being distinct numbers below 50, the range of keys that fill()
        // stores.
        const std::string gone = "key" + std::to_string(mode);
        pss2_db_t *h = open(nv("c"), mode);
        pss2_datum_t k = d(gone);
        // Changes are accepted even through a handle opened with PSS2_OPEN_READ, and its close
        // writes them to the file. The file is then reopened, so the checks see the disk and not
        // the old handle.
        EXPECT_EQ(pss2_delete(h, &k, 1), PSS2_OK);
        ASSERT_EQ(put(h, "added" + std::to_string(mode), "x"), PSS2_OK);
        EXPECT_EQ(pss2_close(h), PSS2_OK);
        h = open(nv("c"), PSS2_OPEN_READ);
        EXPECT_EQ(get(h, gone), "<status 0x40480003>");
        EXPECT_EQ(get(h, "added" + std::to_string(mode)), "x");
        EXPECT_EQ(get(h, "large"), std::string(60000, 'L'));
        EXPECT_EQ(pss2_close(h), PSS2_OK);
    }
    // A rewrite that is made to fail leaves the old file intact and no
    // temporary file behind.
    pss2_db_t *h = open(nv("c"), PSS2_OPEN_WRITE);
    ASSERT_EQ(put(h, "lost", "x"), PSS2_OK);
    // Set just before the close it is meant for. It affects one call: the close of the next handle
    // succeeds again. Unlike PSS2_OPEN_CREATE, PSS2_OPEN_WRITE does not cut the file at open, so
    // the old contents are still there when the close fails.
    pss_sim_fail("pss2_close", 1, PSS2_ERR_IO);
    EXPECT_EQ(pss2_close(h), PSS2_ERR_IO);
    h = open(nv("c"), PSS2_OPEN_READ);
    EXPECT_EQ(get(h, "lost"), "<status 0x40480003>");
    EXPECT_EQ(pss2_close(h), PSS2_OK);
    size_t files = 0;
    for (auto &e : std::filesystem::directory_iterator(dir_)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(FileStore, StreamedCopyIntoAFileAndLimits) {
    fill("db/a");
    const pss2_params_t small = {8u, 64u, 26u, 0u, 0u, 2000u};
    pss2_db_t *s = open("volatile:db/a", PSS2_OPEN_READ);
    pss2_db_t *f = open(nv("s"), PSS2_OPEN_CREATE, &small);
    EXPECT_EQ(pss2_snapshot(s, f), PSS2_ERR_VAL_SIZE);  // the large value
    // A refused copy leaves the destination empty, not filled up to the entry that did not fit,
    // and the handle can still be closed normally.
    EXPECT_EQ(walk(f).size(), 0u);
    // Two copies into one handle: the file holds the last one only.
    pss2_db_t *f2 = open(nv("t"), PSS2_OPEN_CREATE, &big_);
    ASSERT_EQ(pss2_snapshot(s, f2), PSS2_OK);
    ASSERT_EQ(pss_sim_create("db/b", PSS2_TYPE_EXCL, 1, nullptr, nullptr), PSS2_OK);
    ASSERT_EQ(pss_sim_put("db/b", "z", 1, "1", 1), PSS2_OK);
    pss2_db_t *s2 = open("volatile:db/b", PSS2_OPEN_READ);
    ASSERT_EQ(pss2_snapshot(s2, f2), PSS2_OK);
    // The copy is the file's own: a change of the source does not reach it.
    ASSERT_EQ(pss_sim_put("db/b", "y", 1, "2", 1), PSS2_OK);
    for (pss2_db_t *h : {s, f, f2, s2}) EXPECT_EQ(pss2_close(h), PSS2_OK);
    uint64_t records = 0;
    EXPECT_EQ(pss_sim_verify_file(path("t").c_str(), &records), PSS2_OK);
    // One record proves both points: 53 would mean that the second copy was added to the first 52
    // entries, and 2 that the late store of "y" reached the file. That store has to come before f2
    // is closed, since the file is finished at close.
    EXPECT_EQ(records, 1u);
}

TEST_F(FileStore, BulkModeDefersTheSyncUntilItEnds) {
    fill("db/a");
    ASSERT_EQ(pss_enable_pss1optimizations(), PSS2_OK);
    struct pss_sim_settings set;
    pss_sim_get_settings(&set);
    EXPECT_EQ(set.pss1_optimizations, 1);
    to_file("db/a", nv("b1"), &big_);
    to_file("db/a", nv("b2"), &big_);
    // Both files were closed while the mode was on; they are verified only after it has ended. The
    // settings are fetched again because the struct is a copy filled by the call.
    ASSERT_EQ(pss_disable_pss1optimizations(), PSS2_OK);
    pss_sim_get_settings(&set);
    EXPECT_EQ(set.pss1_optimizations, 0);
    EXPECT_EQ(pss_sim_verify_file(path("b1").c_str(), nullptr), PSS2_OK);
    EXPECT_EQ(pss_sim_verify_file(path("b2").c_str(), nullptr), PSS2_OK);
}

TEST_F(FileStore, MissingFilesAndDirectories) {
    EXPECT_EQ(open_status(nv("absent"), PSS2_OPEN_READ), PSS2_ERR_NOT_FOUND);
    // Creating a file does not create the directories above it.
    EXPECT_EQ(open_status("nonvolatile:" + dir_ + "/no/dir/x", PSS2_OPEN_CREATE),
              PSS2_ERR_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/no"));
    // A symbolic link at the last component is never followed.
    std::filesystem::create_symlink(path("target"), path("link"));
    // The link points to a file that does not exist, so a create that followed it would leave a
    // new file at the target.
    EXPECT_EQ(open_status(nv("link"), PSS2_OPEN_CREATE), PSS2_ERR_IO);
    EXPECT_FALSE(std::filesystem::exists(path("target")));
    uint32_t st = 0;
    // A base database is not accepted for a file: the open gives no handle and PSS2_ERR_INVAL,
    // although "volatile:b" does not exist either.
    EXPECT_EQ(pss2_open(nv("x").c_str(), PSS2_OPEN_CREATE, 1, "volatile:b", nullptr, &st), nullptr);
    EXPECT_EQ(st, PSS2_ERR_INVAL);
}

TEST_F(FileStore, SnapshotCarriesTheTypeWordFlagsToAFileAndBack) {
    struct Case {
        // The whole type word, flags included. It is passed to pss_sim_create() and must come back
        // unchanged from the copy. The words marked as view need a base database.
        uint32_t raw;
        bool view;
    };
    const Case cases[] = {{0x10003u, false}, {0x20003u, false}, {0x30003u, false},
                          {0x10002u, true},  {0x20002u, true},  {0x3u, false}};
    for (const char *scheme : {"nonvolatile:", "flatfile:"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(scheme) + std::to_string(c.raw));
            // Each case creates "base", "db" and "copy" afresh under the same names.
            pss_sim_reset();
            ASSERT_EQ(pss_sim_create("base", PSS2_TYPE_EXCL, 1, nullptr, &big_), PSS2_OK);
            // The same base in two spellings: pss_sim_create() takes the bare name, open() takes
            // the URI.
            const char *base = c.view ? "base" : nullptr;
            const char *base_uri = c.view ? "volatile:base" : nullptr;
            ASSERT_EQ(pss_sim_create("db", c.raw, 4, base, &big_), PSS2_OK);
            ASSERT_EQ(pss_sim_put("db", "k", 1, "v", 1), PSS2_OK);
            const std::string file = scheme + path("f");
            pss2_db_t *s = open("volatile:db", PSS2_OPEN_READ);
            pss2_db_t *f = open(file, PSS2_OPEN_CREATE, &big_);
            ASSERT_EQ(pss2_snapshot(s, f), PSS2_OK);
            EXPECT_EQ(pss2_close(f), PSS2_OK);
            EXPECT_EQ(pss2_close(s), PSS2_OK);
            // Back into a database made plain by pss2_open 0x12.
            pss2_db_t *back = open(file, PSS2_OPEN_READ);
            pss2_db_t *dst = open("volatile:copy", PSS2_OPEN_CREATE, &big_, base_uri);
            ASSERT_EQ(pss2_snapshot(back, dst), PSS2_OK);
            EXPECT_EQ(pss2_close(back), PSS2_OK);
            EXPECT_EQ(pss2_close(dst), PSS2_OK);
            uint32_t uuid = 0, st = 0;
            // The flags can only have come through the file, since the destination was opened
            // without any type word.
            EXPECT_EQ(pss2_get_psstype("volatile:copy", &uuid, &st), c.raw);
            pss2_db_t *c2 = open("volatile:copy", PSS2_OPEN_READ);
            EXPECT_EQ(get(c2, "k"), "v");
            EXPECT_EQ(pss2_close(c2), PSS2_OK);
        }
    }
    // The copy takes the source's flags, also none: an unflagged source
    // makes a flagged destination plain.
    ASSERT_EQ(pss_sim_create("plain", PSS2_TYPE_EXCL, 1, nullptr, nullptr), PSS2_OK);
    ASSERT_EQ(pss_sim_create("global", 0x10003u, 1, nullptr, nullptr), PSS2_OK);
    pss2_db_t *s = open("volatile:plain", PSS2_OPEN_READ);
    pss2_db_t *g = open("volatile:global", PSS2_OPEN_WRITE);
    ASSERT_EQ(pss2_snapshot(s, g), PSS2_OK);
    uint32_t st = 0;
    // Read while both handles are still open: the type changes with the snapshot and does not wait
    // for the close.
    EXPECT_EQ(pss2_get_psstype("volatile:global", nullptr, &st), uint32_t{PSS2_TYPE_EXCL});
    EXPECT_EQ(pss2_close(s), PSS2_OK);
    EXPECT_EQ(pss2_close(g), PSS2_OK);
}
