// What the file writers do to the names they write: a fresh inode at every
// name (nothing linked there is written through or narrowed), no temporary
// file left on any path, a full device or file-size limit said as such,
// and in a bulk run the order in which files reach the disk.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>

#include "container_bytes.h"
#include "file_bytes.h"
#include "sim_test_fixture.h"

namespace {

ino_t inode_of(const std::string &p) {
    struct stat sb;
    return lstat(p.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

mode_t mode_of(const std::string &p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : 0;
}

// Descriptors this process has open.
int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// Runs fn in a forked child and answers its exit status (fn's result).
template <class Fn>
int in_child(Fn &&fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

using container_bytes::be32;
using container_bytes::Crafted;

// The header of a flat file of an LPSS database "lp" in container version
// `version`; uri_count, uri_len and body_len, when set, replace the real
// ones.
Crafted lp_header(uint32_t version, uint32_t uri_count = 1, uint32_t uri_len = 2,
                  uint32_t body_len = 0) {
    const std::string body = be32(2) + be32(PSS2_TYPE_LPSS) + be32(5) + be32(2048) + be32(65000) +
                             std::string("\0\x1e\0\0", 4) + be32(0) + be32(2000) + be32(uri_count) +
                             be32(uri_len) + "lp";
    return Crafted::with_body(version, body, body_len);
}

}  // namespace

class FileSafety : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(pss_sim_create("db/a", PSS2_TYPE_EXCL, 5, nullptr, &big_), PSS2_OK);
        ASSERT_EQ(pss_sim_put("db/a", "k", 1, "v", 1), PSS2_OK);
        ASSERT_EQ(pss_sim_create("lp", PSS2_TYPE_LPSS, 5, nullptr, nullptr), PSS2_OK);
        ASSERT_EQ(pss_sim_put("lp", "k", 1, "v", 1), PSS2_OK);
        ASSERT_EQ(pss_sim_create("cfg", PSS2_TYPE_LSDB, 5, nullptr, nullptr), PSS2_OK);
        ASSERT_EQ(pss_sim_create("m7", PSS2_TYPE_MKSDB, 5, nullptr, nullptr), PSS2_OK);
        char name[256];
        ASSERT_EQ(pss_sim_mksdb_file_name("m7", name, sizeof name), PSS2_OK);
        mksdb_name_ = name;
    }
    // Names in the directory that begin with '.', other than . and ..
    std::vector<std::string> dot_files() const {
        std::vector<std::string> out;
        for (auto &e : std::filesystem::directory_iterator(dir_)) {
            std::string n = e.path().filename().string();
            if (n[0] == '.') out.push_back(n);
        }
        return out;
    }
    // Copies volatile db/a into the file uri; the status of the close.
    uint32_t copy_to(const std::string &uri, uint32_t mode = PSS2_OPEN_CREATE) {
        pss2_db_t *s = open("volatile:db/a", PSS2_OPEN_READ);
        uint32_t st = 0;
        pss2_db_t *f = pss2_open(uri.c_str(), mode, 1, nullptr, &big_, &st);
        if (f == nullptr) {
            pss2_close(s);
            return st;
        }
        st = pss2_snapshot(s, f);
        uint32_t cst = pss2_close(f);
        pss2_close(s);
        return st != PSS2_OK ? st : cst;
    }
    std::vector<std::string> disk_log() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < pss_sim_disk_log_count(); ++i)
            out.push_back(pss_sim_disk_log_entry(i));
        return out;
    }

    std::string mksdb_name_;
};

TEST_F(FileSafety, EveryWriterReplacesTheNameByAFreshFileAndChangesNothingLinkedThere) {
    const std::string outside_dir = dir_ + "/outside";
    ASSERT_EQ(mkdir(outside_dir.c_str(), 0700), 0);
    const std::string outside = outside_dir + "/precious";
    // Every writer of the store, each writing the file at name in dir_.
    struct Writer {
        const char *what;
        const char *name;  // "" for the mksdb file, whose name the store derives
        std::function<uint32_t(const std::string &path)> write;
    };
    const std::vector<Writer> writers = {
        {"pss2_open 0x12", "nv", [&](const std::string &p) { return copy_to("nonvolatile:" + p); }},
        {"flat file 0x12", "ff", [&](const std::string &p) { return copy_to("flatfile:" + p); }},
        {"rewrite in mode 2", "rw",
         [&](const std::string &p) {
             // The file exists (linked below); a changed handle rewrites it.
             return copy_to("nonvolatile:" + p, PSS2_OPEN_WRITE);
         }},
        {"zor_db_snapshot", "zor",
         [&](const std::string &p) {
             const uint32_t type = PSS2_TYPE_LPSS;
             return zor_db_snapshot("volatile:lp", ("flatfile:" + p).c_str(), 5, &type);
         }},
        {"LSDB flat file", "lsdb",
         [&](const std::string &p) {
             return pss2_sdb_snapshot_to_flatfile("volatile:cfg", ("flatfile:" + p).c_str(), 5);
         }},
        {"mksdb_write_snapshot", "",
         [&](const std::string &) {
             return mksdb_write_snapshot("volatile:m7", ("nonvolatile:" + dir_).c_str(), 5);
         }},
    };
    for (const Writer &w : writers) {
        SCOPED_TRACE(w.what);
        const std::string name = *w.name ? path(w.name) : path(mksdb_name_);
        // A database file outside, hard-linked into the directory: for the
        // rewrite it must be a valid file, for the others any bytes do.
        ASSERT_EQ(copy_to("nonvolatile:" + outside), PSS2_OK);
        ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
        const std::string before = read_file(outside);
        const ino_t old_inode = inode_of(outside);
        ASSERT_EQ(link(outside.c_str(), name.c_str()), 0);
        ASSERT_EQ(w.write(name), PSS2_OK);
        EXPECT_EQ(read_file(outside), before);
        EXPECT_EQ(mode_of(outside), 0644u);
        EXPECT_EQ(inode_of(outside), old_inode);
        EXPECT_NE(inode_of(name), old_inode);
        EXPECT_EQ(mode_of(name), 0600u);
        EXPECT_EQ(pss_sim_verify_file(name.c_str(), nullptr), PSS2_OK);
        EXPECT_EQ(dot_files(), std::vector<std::string>{});
        std::remove(outside.c_str());
    }
}

TEST_F(FileSafety, CreateReplacesTheNameAtOnceAndTheOldFileStaysWhole) {
    ASSERT_EQ(copy_to(nv("m")), PSS2_OK);
    const std::string old_bytes = read_file(path("m"));
    // A second link keeps the old inode reachable to look at.
    ASSERT_EQ(link(path("m").c_str(), path("keep").c_str()), 0);
    pss2_db_t *h = open(nv("m"), PSS2_OPEN_CREATE, &big_);
    // At once: the name holds a fresh file, incomplete until the close.
    EXPECT_NE(inode_of(path("m")), inode_of(path("keep")));
    EXPECT_EQ(pss_sim_verify_file(path("m").c_str(), nullptr), PSS2_ERR_DAMAGED);
    EXPECT_EQ(dot_files(), std::vector<std::string>{});
    EXPECT_EQ(put(h, "only", "one"), PSS2_OK);
    EXPECT_EQ(pss2_close(h), PSS2_OK);
    EXPECT_EQ(read_file(path("keep")), old_bytes);
    uint64_t records = 0;
    EXPECT_EQ(pss_sim_verify_file(path("m").c_str(), &records), PSS2_OK);
    EXPECT_EQ(records, 1u);
}

TEST_F(FileSafety, NoTemporaryFileIsLeftOnAnyPath) {
    struct Case {
        const char *what;
        std::function<uint32_t()> run;
        uint32_t want;
    };
    ASSERT_EQ(mkdir(path("adir").c_str(), 0700), 0);
    ASSERT_EQ(copy_to(nv("old")), PSS2_OK);
    const std::vector<Case> cases = {
        {"success", [&] { return copy_to(nv("ok")); }, PSS2_OK},
        {"close made to fail",
         [&] {
             pss_sim_fail("pss2_close", 1, PSS2_ERR_IO);
             return copy_to(nv("failed"));
         },
         PSS2_ERR_IO},
        {"rewrite whose close is made to fail",
         [&] {
             pss_sim_fail("pss2_close", 1, PSS2_ERR_IO);
             return copy_to(nv("old"), PSS2_OPEN_WRITE);
         },
         PSS2_ERR_IO},
        {"a directory at the name", [&] { return copy_to(nv("adir")); }, PSS2_ERR_IO},
        {"a missing directory", [&] { return copy_to(nv("no/such/dir")); }, PSS2_ERR_NOT_FOUND},
        {"handles dropped by a reset",
         [&] {
             pss2_db_t *f = open(nv("reset"), PSS2_OPEN_CREATE, &big_);
             pss2_db_t *o = open(nv("old"), PSS2_OPEN_WRITE);
             put(f, "a", "b");
             put(o, "a", "b");
             pss_sim_reset();
             return PSS2_OK;
         },
         PSS2_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(), c.want);
        EXPECT_EQ(dot_files(), std::vector<std::string>{});
    }
    // The old file was never touched by the failed rewrite.
    EXPECT_EQ(pss_sim_verify_file(path("old").c_str(), nullptr), PSS2_OK);
    EXPECT_TRUE(std::filesystem::is_directory(path("adir")));
}

TEST_F(FileSafety, FlatFileRebuildPassesOverNamesBeginningWithADot) {
    const uint32_t type = PSS2_TYPE_LPSS;
    ASSERT_EQ(
        zor_db_snapshot("volatile:lp", ("flatfile:" + path(".pss_sim.1.1")).c_str(), 5, &type),
        PSS2_OK);
    pss_sim_reset();
    int32_t count = 0;
    EXPECT_EQ(pss2_all_ff2volatile(dir_.c_str(), &count), PSS2_OK);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(pss_sim_exists("lp"));
    // The same file under a plain name is rebuilt.
    ASSERT_EQ(rename(path(".pss_sim.1.1").c_str(), path("lp.ff").c_str()), 0);
    EXPECT_EQ(pss2_all_ff2volatile(dir_.c_str(), &count), PSS2_OK);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(pss_sim_exists("lp"));
}

TEST_F(FileSafety, FileSizeLimitIsNoSpaceAndLeavesAnIncompleteFile) {
    // In a child, so the limit and the ignored signal never reach the
    // rest of the test run.
    int rc = in_child([&]() -> int {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {64 * 1024, 64 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
        std::string large(60000, 'L');
        if (pss_sim_put("db/a", "large1", 6, large.data(), large.size()) != 0) return 11;
        if (pss_sim_put("db/a", "large2", 6, large.data(), large.size()) != 0) return 12;
        if (copy_to(nv("nv")) != PSS2_ERR_NO_SPACE) return 13;
        // The name holds the fresh file, cut short: refused when read.
        if (pss_sim_verify_file(path("nv").c_str(), nullptr) != PSS2_ERR_DAMAGED) return 14;
        if (!dot_files().empty()) return 15;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    rc = in_child([&]() -> int {
        signal(SIGXFSZ, SIG_IGN);
        // A file written whole before the limit is rewritten under it: the
        // rewrite fails and the old file stays intact, nothing left beside.
        if (copy_to(nv("old")) != PSS2_OK) return 20;
        struct rlimit lim = {64 * 1024, 64 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 21;
        const uint32_t type = PSS2_TYPE_LPSS;
        std::string large(40000, 'L');
        if (pss_sim_put("lp", "large1", 6, large.data(), large.size()) != 0) return 22;
        if (pss_sim_put("lp", "large2", 6, large.data(), large.size()) != 0) return 22;
        if (zor_db_snapshot("volatile:lp", ("flatfile:" + path("zor")).c_str(), 5, &type) !=
            PSS2_ERR_NO_SPACE)
            return 23;
        pss2_db_t *h = open(nv("old"), PSS2_OPEN_WRITE);
        pss2_datum_t k1 = d("large1"), k2 = d("large2"), v = d(large);
        if (h == nullptr || pss2_store(h, &k1, &v) != PSS2_OK || pss2_store(h, &k2, &v) != PSS2_OK)
            return 24;
        if (pss2_close(h) != PSS2_ERR_NO_SPACE) return 25;
        if (pss_sim_verify_file(path("old").c_str(), nullptr) != PSS2_OK) return 26;
        if (!dot_files().empty()) return 27;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(FileSafety, BulkRunSyncsTheFilesFinishedFirstBeforeTheLongOpenFileIsComplete) {
    ASSERT_EQ(pss_enable_pss1optimizations(), PSS2_OK);
    // The metatable's part: open first, closed after the files it names.
    pss2_db_t *meta = open(nv("meta"), PSS2_OPEN_CREATE, &big_);
    ASSERT_EQ(put(meta, "a", "1"), PSS2_OK);
    ASSERT_EQ(copy_to(nv("f1")), PSS2_OK);
    ASSERT_EQ(copy_to(nv("f2")), PSS2_OK);
    struct pss_sim_disk_stats ds;
    pss_sim_get_disk_stats(&ds);
    EXPECT_EQ(ds.syncfs_calls, 0u);
    EXPECT_EQ(ds.deferred, 2u);
    EXPECT_EQ(pss2_close(meta), PSS2_OK);
    EXPECT_EQ(disk_log(), (std::vector<std::string>{"end mark " + path("f1"), "defer " + path("f1"),
                                                    "end mark " + path("f2"), "defer " + path("f2"),
                                                    "syncfs 2 files", "end mark " + path("meta"),
                                                    "fsync " + path("meta"), "fsync dir " + dir_}));
    // A file opened after those were synced, with nothing finished while
    // it was open, is deferred like any other; leaving bulk mode syncs it
    // with one syncfs.
    pss2_db_t *late = open(nv("late"), PSS2_OPEN_CREATE, &big_);
    EXPECT_EQ(pss2_close(late), PSS2_OK);
    ASSERT_EQ(pss_disable_pss1optimizations(), PSS2_OK);
    pss_sim_get_disk_stats(&ds);
    EXPECT_EQ(ds.syncfs_calls, 2u);
    EXPECT_EQ(ds.file_syncs, 1u);
    EXPECT_EQ(ds.dir_syncs, 1u);
    EXPECT_EQ(ds.deferred, 3u);
    for (const char *n : {"meta", "f1", "f2", "late"})
        EXPECT_EQ(pss_sim_verify_file(path(n).c_str(), nullptr), PSS2_OK) << n;
}

TEST_F(FileSafety, OnlyFilesFinishedWhileOpenAndNotYetSyncedComeFirst) {
    ASSERT_EQ(pss_enable_pss1optimizations(), PSS2_OK);
    // Finished before the long file was opened: not its concern.
    ASSERT_EQ(copy_to(nv("before")), PSS2_OK);
    pss2_db_t *meta = open(nv("meta"), PSS2_OPEN_CREATE, &big_);
    EXPECT_EQ(pss2_close(meta), PSS2_OK);
    struct pss_sim_disk_stats ds;
    pss_sim_get_disk_stats(&ds);
    EXPECT_EQ(ds.syncfs_calls, 0u);
    EXPECT_EQ(ds.file_syncs, 0u);
    EXPECT_EQ(ds.deferred, 2u);
    // Outside bulk mode every file is synced at its close, in order.
    ASSERT_EQ(pss_disable_pss1optimizations(), PSS2_OK);
    pss_sim_log_clear();
    meta = open(nv("meta2"), PSS2_OPEN_CREATE, &big_);
    ASSERT_EQ(copy_to(nv("f")), PSS2_OK);
    EXPECT_EQ(pss2_close(meta), PSS2_OK);
    EXPECT_EQ(disk_log(),
              (std::vector<std::string>{"end mark " + path("f"), "fsync " + path("f"),
                                        "end mark " + path("meta2"), "fsync " + path("meta2")}));
}

TEST_F(FileSafety, ClaimsBeyondTheFileAreDamageNotAnAllocationFailure) {
    struct Case {
        const char *what;
        std::string bytes;
        bool intact = false;
        bool header_bad = false;  // passed over by the flat-file scan
    };
    using container_bytes::varint;
    // A block of one record "k" = "v" claiming these lengths.
    auto claiming = [](uint32_t klen, uint32_t vlen) {
        return std::string(1, '\0') + varint(klen) + varint(vlen) + "kv";
    };
    const std::vector<Case> cases = {
        {"intact", lp_header(1).record("k", "v").end(1).bytes, true},
        {"header body longer than the file", lp_header(1, 1, 2, 60000).bytes, false, true},
        {"URI count beyond the header", lp_header(1, 0x0FFFFFFF).record("k", "v").end(1).bytes,
         false, true},
        {"URI length beyond the header", lp_header(1, 1, 0x7FFFFFFF).record("k", "v").end(1).bytes,
         false, true},
        {"key length beyond the file",
         lp_header(1).record_claiming("k", "v", 0xFFFFFFFF, 1).end(1).bytes},
        {"value length beyond the file",
         lp_header(1).record_claiming("k", "v", 1, 0xFFFFFFF0).end(1).bytes},
        {"both lengths near 4 GiB",
         lp_header(1).record_claiming("k", "v", 0x7FFFFFFF, 0x7FFFFFFF).end(1).bytes},
        {"record count beyond the records",
         lp_header(1).record("k", "v").end(uint64_t{1} << 40).bytes},
        // The same claims in container version 2, where a block's length is
        // the one bound by the file and records are bound by their block.
        {"version 2 intact", lp_header(2).block(claiming(1, 1)).end(1).bytes, true},
        {"version 2 header body longer than the file", lp_header(2, 1, 2, 60000).bytes, false,
         true},
        {"block length beyond the file",
         lp_header(2).block(claiming(1, 1), uint64_t{1} << 40).end(1).bytes},
        {"block length near 2^64", lp_header(2).block(claiming(1, 1), UINT64_MAX).end(1).bytes},
        {"key length beyond the block", lp_header(2).block(claiming(0xFFFFFFFF, 1)).end(1).bytes},
        {"value length beyond the block", lp_header(2).block(claiming(1, 0xFFFFFFF0)).end(1).bytes},
        {"both lengths near 4 GiB in a block",
         lp_header(2).block(claiming(0x7FFFFFFF, 0x7FFFFFFF)).end(1).bytes},
        {"version 2 record count beyond the records",
         lp_header(2).block(claiming(1, 1)).end(uint64_t{1} << 40).bytes},
    };
    // In a child whose address space leaves no room for what the claims
    // ask, so reading answers damaged only if it never tried to allocate
    // it. (Address sanitizer reserves more than such a limit allows.)
    int rc = in_child([&]() -> int {
#if !defined(__SANITIZE_ADDRESS__)
        long pages = 0;
        if (FILE *f = fopen("/proc/self/statm", "r")) {
            if (fscanf(f, "%ld", &pages) != 1) pages = 0;
            fclose(f);
        }
        const rlim_t limit = static_cast<rlim_t>(pages) * 4096 + (rlim_t{512} << 20);
        struct rlimit lim = {limit, limit};
        if (pages == 0 || setrlimit(RLIMIT_AS, &lim) != 0) return 100;
#endif
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case &c = cases[i];
            const uint32_t want = c.intact ? PSS2_OK : PSS2_ERR_DAMAGED;
            pss_sim_reset();
            const std::string file = path("crafted");
            write_file(file, c.bytes);
            const std::string uri = "flatfile:" + file;
            uint32_t st = 0;
            pss2_db_t *h = pss2_open(uri.c_str(), PSS2_OPEN_READ, 1, nullptr, nullptr, &st);
            if (h) pss2_close(h);
            if (st != want) return static_cast<int>(10 * i + 1);
            if (pss_sim_verify_file(file.c_str(), nullptr) != want)
                return static_cast<int>(10 * i + 2);
            if (zor_db_restore(uri.c_str(), "volatile:lp", 5, nullptr) != want)
                return static_cast<int>(10 * i + 3);
            pss_sim_reset();
            int32_t count = 0;
            st = pss2_all_ff2volatile(dir_.c_str(), &count);
            // A header that cannot be read is passed over as not a flat file.
            if (st != (c.header_bad ? PSS2_OK : want)) return static_cast<int>(10 * i + 4);
            if (pss_sim_exists("lp") != c.intact) return static_cast<int>(10 * i + 5);
        }
        return 0;
    });
    EXPECT_EQ(rc, 0) << "case " << rc / 10 << " step " << rc % 10;
}

// With syncs switched off, files are finished and named as usual but no
// sync of any kind is made, in bulk mode or out of it, and no descriptor is
// kept for a later sync; a reset switches them back on.
TEST_F(FileSafety, SyncsSwitchedOffAreNeverMadeUntilReset) {
    pss_sim_set_disk_sync(0);
    pss_sim_log_clear();
    ASSERT_EQ(copy_to(nv("plain")), PSS2_OK);
    ASSERT_EQ(pss_enable_pss1optimizations(), PSS2_OK);
    pss2_db_t *meta = open(nv("meta"), PSS2_OPEN_CREATE, &big_);
    const int open_before = open_descriptors();
    ASSERT_EQ(copy_to(nv("bulk")), PSS2_OK);
    EXPECT_EQ(open_descriptors(), open_before);
    EXPECT_EQ(pss2_close(meta), PSS2_OK);
    ASSERT_EQ(pss_disable_pss1optimizations(), PSS2_OK);
    EXPECT_EQ(disk_log(),
              (std::vector<std::string>{"end mark " + path("plain"), "end mark " + path("bulk"),
                                        "defer " + path("bulk"), "end mark " + path("meta")}));
    for (const char *n : {"plain", "meta", "bulk"})
        EXPECT_EQ(pss_sim_verify_file(path(n).c_str(), nullptr), PSS2_OK) << n;
    pss_sim_set_disk_sync(1);
    pss_sim_log_clear();
    ASSERT_EQ(copy_to(nv("on")), PSS2_OK);
    EXPECT_EQ(disk_log(),
              (std::vector<std::string>{"end mark " + path("on"), "fsync " + path("on")}));
    pss_sim_set_disk_sync(0);
    pss_sim_reset();
    EXPECT_EQ(pss2_close(open(nv("after"), PSS2_OPEN_CREATE, &big_)), PSS2_OK);
    EXPECT_EQ(disk_log(),
              (std::vector<std::string>{"end mark " + path("after"), "fsync " + path("after")}));
}
