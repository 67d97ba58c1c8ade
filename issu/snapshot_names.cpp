#include "issu/snapshot_names.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "issu/issu_internal.h"
#include "trace.h"

namespace rerido::issu {

namespace {

// FNV-1a over the path bytes.
size_t hash_path(const char *s) {
    uint64_t h = 1469598103934665603ull;
    for (; *s != '\0'; ++s) {
        h ^= static_cast<unsigned char>(*s);
        h *= 1099511628211ull;
    }
    return static_cast<size_t>(h);
}

// The base name as the LSDB engine takes it: the text after the first ':'
// and, within that, after the last '/'.
const char *engine_base_name(const char *uri) {
    const char *colon = std::strchr(uri, ':');
    const char *rest = colon != nullptr ? colon + 1 : uri;
    const char *slash = std::strrchr(rest, '/');
    return slash != nullptr ? slash + 1 : rest;
}

}  // namespace

SnapshotNames::~SnapshotNames() {
    for (size_t i = 0; i < cap_; ++i) free(slots_[i].path);
    free(slots_);
}

size_t SnapshotNames::find_slot(const char *path) const {
    size_t mask = cap_ - 1;
    size_t i = hash_path(path) & mask;
    while (slots_[i].path != nullptr && std::strcmp(slots_[i].path, path) != 0)
        i = (i + 1) & mask;
    return i;
}

const char *SnapshotNames::owner(const char *path) const {
    if (cap_ == 0) return nullptr;
    const Slot &s = slots_[find_slot(path)];
    return s.path != nullptr ? s.uri : nullptr;
}

uint32_t SnapshotNames::grow() {
    size_t ncap = cap_ == 0 ? 64 : cap_ * 2;
    auto *nslots = static_cast<Slot *>(calloc(ncap, sizeof(Slot)));
    if (nslots == nullptr) return SDB_ERR_NOMEM;
    Slot *old = slots_;
    size_t ocap = cap_;
    slots_ = nslots;
    cap_ = ncap;
    for (size_t i = 0; i < ocap; ++i)
        if (old[i].path != nullptr) slots_[find_slot(old[i].path)] = old[i];
    free(old);
    return PSS2_OK;
}

uint32_t SnapshotNames::claim(const char *path, const char *uri) {
    // Keep the load at most one half so probes stay short.
    if ((used_ + 1) * 2 > cap_) {
        uint32_t st = grow();
        if (st != PSS2_OK) return st;
    }
    size_t i = find_slot(path);
    if (slots_[i].path != nullptr) return PSS2_OK;
    size_t plen = std::strlen(path);
    size_t ulen = std::strlen(uri);
    auto *block = static_cast<char *>(malloc(plen + 1 + ulen + 1));
    if (block == nullptr) return SDB_ERR_NOMEM;
    std::memcpy(block, path, plen + 1);
    std::memcpy(block + plen + 1, uri, ulen + 1);
    slots_[i].path = block;
    slots_[i].uri = block + plen + 1;
    ++used_;
    return PSS2_OK;
}

uint32_t refuse_duplicate(const char *func, const char *first_uri, const char *uri,
                          const char *path) {
    MLOG("%s: %s and %s would both be written to file %s. ec 0x%x\n", func, first_uri, uri,
         path, PSS2_ERR_EXISTS);
    return PSS2_ERR_EXISTS;
}

uint32_t check_free(const SnapshotNames &names, const char *func, const char *uri,
                    const char *path) {
    const char *first = names.owner(path);
    return first == nullptr ? PSS2_OK : refuse_duplicate(func, first, uri, path);
}

uint32_t claim_file(SnapshotNames &names, const char *func, const char *uri,
                    const char *path) {
    uint32_t st = check_free(names, func, uri, path);
    if (st != PSS2_OK) return st;
    st = names.claim(path, uri);
    if (st != PSS2_OK)
        MLOG("%s: out of memory recording file %s of %s. ec 0x%x\n", func, path, uri, st);
    return st;
}

bool format_name(char *buf, size_t bound, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, bound, fmt, ap);
    va_end(ap);
    return n >= 0 && static_cast<size_t>(n) < bound;
}

uint32_t refuse_cut_name(const char *func, const char *cut) {
    MLOG("%s: name %s... is too long, it would be cut. ec 0x%x\n", func, cut, SDB_ERR_REJECTED);
    return SDB_ERR_REJECTED;
}

bool format_metatable_uri(char *buf, const char *dir) {
    return format_name(buf, kUriBound, "nonvolatile:%s/%s", dir, kMetatableName);
}

void format_excl_destination(char *buf, const char *dir, const char *uri) {
    format_name(buf, kUriBound, "nonvolatile:%s/%s", dir, last_component(uri));
}

void format_lsdb_names(char *view, char *base, const char *uri, const char *dir) {
    // As write_lsdb_snapshot hands them to the engine.
    char src[kUriBuf];
    char dst[kUriBuf];
    format_name(src, kUriBound, "volatile:%s", uri);
    format_name(dst, kUriBound, "nonvolatile:%s", dir);
    // As the engine names its two databases.
    char srcbase[kLsdbNameBuf];
    format_name(srcbase, kLsdbNameBuf, "%s_LSDB_", src);
    format_name(view, kLsdbNameBuf, "%s/%s", dst, engine_base_name(src));
    format_name(base, kLsdbNameBuf, "%s/%s", dst, engine_base_name(srcbase));
}

const char *path_of(const char *uri) { return dir_from_arg(uri); }

}  // namespace rerido::issu
