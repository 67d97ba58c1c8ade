#include "prefetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>

namespace pss_sim {
namespace {

// Only small files are announced: each of them costs the disk's latency,
// which announcing hides. A large file streams at the disk's rate with the
// kernel's own read-ahead, and announcing others beside it only takes
// bandwidth from the file being loaded (measured: 432 files of 0.3 GB in
// all restored cold 0.29-0.37 s unannounced, 0.49-0.56 s with every file
// announced 64 MiB ahead).
constexpr uint64_t kSmallFile = uint64_t{256} << 10;
// Bytes of small files announced ahead of the file being loaded.
constexpr uint64_t kWindow = uint64_t{16} << 20;

struct Entry {
    std::string name;
    bool announced = false;  // or being loaded, or large
    uint64_t size = 0;       // of an announced file
};

constexpr size_t kNone = SIZE_MAX;

struct Prefetch {
    std::mutex mu;
    std::string dir;
    struct timespec dir_mtime {};
    bool listed = false;         // entries hold the directory's files
    std::vector<Entry> entries;  // sorted by name
    std::vector<std::string> announced_log;
    // Where the last walk of the window stopped: the entry loaded last
    // (kNone: start afresh), the first entry the walk did not reach, and
    // the bytes announced between them. A load of the entry after the last
    // one goes on from there, so loads in name order walk each entry once
    // rather than the whole window again.
    size_t loaded = kNone;
    size_t frontier = 0;
    uint64_t ahead = 0;
};

Prefetch &prefetch() {
    static Prefetch *p = new Prefetch();  // never destroyed: used until exit
    return *p;
}

bool by_name(const Entry &e, const std::string &n) {
    return e.name < n;
}

// The entry of name in the sorted entries, or their end.
std::vector<Entry>::iterator find(std::vector<Entry> &entries, const std::string &name) {
    auto at = std::lower_bound(entries.begin(), entries.end(), name, by_name);
    return at != entries.end() && at->name == name ? at : entries.end();
}

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The regular files of dir (names not beginning with '.'), sorted.
std::vector<Entry> list_dir(const std::string &dir) {
    std::vector<Entry> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (e->d_type != DT_REG) {
            struct stat sb;
            if (e->d_type != DT_UNKNOWN ||
                fstatat(dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode))
                continue;
        }
        out.push_back(Entry{e->d_name});
    }
    closedir(d);
    std::sort(out.begin(), out.end(),
              [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return out;
}

enum class Look { Skipped, Announced, Large };

// Announces one small regular file. Skipped: not a regular file or cannot
// be opened (looked at again after a change of the directory); Large: left
// to the kernel's own read-ahead.
Look announce(const std::string &dir, Entry &e) {
    int fd = ::open((dir + "/" + e.name).c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Look::Skipped;
    struct stat sb;
    Look look = Look::Skipped;
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
        look = static_cast<uint64_t>(sb.st_size) <= kSmallFile ? Look::Announced : Look::Large;
        if (look == Look::Announced) {
            (void)posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
            e.size = static_cast<uint64_t>(sb.st_size);
        }
    }
    close(fd);
    return look;
}

}  // namespace

void prefetch_after(const std::string &path) {
    try {
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        struct stat sb;
        if (stat(dir.c_str(), &sb) != 0) return;
        Prefetch &p = prefetch();
        std::lock_guard<std::mutex> lock(p.mu);
        // Only a second load from one directory starts the announcing, as a
        // sequence of loads: a lone look at one file (an earlier snapshot's
        // metatable, read before its files are removed) reads nothing more.
        if (p.dir != dir) {
            p.dir = dir;
            p.dir_mtime = sb.st_mtim;
            p.entries.clear();
            p.listed = false;
            p.loaded = kNone;
            return;
        }
        // A directory changed since it was listed is listed again; the
        // files it still holds keep what was announced of them.
        if (!p.listed || !same_time(p.dir_mtime, sb.st_mtim)) {
            std::vector<Entry> fresh = list_dir(dir);
            for (Entry &e : fresh) {
                auto old = find(p.entries, e.name);
                if (old != p.entries.end()) e = *old;
            }
            p.entries = std::move(fresh);
            p.dir_mtime = sb.st_mtim;
            p.listed = true;
            p.loaded = kNone;
        }
        const auto found = std::lower_bound(p.entries.begin(), p.entries.end(), name, by_name);
        size_t at = static_cast<size_t>(found - p.entries.begin());
        const bool known = found != p.entries.end() && found->name == name;
        // Bytes already announced ahead count against the window, so a
        // load in name order announces each file once.
        if (known && p.loaded != kNone && at == p.loaded + 1 && at < p.frontier) {
            p.ahead -= p.entries[at].size;  // inside the window walked last
            p.loaded = at;
            at = p.frontier;
        } else {
            p.ahead = 0;
            p.loaded = known ? at : kNone;
            if (known) ++at;
        }
        if (known) p.entries[p.loaded].announced = true;  // being loaded now
        for (; at < p.entries.size() && p.ahead < kWindow; ++at) {
            Entry &e = p.entries[at];
            if (!e.announced) {
                const Look look = announce(dir, e);
                if (look == Look::Skipped) continue;
                e.announced = true;
                if (look == Look::Announced) p.announced_log.push_back(e.name);
            }
            p.ahead += e.size;
        }
        p.frontier = at;
    } catch (const std::bad_alloc &) {
        // A hint: without memory for it, the loads simply go unannounced.
    }
}

std::vector<std::string> prefetch_announced() {
    Prefetch &p = prefetch();
    std::lock_guard<std::mutex> lock(p.mu);
    return p.announced_log;
}

void prefetch_reset() {
    Prefetch &p = prefetch();
    std::lock_guard<std::mutex> lock(p.mu);
    p.dir.clear();
    p.listed = false;
    p.loaded = kNone;
    p.entries.clear();
    p.announced_log.clear();
}

}  // namespace pss_sim
