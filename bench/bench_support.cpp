/*
 * Measures and supports the benchmark's phases. run_phase() forks a child for each phase and gets
 * its PhaseResult back through a pipe, so one phase's memory does not count towards the next.
 * Inside the child, a phase brackets its work with begin_timed() and end_timed(), or
 * end_timed_write() when it wrote files, which fill in the time and the memory read from /proc.
 * The remaining helpers build the expected snapshot payload, handle files and the page cache, and
 * hash or sample records.
 */
#include "bench_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <rerido2vore/types.h>

namespace bench {

// The monotonic clock is unaffected by changes of the wall time; its origin is arbitrary, so only
// differences between two calls mean anything.
double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

namespace {

// Reads one number from the process status, in KiB. Zero stands for both an unreadable file and an
// absent field, which peak_rss_bytes() uses to choose its fallback.
uint64_t status_kib(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    uint64_t v = 0;
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        // The colon check demands the full field name, so a longer name with the same beginning
        // does not match.
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            v = std::strtoull(line + n + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return v;
}

// Copies both views, so callers may pass views of temporary storage. bytes counts keys and values
// only, without any file format overhead.
void add(PayloadFile &f, std::string_view k, std::string_view v) {
    f.records.push_back({std::string(k), std::string(v)});
    f.bytes += k.size() + v.size();
}

std::string last_component(const std::string &uri) {
    size_t p = uri.rfind('/');
    return p == std::string::npos ? uri : uri.substr(p + 1);
}

}  // namespace

uint64_t data_rss_bytes() {
    FILE *f = std::fopen("/proc/self/smaps", "r");
    if (f == nullptr) return 0;
    // Each mapping: its Rss and its file; files mapped executable are the
    // program and its libraries, and none of their mappings count.
    std::vector<std::pair<std::string, uint64_t>> maps;
    std::vector<std::string> objects;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = {0};
        int name_at = 0;
        // Only a mapping's header line fits this pattern. A line such as "Anonymous:" begins with
        // a hex digit but fails at the dash, so fewer than three fields are read.
        if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &lo, &hi, perms, &name_at) >= 3 &&
            name_at > 0) {
            std::string name(line + name_at);
            while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
            // Only paths qualify: an unnamed mapping, even an executable one, stays counted as
            // data.
            if (std::strchr(perms, 'x') != nullptr && !name.empty() && name[0] == '/')
                objects.push_back(name);
            maps.push_back({name, 0});
        } else if (std::strncmp(line, "Rss:", 4) == 0 && !maps.empty()) {
            maps.back().second = std::strtoull(line + 4, nullptr, 10) * 1024;
        }
    }
    std::fclose(f);
    uint64_t sum = 0;
    // Summed after the whole file is read, because a library's read-only mapping can be listed
    // before the executable one that marks its name.
    for (const auto &m : maps)
        if (std::find(objects.begin(), objects.end(), m.first) == objects.end()) sum += m.second;
    return sum;
}

uint64_t rss_bytes() {
    return status_kib("VmRSS") * 1024;
}

void reset_peak_rss() {
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        // Writing 5 makes the kernel reset VmHWM to the current RSS.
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
        // ru_maxrss is in KiB on Linux, the same unit as VmHWM, so one conversion serves both.
        hwm = static_cast<uint64_t>(ru.ru_maxrss);
    }
    return hwm * 1024;
}

std::vector<PayloadFile> payload_files(const pop::Population &p) {
    std::vector<PayloadFile> files;
    PayloadFile meta;
    meta.name = "pss2_metatable";
    for (const pop::DbSpec &d : p.dbs) {
        // These two kinds get neither a metatable record nor a file; the kinds rejected two lines
        // below still get their record.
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
            pop::for_each_version(
                p, d, [&](std::string_view k, uint32_t ver, bool del, std::string_view v) {
                    // The view record's 8-byte header: the version, then the
                    // deletion mark and padding.
                    std::string rk(8, '\0');
                    // Big-endian, so sorting by bytes also sorts by version: 258 becomes 0, 0, 1,
                    // 2. Among equal versions, live records come before deletions and then the
                    // keys decide.
                    for (int i = 0; i < 4; ++i) rk[i] = static_cast<char>(ver >> (24 - 8 * i));
                    rk[4] = del ? 1 : 0;
                    rk.append(k);
                    // A deletion has a one-byte value, borrowed from rk; add() copies it before rk
                    // goes away.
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
    // Added last because every database in the loop may still contribute a record to it.
    files.push_back(std::move(meta));
    for (PayloadFile &f : files) {
        std::sort(f.records.begin(), f.records.end(),
                  [](const Record &a, const Record &b) { return a.key < b.key; });
    }
    return files;
}

// write() may accept only part of the data, so the loop advances by what was taken: 100 bytes of
// which 60 are written leaves 40 for the next call. A signal only causes a retry.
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

// The caller frees the buffer. When opening or fstat fails, *size is not written, so check the
// pointer first.
char *read_file(const std::string &path, size_t *size) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return nullptr;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        close(fd);
        return nullptr;
    }
    size_t n = static_cast<size_t>(sb.st_size), got = 0;
    // The extra byte makes an empty file yield a real buffer, since malloc(0) may return null and
    // would look like a failure.
    char *buf = static_cast<char *>(std::malloc(n + 1));
    while (buf != nullptr && got < n) {
        ssize_t k = read(fd, buf + got, n - got);
        if (k <= 0) break;
        got += static_cast<size_t>(k);
    }
    close(fd);
    if (buf != nullptr && got != n) {
        std::free(buf);
        buf = nullptr;
    }
    *size = got;
    return buf;
}

// syncfs() flushes the entire file system that holds dir, including data written by other
// processes.
bool syncfs_dir(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    bool ok = syncfs(fd) == 0;
    close(fd);
    return ok;
}

void clear_dir(const std::string &dir) {
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            // unlink() does not remove directories, so subdirectories stay. A missing dir is
            // simply left alone.
            unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
}

void dir_usage(const std::string &dir, uint64_t *files, uint64_t *bytes) {
    *files = *bytes = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            // Names starting with a dot are not counted, although clear_dir() does delete such
            // files.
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

void evict_dir(const std::string &dir) {
    sync();
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            int fd = open((dir + "/" + e->d_name).c_str(), O_RDONLY);
            if (fd < 0) continue;
            (void)fdatasync(fd);
            (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
        closedir(d);
    }
}

// The caller should use the sum, or the compiler may drop the reads. For 19 bytes it adds two
// 8-byte words and then three single bytes.
uint64_t touch(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    uint64_t s = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, b + i, 8);
        s += w;
    }
    for (; i < n; ++i) s += b[i];
    return s;
}

uint64_t key_hash(const char *p, size_t n) {
    // The length goes into the starting value, so keys that differ only in trailing zero bytes
    // start from different states.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        // Multiplication carries changes only towards higher bits; this shift brings them back
        // down to the low ones.
        h ^= h >> 32;
    }
    for (; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
    return h ^ (h >> 29);
}

std::vector<size_t> sample_records(const std::vector<Record> &records) {
    constexpr size_t kSpread = 100;
    std::vector<size_t> out;
    const size_t n = records.size();
    if (n <= kSpread) {
        for (size_t i = 0; i < n; ++i) out.push_back(i);
        return out;
    }
    std::vector<bool> len_seen;
    // Marks a value length as covered, growing the table as needed; its size follows the longest
    // value noted.
    auto note = [&](size_t i) {
        size_t len = records[i].val.size();
        if (len >= len_seen.size()) len_seen.resize(len + 1, false);
        len_seen[len] = true;
    };
    for (size_t j = 0; j < kSpread; ++j) {
        // For 1000 records the step is 999 / 99, giving 0, 10, 20 and so on up to 999. Above 100
        // records the step exceeds one, so no index repeats and both ends are included.
        out.push_back(j * (n - 1) / (kSpread - 1));
        note(out.back());
    }
    for (size_t i = 0; i < n; ++i) {
        size_t len = records[i].val.size();
        // Spread picks are skipped here as well, since their lengths are already marked.
        if (len < len_seen.size() && len_seen[len]) continue;
        out.push_back(i);
        note(i);
    }
    return out;
}

// Longer messages are cut to fit the fixed error array, which travels through run_phase()'s pipe
// with the rest of the result.
void fail(PhaseResult *r, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(r->error, sizeof r->error, fmt, ap);
    va_end(ap);
    r->ok = 0;
}

PhaseResult run_phase(PhaseFn fn, const PhaseArgs &args) {
    PhaseResult r;
    int fds[2];
    if (pipe(fds) != 0) {
        fail(&r, "pipe: %s", std::strerror(errno));
        return r;
    }
    // Text still buffered would be copied into the child and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        PhaseResult cr;
        fn(args, &cr);
        // The struct crosses the pipe as raw bytes, so PhaseResult must not gain strings, vectors
        // or pointers.
        ssize_t w = write(fds[1], &cr, sizeof cr);
        // Skips the exit handlers and static destructors inherited from the parent.
        _exit(w == sizeof cr ? 0 : 1);
    }
    // While the parent held this end open, its read would never see the end of the pipe if the
    // child died.
    close(fds[1]);
    ssize_t got = 0;
    while (got < static_cast<ssize_t>(sizeof r)) {
        ssize_t n = read(fds[0], reinterpret_cast<char *>(&r) + got, sizeof r - got);
        if (n <= 0) break;
        got += n;
    }
    close(fds[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (got != sizeof r) {
        // A partial read may have overwritten some fields, so start from a clean result before
        // recording the error.
        r = PhaseResult();
        fail(&r, "phase process died (status %d)", ws);
    }
    return r;
}

// The clock is read last so that none of this preparation is timed, and the peak is reset before
// the base figures are taken.
double begin_timed(PhaseResult *r) {
    sync();
    reset_peak_rss();
    r->base_data = data_rss_bytes();
    r->base_rss = rss_bytes();
    return now();
}

void end_timed(PhaseResult *r, double t0) {
    // The clock comes first, then the peak: data_rss_bytes() allocates while parsing, which could
    // otherwise raise the peak.
    r->seconds = now() - t0;
    r->peak_rss = peak_rss_bytes();
    r->end_rss = rss_bytes();
    r->end_data = data_rss_bytes();
}

void end_timed_write(const PhaseArgs &a, PhaseResult *r, double t0) {
    // The sync runs before end_timed() so that its cost is part of a durable phase's seconds.
    bool synced = !a.sync || syncfs_dir(a.dir);
    end_timed(r, t0);
    dir_usage(a.dir, &r->files, &r->disk_bytes);
    // ok depends on the sync alone and replaces any earlier value, so a phase whose writing failed
    // must not finish through this function.
    r->ok = synced;
    if (!synced) fail(r, "syncfs failed");
}

}  // namespace bench
