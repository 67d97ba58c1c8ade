// A snapshot directory that holds an earlier snapshot: before a new
// snapshot is written there, the files the earlier metatable names and the
// metatable itself are removed, so that a restore never rebuilds a
// database of the earlier snapshot that the new one does not carry (a flat
// file left behind would be rebuilt by the flat-file conversion).
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "handle_guard.h"
#include "issu/issu_internal.h"
#include "issu/snapshot_names.h"
#include "trace.h"

namespace rerido::issu {

namespace {

constexpr const char kFn[] = "clear_earlier_snapshot";

// The paths to remove, gathered whole before the first is removed: a
// metatable found malformed part way must leave every file in place.
struct PathList {
    char **paths = nullptr;
    size_t n = 0;
    size_t cap = 0;

    PathList() = default;
    PathList(const PathList &) = delete;
    PathList &operator=(const PathList &) = delete;
    ~PathList() {
        for (size_t i = 0; i < n; ++i) free(paths[i]);
        free(paths);
    }
};

uint32_t add_path(void *ctx, const char *path) {
    auto *list = static_cast<PathList *>(ctx);
    if (list->n == list->cap) {
        size_t ncap = list->cap == 0 ? 16 : list->cap * 2;
        auto *np = static_cast<char **>(malloc(ncap * sizeof(char *)));
        if (np == nullptr) return SDB_ERR_NOMEM;
        if (list->n != 0) std::memcpy(np, list->paths, list->n * sizeof(char *));
        free(list->paths);
        list->paths = np;
        list->cap = ncap;
    }
    size_t len = std::strlen(path) + 1;
    auto *copy = static_cast<char *>(malloc(len));
    if (copy == nullptr) return SDB_ERR_NOMEM;
    std::memcpy(copy, path, len);
    list->paths[list->n++] = copy;
    return PSS2_OK;
}

// Removes path; one that is not there is already gone.
uint32_t remove_file(const char *path) {
    if (unlink(path) == 0 || errno == ENOENT) return PSS2_OK;
    MLOG("%s: cannot remove %s of the earlier snapshot: %s. ec 0x%x\n", kFn, path, strerror(errno),
         PSS2_ERR_IO);
    return PSS2_ERR_IO;
}

bool is_out_of_memory(uint32_t st) {
    return st == SDB_ERR_NOMEM || st == PSS2_ERR_NOMEM;
}

}  // namespace

uint32_t clear_earlier_snapshot(const char *dir) {
    char mturi[kUriBuf];
    // A name that would be cut is the metatable's creation's to refuse.
    if (!format_metatable_uri(mturi, dir)) return PSS2_OK;
    const char *mtpath = path_of(mturi);
    // Only a metatable that is there is opened: a snapshot into an empty
    // directory asks the store nothing more than before.
    struct stat sb;
    if (lstat(mtpath, &sb) != 0) return PSS2_OK;

    PathList list;
    uint32_t st = PSS2_OK;
    DbGuard mt;
    mt.adopt(pss2_open(mturi, PSS2_OPEN_READ, 0, nullptr, nullptr, &st), st);
    if (st == PSS2_OK) {
        st = list_metatable_files(mt.get(), dir, add_path, &list);
        mt.close();
    }
    if (st != PSS2_OK) {
        if (is_out_of_memory(st)) {
            MLOG("%s: out of memory reading the earlier snapshot's %s. ec 0x%x\n", kFn, mturi, st);
            return st;
        }
        MLOG(
            "%s: %s of an earlier snapshot cannot be read (ec 0x%x): directory refused. ec "
            "0x%x\n",
            kFn, mturi, st, SDB_ERR_DIR_DAMAGED);
        return SDB_ERR_DIR_DAMAGED;
    }
    // The metatable goes last: until then it still names what is left.
    for (size_t i = 0; i < list.n; ++i) {
        st = remove_file(list.paths[i]);
        if (st != PSS2_OK) return st;
    }
    st = remove_file(mtpath);
    if (st == PSS2_OK)
        MLOG("%s: removed the earlier snapshot in %s (%zu files named)\n", kFn, dir, list.n);
    return st;
}

}  // namespace rerido::issu
