// Benchmark of the snapshot and the restore of whole populations, beside
// the physical limit of the same work and beside SQLite.
//
// For each population (small, default, large) it measures, each phase in
// a child process of its own so that each gets its own peak RSS:
//   ours      pss2_snapshot_all_kernel2file of the populated stand-in, and
//             pss2_snapshot_all_file2kernel in an empty one;
//   limit     plain write() of the same payload into the same number of
//             files, and reading them back into memory;
//   sqlite    one database file per file, one transaction each, written in
//             key order and read back into memory.
// Durability is the same everywhere: nothing is synced per file, one
// syncfs at the end of the writing phase (what the stand-in's bulk mode
// does during a snapshot). Files are read back from the page cache in all
// three (the snapshot has just written them), so the read figures compare
// the work of loading, not the disk.
//
// Not a test: run it by hand on a quiet machine, e.g.
//   rerido_bench --results bench/RESULTS.md
#include <fcntl.h>
#include <getopt.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include <rerido2vore/rerido2vore.h>

#include "population.h"
#include "pss_sim.h"
#include "pss_store.h"

namespace pop = rerido::population;

namespace {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// ---- memory of this process ----

uint64_t status_kib(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    uint64_t v = 0;
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            v = std::strtoull(line + n + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return v;
}

// Starts the peak RSS (VmHWM) afresh from the current RSS, so that a phase
// measures its own peak; falls back to the whole life of the process.
void reset_peak_rss() {
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        ssize_t w = write(fd, "5", 1);
        (void)w;
        close(fd);
    }
}

uint64_t peak_rss_bytes() {
    uint64_t hwm = status_kib("VmHWM");
    if (hwm == 0) {
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        hwm = static_cast<uint64_t>(ru.ru_maxrss);
    }
    return hwm * 1024;
}

// ---- files of a snapshot and their payload ----

struct Record {
    std::string key, val;
};
struct PayloadFile {
    std::string name;
    std::vector<Record> records;
    uint64_t bytes = 0;
};

void add(PayloadFile &f, std::string_view k, std::string_view v) {
    f.records.push_back({std::string(k), std::string(v)});
    f.bytes += k.size() + v.size();
}

std::string last_component(const std::string &uri) {
    size_t p = uri.rfind('/');
    return p == std::string::npos ? uri : uri.substr(p + 1);
}

// The files a snapshot of the population writes, each with the keys and
// values it holds: the metatable, one file per exclusive database, view,
// type-7 and LPSS database, two per LSDB (view records and base).
std::vector<PayloadFile> payload_files(const pop::Population &p) {
    std::vector<PayloadFile> files;
    PayloadFile meta;
    meta.name = "pss2_metatable";
    for (const pop::DbSpec &d : p.dbs) {
        if (d.kind == pop::DbKind::Gsdb || d.kind == pop::DbKind::LpssGlobal) continue;
        add(meta, d.uri + std::string(1, '\0'), std::string(PSS2_METATABLE_REC_SIZE, '\0'));
        if (!pop::kind_is_carried(d.kind)) continue;
        PayloadFile f;
        f.name = last_component(d.uri);
        if (d.kind == pop::DbKind::Lsdb) {
            PayloadFile base;
            base.name = f.name + "_LSDB_";
            pop::for_each_entry(p, d, [&](std::string_view k, std::string_view v) {
                add(base, k, v);
                return true;
            });
            add(f, "lsdb_curr_token_lsdb", "0000");
            add(f, "lsdb_last_commit_lsdb", "0000");
            pop::for_each_version(p, d, [&](std::string_view k, uint32_t ver, bool del, std::string_view v) {
                std::string rk(8, '\0');
                rk[0] = static_cast<char>(ver >> 24);
                rk.append(k);
                add(f, rk, del ? std::string_view(rk.data(), 1) : v);
                return true;
            });
            add(f, "lsdb_nr_keys_spcl_view_lsdb", "0000");
            files.push_back(std::move(base));
        } else {
            pop::for_each_entry(p, d, [&](std::string_view k, std::string_view v) {
                add(f, k, v);
                return true;
            });
        }
        files.push_back(std::move(f));
    }
    files.push_back(std::move(meta));
    return files;
}

// The names of those files alone. The reading phases take them from here,
// not from payload_files(): building and freeing the payload first would
// leave its memory mapped, and the reads would land in recycled memory a
// real load never has.
std::vector<std::string> payload_file_names(const pop::Population &p) {
    std::vector<std::string> names;
    for (const pop::DbSpec &d : p.dbs) {
        if (!pop::kind_is_carried(d.kind)) continue;
        names.push_back(last_component(d.uri));
        if (d.kind == pop::DbKind::Lsdb) names.push_back(names.back() + "_LSDB_");
    }
    names.push_back("pss2_metatable");
    return names;
}

bool syncfs_dir(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    bool ok = syncfs(fd) == 0;
    close(fd);
    return ok;
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void clear_dir(const std::string &dir) {
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
}

void dir_usage(const std::string &dir, uint64_t *files, uint64_t *bytes) {
    *files = *bytes = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            struct stat sb;
            if (stat((dir + "/" + e->d_name).c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
                ++*files;
                *bytes += static_cast<uint64_t>(sb.st_size);
            }
        }
        closedir(d);
    }
}

// ---- phases (each in a child process) ----

struct PhaseResult {
    int ok = 0;
    double seconds = 0;
    uint64_t peak_rss = 0;   // during the timed work
    uint64_t base_rss = 0;   // when the timed work started
    uint64_t files = 0;
    uint64_t bytes = 0;      // payload bytes (keys and values)
    uint64_t disk_bytes = 0; // bytes in the files
    double part_seconds = 0; // limit write: the write() calls before the syncfs;
                             // limit read: building a one-pass index afterwards
    char error[160] = {0};
};

using PhaseFn = void (*)(const pop::Population &, const std::string &dir, PhaseResult *);

PhaseResult run_phase(PhaseFn fn, const pop::Population &p, const std::string &dir) {
    PhaseResult r;
    int fds[2];
    if (pipe(fds) != 0) {
        std::snprintf(r.error, sizeof r.error, "pipe: %s", std::strerror(errno));
        return r;
    }
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        PhaseResult cr;
        fn(p, dir, &cr);
        ssize_t w = write(fds[1], &cr, sizeof cr);
        _exit(w == sizeof cr ? 0 : 1);
    }
    close(fds[1]);
    ssize_t got = 0;
    while (got < static_cast<ssize_t>(sizeof r)) {
        ssize_t n = read(fds[0], reinterpret_cast<char *>(&r) + got, sizeof r - got);
        if (n <= 0) break;
        got += n;
    }
    close(fds[0]);
    int ws;
    waitpid(pid, &ws, 0);
    if (got != sizeof r) {
        r = PhaseResult();
        std::snprintf(r.error, sizeof r.error, "phase process died (status %d)", ws);
    }
    return r;
}

// Starts the timed part of a phase; gives the start time for end_timed.
double begin_timed(PhaseResult *r) {
    // Dirty data of earlier phases (and of anything else on the machine)
    // would otherwise be flushed by the phase's own syncfs and counted.
    sync();
    reset_peak_rss();
    r->base_rss = status_kib("VmRSS") * 1024;
    return now();
}

// Ends the timed part of a phase begun at t0: its time and peak memory.
void end_timed(PhaseResult *r, double t0) {
    r->seconds = now() - t0;
    r->peak_rss = peak_rss_bytes();
}

void ours_snapshot(const pop::Population &p, const std::string &dir, PhaseResult *r) {
    clear_dir(dir);
    pss_sim_reset();
    pss_sim_log_enable(0);  // the call log serves tests only
    pop::Summary s;
    std::string err;
    if (pop::populate(p, &s, &err) != 0) {
        std::snprintf(r->error, sizeof r->error, "%s", err.c_str());
        return;
    }
    uint32_t count = 0, verinfo[1] = {0};
    double t0 = begin_timed(r);
    uint32_t st = pss2_snapshot_all_kernel2file(dir.c_str(), &count, nullptr, 0, verinfo);
    end_timed(r, t0);
    r->bytes = s.carried.bytes;
    dir_usage(dir, &r->files, &r->disk_bytes);
    if (st != 0) std::snprintf(r->error, sizeof r->error, "snapshot status 0x%x", st);
    else r->ok = 1;
}

void ours_restore(const pop::Population &p, const std::string &dir, PhaseResult *r) {
    pss_sim_reset();
    pss_sim_log_enable(0);
    pop::Summary s = pop::summarize(p);
    int32_t count = 0;
    double t0 = begin_timed(r);
    uint32_t st = pss2_snapshot_all_file2kernel(dir.c_str(), &count);
    end_timed(r, t0);
    r->bytes = s.carried.bytes;
    dir_usage(dir, &r->files, &r->disk_bytes);
    if (st != 0) std::snprintf(r->error, sizeof r->error, "restore status 0x%x", st);
    else r->ok = 1;
}

// The physical limit of writing: each file's records, length-prefixed,
// built in memory beforehand and written with one write() per file.
void limit_write(const pop::Population &p, const std::string &dir, PhaseResult *r) {
    clear_dir(dir);
    std::vector<PayloadFile> files = payload_files(p);
    std::vector<std::string> images;
    images.reserve(files.size());
    for (const PayloadFile &f : files) {
        std::string img;
        img.reserve(f.bytes + 8 * f.records.size());
        for (const Record &rec : f.records) {
            uint32_t kl = static_cast<uint32_t>(rec.key.size()), vl = static_cast<uint32_t>(rec.val.size());
            img.append(reinterpret_cast<const char *>(&kl), 4).append(rec.key);
            img.append(reinterpret_cast<const char *>(&vl), 4).append(rec.val);
        }
        images.push_back(std::move(img));
    }
    files.clear();
    files.shrink_to_fit();
    std::vector<std::string> names = [&] {
        std::vector<std::string> n;
        for (const PayloadFile &f : payload_files(p)) n.push_back(f.name);
        return n;
    }();
    r->bytes = pop::summarize(p).carried.bytes;
    double t0 = begin_timed(r);
    for (size_t i = 0; i < images.size(); ++i) {
        int fd = open((dir + "/" + names[i]).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        if (fd < 0 || !write_all(fd, images[i].data(), images[i].size())) {
            std::snprintf(r->error, sizeof r->error, "write %s: %s", names[i].c_str(), std::strerror(errno));
            if (fd >= 0) close(fd);
            return;
        }
        close(fd);
    }
    r->part_seconds = now() - t0;
    bool synced = syncfs_dir(dir);
    end_timed(r, t0);
    dir_usage(dir, &r->files, &r->disk_bytes);
    r->ok = synced;
    if (!synced) std::snprintf(r->error, sizeof r->error, "syncfs failed");
}

// The physical limit of loading: every file read whole into memory.
void limit_read(const pop::Population &p, const std::string &dir, PhaseResult *r) {
    const std::vector<std::string> names = payload_file_names(p);
    r->bytes = pop::summarize(p).carried.bytes;
    std::vector<char *> held;
    double t0 = begin_timed(r);
    for (const std::string &n : names) {
        int fd = open((dir + "/" + n).c_str(), O_RDONLY);
        struct stat sb;
        if (fd < 0 || fstat(fd, &sb) != 0) {
            std::snprintf(r->error, sizeof r->error, "open %s: %s", n.c_str(), std::strerror(errno));
            return;
        }
        size_t size = static_cast<size_t>(sb.st_size), got = 0;
        char *buf = static_cast<char *>(std::malloc(size + 1));
        while (got < size) {
            ssize_t k = read(fd, buf + got, size - got);
            if (k <= 0) break;
            got += static_cast<size_t>(k);
        }
        close(fd);
        held.push_back(buf);
        r->disk_bytes += got;
        ++r->files;
    }
    end_timed(r, t0);
    // What a load that keeps the file image and builds its sorted index in
    // one pass adds: one (offset, length) pair per record, no allocation
    // per record. Files are in key order, so no sorting is needed.
    double t1 = now();
    uint64_t indexed = 0;
    std::vector<std::vector<uint32_t>> index(held.size());
    for (size_t i = 0; i < held.size(); ++i) {
        struct stat sb;
        if (stat((dir + "/" + names[i]).c_str(), &sb) != 0) continue;
        size_t size = static_cast<size_t>(sb.st_size), off = 0;
        while (off + 8 <= size) {
            uint32_t kl, vl;
            std::memcpy(&kl, held[i] + off, 4);
            if (off + 4 + kl + 4 > size) break;
            std::memcpy(&vl, held[i] + off + 4 + kl, 4);
            index[i].push_back(static_cast<uint32_t>(off));
            off += 8 + kl + vl;
            ++indexed;
        }
    }
    r->part_seconds = r->seconds + (now() - t1);
    if (indexed == 0) r->part_seconds = 0;
    for (char *b : held) std::free(b);
    r->ok = 1;
}

// SQLite, as a user might choose instead: one database per file, one
// table (key primary key, value) without rowid, one transaction each,
// rows inserted in key order; synchronous=OFF and no journal, the whole
// run made durable by one syncfs at the end as above.
void sqlite_write(const pop::Population &p, const std::string &dir, PhaseResult *r) {
    clear_dir(dir);
    std::vector<PayloadFile> files = payload_files(p);
    for (PayloadFile &f : files)
        std::sort(f.records.begin(), f.records.end(), [](const Record &a, const Record &b) { return a.key < b.key; });
    r->bytes = pop::summarize(p).carried.bytes;
    double t0 = begin_timed(r);
    for (const PayloadFile &f : files) {
        std::string path = dir + "/" + f.name + ".sqlite";
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            std::snprintf(r->error, sizeof r->error, "sqlite open %s", path.c_str());
            sqlite3_close(db);
            return;
        }
        sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF;", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID; BEGIN;", nullptr, nullptr,
                     nullptr);
        sqlite3_stmt *ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv VALUES(?1, ?2)", -1, &ins, nullptr);
        for (const Record &rec : f.records) {
            sqlite3_bind_blob(ins, 1, rec.key.data(), static_cast<int>(rec.key.size()), SQLITE_STATIC);
            sqlite3_bind_blob(ins, 2, rec.val.data(), static_cast<int>(rec.val.size()), SQLITE_STATIC);
            if (sqlite3_step(ins) != SQLITE_DONE) {
                std::snprintf(r->error, sizeof r->error, "sqlite insert: %s", sqlite3_errmsg(db));
                sqlite3_finalize(ins);
                sqlite3_close(db);
                return;
            }
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::snprintf(r->error, sizeof r->error, "sqlite commit: %s", sqlite3_errmsg(db));
            sqlite3_close(db);
            return;
        }
        sqlite3_close(db);
    }
    bool synced = syncfs_dir(dir);
    end_timed(r, t0);
    dir_usage(dir, &r->files, &r->disk_bytes);
    r->ok = synced;
}

// Every row of every database copied into memory, in key order.
void sqlite_read(const pop::Population &p, const std::string &dir, PhaseResult *r) {
    const std::vector<std::string> names = payload_file_names(p);
    r->bytes = pop::summarize(p).carried.bytes;
    std::vector<std::vector<char>> held;
    double t0 = begin_timed(r);
    for (const std::string &n : names) {
        std::string path = dir + "/" + n + ".sqlite";
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            std::snprintf(r->error, sizeof r->error, "sqlite open %s", path.c_str());
            sqlite3_close(db);
            return;
        }
        sqlite3_stmt *sel = nullptr;
        sqlite3_prepare_v2(db, "SELECT k, v FROM kv ORDER BY k", -1, &sel, nullptr);
        std::vector<char> arena;
        while (sqlite3_step(sel) == SQLITE_ROW) {
            const char *k = static_cast<const char *>(sqlite3_column_blob(sel, 0));
            int kl = sqlite3_column_bytes(sel, 0);
            const char *v = static_cast<const char *>(sqlite3_column_blob(sel, 1));
            int vl = sqlite3_column_bytes(sel, 1);
            arena.insert(arena.end(), k, k + kl);
            arena.insert(arena.end(), v, v + vl);
        }
        sqlite3_finalize(sel);
        sqlite3_close(db);
        r->disk_bytes += arena.size();
        ++r->files;
        held.push_back(std::move(arena));
    }
    end_timed(r, t0);
    r->ok = 1;
}

// ---- report ----

struct ProfileFigures {
    std::string profile;
    pop::Summary summary;
    uint64_t population_rss = 0;  // RSS of the populated stand-in before the snapshot
    PhaseResult ours_w, ours_r, limit_w, limit_r, sql_w, sql_r;
};

double mbps(const PhaseResult &r) { return r.seconds > 0 ? r.bytes / r.seconds / 1e6 : 0; }
double mib(uint64_t b) { return b / 1048576.0; }

// Median by time of repeated runs of one phase.
PhaseResult median_of(std::vector<PhaseResult> v) {
    std::sort(v.begin(), v.end(), [](const PhaseResult &a, const PhaseResult &b) { return a.seconds < b.seconds; });
    return v[v.size() / 2];
}

std::string fmt(const char *f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

std::string report(const std::vector<ProfileFigures> &all, int repeat) {
    std::string o;
    o += "| population | databases | keys | MB | files | phase | ours s | ours MB/s | limit s | ours/limit | sqlite s | ours/sqlite | ours µs/key | peak RSS MiB |\n";
    o += "|---|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const ProfileFigures &f : all) {
        const pop::KindTotals &c = f.summary.carried;
        auto row = [&](const char *phase, const PhaseResult &ours, const PhaseResult &lim, const PhaseResult &sql) {
            o += "| " + f.profile + " | " + std::to_string(c.databases) + " | " + std::to_string(c.keys) + " | " +
                 fmt("%.1f", c.bytes / 1e6) + " | " + std::to_string(ours.files) + " | " + phase + " | " +
                 fmt("%.3f", ours.seconds) + " | " + fmt("%.0f", mbps(ours)) + " | " + fmt("%.3f", lim.seconds) +
                 " | " + fmt("%.2f", lim.seconds > 0 ? ours.seconds / lim.seconds : 0) + " | " +
                 fmt("%.3f", sql.seconds) + " | " + fmt("%.2f", sql.seconds > 0 ? ours.seconds / sql.seconds : 0) +
                 " | " + fmt("%.2f", c.keys ? ours.seconds * 1e6 / c.keys : 0) + " | " + fmt("%.0f", mib(ours.peak_rss)) +
                 " |\n";
        };
        row("snapshot", f.ours_w, f.limit_w, f.sql_w);
        row("restore", f.ours_r, f.limit_r, f.sql_r);
    }
    o += "\nPeak RSS of the snapshot against its target (population bytes + 64 MiB); the populated\n"
         "stand-in's own RSS before the snapshot started is shown beside it.\n\n";
    o += "| population | keys+values MiB | stand-in RSS before MiB | snapshot peak RSS MiB | target MiB | met | restore peak RSS MiB | limit write / read peak MiB | sqlite write / read peak MiB |\n";
    o += "|---|---:|---:|---:|---:|---|---:|---:|---:|\n";
    for (const ProfileFigures &f : all) {
        double target = mib(f.summary.carried.bytes) + 64;
        o += "| " + f.profile + " | " + fmt("%.1f", mib(f.summary.carried.bytes)) + " | " +
             fmt("%.0f", mib(f.ours_w.base_rss)) + " | " + fmt("%.0f", mib(f.ours_w.peak_rss)) + " | " +
             fmt("%.0f", target) + " | " + (mib(f.ours_w.peak_rss) <= target ? "yes" : "no") + " | " +
             fmt("%.0f", mib(f.ours_r.peak_rss)) + " | " + fmt("%.0f", mib(f.limit_w.peak_rss)) + " / " +
             fmt("%.0f", mib(f.limit_r.peak_rss)) + " | " + fmt("%.0f", mib(f.sql_w.peak_rss)) + " / " +
             fmt("%.0f", mib(f.sql_r.peak_rss)) + " |\n";
    }
    o += "\nReference points of the limit: the write() calls alone (before the one syncfs), and the\n"
         "read-back followed by a one-pass index of every record (an (offset) per record, no\n"
         "allocation per record), the least a load that can look keys up must do:\n\n";
    o += "| population | limit write() s | limit syncfs s | ours snapshot / write() | read-back + index s | ours restore / (read-back + index) |\n";
    o += "|---|---:|---:|---:|---:|---:|\n";
    for (const ProfileFigures &f : all) {
        o += "| " + f.profile + " | " + fmt("%.3f", f.limit_w.part_seconds) + " | " +
             fmt("%.3f", f.limit_w.seconds - f.limit_w.part_seconds) + " | " +
             fmt("%.2f", f.limit_w.part_seconds > 0 ? f.ours_w.seconds / f.limit_w.part_seconds : 0) + " | " +
             fmt("%.3f", f.limit_r.part_seconds) + " | " +
             fmt("%.2f", f.limit_r.part_seconds > 0 ? f.ours_r.seconds / f.limit_r.part_seconds : 0) + " |\n";
    }
    o += "\nFiles and bytes on disk (ours / limit / sqlite):\n\n";
    o += "| population | files | MB on disk |\n|---|---|---|\n";
    for (const ProfileFigures &f : all) {
        o += "| " + f.profile + " | " + std::to_string(f.ours_w.files) + " / " + std::to_string(f.limit_w.files) +
             " / " + std::to_string(f.sql_w.files) + " | " + fmt("%.1f", f.ours_w.disk_bytes / 1e6) + " / " +
             fmt("%.1f", f.limit_w.disk_bytes / 1e6) + " / " + fmt("%.1f", f.sql_w.disk_bytes / 1e6) + " |\n";
    }
    o += "\nMedian of " + std::to_string(repeat) +
         " runs per phase. \"limit\": plain write() of each file's payload, one syncfs at the end;"
         " reading back: read() of every file into memory. \"sqlite\": one database per file, one transaction"
         " each, synchronous=OFF, no journal, one syncfs at the end; reading back: every row copied into memory."
         " Reads come from the page cache in all three.\n";
    return o;
}

void usage() {
    std::printf(
        "usage: rerido_bench [--profiles LIST] [--seed N] [--repeat N] [--dir DIR] [--results FILE]\n"
        "  --profiles LIST  comma-separated populations (default small,default,large)\n"
        "  --seed N         seed of the contents (default 1)\n"
        "  --repeat N       runs of each phase; the median counts (default 3)\n"
        "  --dir DIR        where the files go (default $TMPDIR or /tmp)\n"
        "  --results FILE   also write the tables as Markdown to FILE\n");
}

}  // namespace

int main(int argc, char **argv) {
    std::string profiles = "small,default,large", base, results;
    uint64_t seed = 1;
    int repeat = 3;
    static const struct option opts[] = {{"profiles", required_argument, nullptr, 'p'},
                                         {"seed", required_argument, nullptr, 's'},
                                         {"repeat", required_argument, nullptr, 'r'},
                                         {"dir", required_argument, nullptr, 'd'},
                                         {"results", required_argument, nullptr, 'o'},
                                         {"help", no_argument, nullptr, 'h'},
                                         {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (c) {
        case 'p': profiles = optarg; break;
        case 's': seed = std::strtoull(optarg, nullptr, 0); break;
        case 'r': repeat = std::max(1, std::atoi(optarg)); break;
        case 'd': base = optarg; break;
        case 'o': results = optarg; break;
        case 'h': usage(); return 0;
        default: usage(); return 2;
        }
    }
    if (base.empty()) {
        const char *t = std::getenv("TMPDIR");
        base = t && *t ? t : "/tmp";
    }
    std::string tmpl = base + "/rerido_bench.XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (mkdtemp(b.data()) == nullptr) {
        std::fprintf(stderr, "rerido_bench: cannot create a directory under %s: %s\n", base.c_str(), std::strerror(errno));
        return 1;
    }
    std::string root = b.data();
    std::string ours_dir = root + "/ours", limit_dir = root + "/limit", sql_dir = root + "/sqlite";
    mkdir(ours_dir.c_str(), 0700);
    mkdir(limit_dir.c_str(), 0700);
    mkdir(sql_dir.c_str(), 0700);

    std::vector<ProfileFigures> all;
    int failures = 0;
    size_t pos = 0;
    while (pos <= profiles.size()) {
        size_t comma = profiles.find(',', pos);
        if (comma == std::string::npos) comma = profiles.size();
        std::string name = profiles.substr(pos, comma - pos);
        pos = comma + 1;
        if (name.empty()) continue;
        ProfileFigures f;
        f.profile = name;
        pop::Population p;
        std::string err;
        if (!pop::make_profile(name, seed, &p, &err)) {
            std::fprintf(stderr, "rerido_bench: %s\n", err.c_str());
            return 2;
        }
        f.summary = pop::summarize(p);
        std::fprintf(stderr, "%s: %llu databases, %llu keys, %.1f MB\n", name.c_str(),
                     static_cast<unsigned long long>(f.summary.carried.databases),
                     static_cast<unsigned long long>(f.summary.carried.keys), f.summary.carried.bytes / 1e6);
        std::vector<PhaseResult> ow, orr, lw, lr, sw, sr;
        for (int i = 0; i < repeat; ++i) {
            ow.push_back(run_phase(ours_snapshot, p, ours_dir));
            orr.push_back(run_phase(ours_restore, p, ours_dir));
            lw.push_back(run_phase(limit_write, p, limit_dir));
            lr.push_back(run_phase(limit_read, p, limit_dir));
            sw.push_back(run_phase(sqlite_write, p, sql_dir));
            sr.push_back(run_phase(sqlite_read, p, sql_dir));
            for (const auto *v : {&ow, &orr, &lw, &lr, &sw, &sr}) {
                if (!v->back().ok) {
                    std::fprintf(stderr, "rerido_bench: %s: %s\n", name.c_str(), v->back().error);
                    ++failures;
                }
            }
            std::fprintf(stderr, "  run %d: ours %.3f/%.3f s, limit %.3f/%.3f s, sqlite %.3f/%.3f s\n", i + 1,
                         ow.back().seconds, orr.back().seconds, lw.back().seconds, lr.back().seconds,
                         sw.back().seconds, sr.back().seconds);
        }
        f.ours_w = median_of(ow);
        f.ours_r = median_of(orr);
        f.limit_w = median_of(lw);
        f.limit_r = median_of(lr);
        f.sql_w = median_of(sw);
        f.sql_r = median_of(sr);
        all.push_back(f);
        clear_dir(ours_dir);
        clear_dir(limit_dir);
        clear_dir(sql_dir);
    }
    rmdir(ours_dir.c_str());
    rmdir(limit_dir.c_str());
    rmdir(sql_dir.c_str());
    rmdir(root.c_str());

    std::string text = report(all, repeat);
    std::fputs(text.c_str(), stdout);
    if (!results.empty()) {
        std::ofstream out(results);
        out << "# Benchmark results\n\n"
            << "Produced by `rerido_bench` (bench/rerido_bench.cpp), Release build.\n\n"
            << text;
        if (!out) {
            std::fprintf(stderr, "rerido_bench: cannot write %s\n", results.c_str());
            return 1;
        }
    }
    return failures == 0 ? 0 : 1;
}
