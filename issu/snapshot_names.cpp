#include "issu/snapshot_names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "failure_mark.h"
#include "issu/issu_internal.h"
#include "snapshot_file_names.h"
#include "trace.h"

namespace rerido::issu {

namespace {

// A hash of the path taken eight bytes at a time: the paths of one
// snapshot share their directory, so most of each is the same long prefix,
// and a byte-at-a-time hash spent most of the naming work on it.
size_t hash_path(const char *s) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    const size_t n = std::strlen(s);
    uint64_t h = 1469598103934665603ull ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        h = (h ^ w) * kMul;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, s + i, n - i);
    h = (h ^ tail) * kMul;
    return static_cast<size_t>(h ^ (h >> 32));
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
    while (slots_[i].path != nullptr && std::strcmp(slots_[i].path, path) != 0) i = (i + 1) & mask;
    return i;
}

const char *SnapshotNames::owner(const char *path) const {
    if (cap_ == 0) return nullptr;
    const Slot &s = slots_[find_slot(path)];
    return s.path != nullptr ? s.uri : nullptr;
}

bool SnapshotNames::held_by_stem(const char *path) const {
    if (cap_ == 0) return false;
    const Slot &s = slots_[find_slot(path)];
    return s.path != nullptr && s.by_stem;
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

uint32_t SnapshotNames::claim(const char *path, const char *uri, bool by_stem,
                              const char **holder) {
    if (holder != nullptr) *holder = nullptr;
    // Keep the load at most one half so probes stay short.
    if ((used_ + 1) * 2 > cap_) {
        uint32_t st = grow();
        if (st != PSS2_OK) return st;
    }
    size_t i = find_slot(path);
    if (slots_[i].path != nullptr) {
        if (holder != nullptr) *holder = slots_[i].uri;
        return PSS2_OK;
    }
    size_t plen = std::strlen(path);
    size_t ulen = std::strlen(uri);
    auto *block = static_cast<char *>(malloc(plen + 1 + ulen + 1));
    if (block == nullptr) return SDB_ERR_NOMEM;
    std::memcpy(block, path, plen + 1);
    std::memcpy(block + plen + 1, uri, ulen + 1);
    slots_[i].path = block;
    slots_[i].uri = block + plen + 1;
    slots_[i].by_stem = by_stem;
    ++used_;
    return PSS2_OK;
}

uint32_t refuse_duplicate(const char *func, const char *first_uri, const char *uri,
                          const char *path) {
    MLOG("%s: %s and %s would both be written to file %s. ec 0x%x\n", func, first_uri, uri, path,
         PSS2_ERR_EXISTS);
    return PSS2_ERR_EXISTS;
}

uint32_t check_free(const SnapshotNames &names, const char *func, const char *uri,
                    const char *path) {
    const char *first = names.owner(path);
    return first == nullptr ? PSS2_OK : refuse_duplicate(func, first, uri, path);
}

uint32_t claim_file(SnapshotNames &names, const char *func, const char *uri, const char *path,
                    bool by_stem) {
    uint32_t st = check_free(names, func, uri, path);
    if (st != PSS2_OK) return st;
    st = names.claim(path, uri, by_stem);
    if (st != PSS2_OK)
        MLOG("%s: out of memory recording file %s of %s. ec 0x%x\n", func, path, uri, st);
    return st;
}

uint32_t refuse_cut_name(const char *func, const char *cut) {
    MLOG("%s: name %s... is too long, it would be cut. ec 0x%x\n", func, cut, SDB_ERR_REJECTED);
    return SDB_ERR_REJECTED;
}

uint32_t scheme_name_or_refuse(const char *func, char (&buf)[kUriBuf], const char *scheme,
                               const char *name) {
    if (format_name(buf, kUriBound, "%s%s", scheme, name)) return PSS2_OK;
    return refuse_cut_name(func, buf);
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

const char *path_of(const char *uri) {
    return dir_from_arg(uri);
}

void format_mksdb_path(char *buf, const char *dir, const char *uri) {
    char name[kFileNameBuf];
    mksdb_file_name(uri, name);
    format_name(buf, kMksdbPathBuf, "%s/%s", dir, name);
}

namespace {

// The files of a view, exclusive database or LSDB named after stem (its
// URI for the plain name, whose last component the writers take), as the
// writers format them.
struct StemFiles {
    unsigned count = 0;
    char uri[2][kUriBuf];
    const char *path(unsigned i) const { return path_of(uri[i]); }
};

void stem_files(uint32_t type, const char *stem, const char *dir, StemFiles *f) {
    if (type == PSS2_TYPE_LSDB) {
        format_lsdb_names(f->uri[0], f->uri[1], stem, dir);
        f->count = 2;
    } else {
        format_excl_destination(f->uri[0], dir, stem);
        f->count = 1;
    }
}

// Claims every file of f for uri, refusing it when one is taken or when
// two of its own names came out the same (cut at the engine's bound).
uint32_t claim_stem_files(SnapshotNames &names, const char *func, const char *uri,
                          const StemFiles &f) {
    for (unsigned i = 0; i < f.count; ++i) {
        uint32_t st = check_free(names, func, uri, f.path(i));
        if (st != PSS2_OK) return st;
    }
    if (f.count == 2 && std::strcmp(f.path(0), f.path(1)) == 0) {
        // Both names of an LSDB's files were cut to one.
        MLOG(
            "%s: the view and base snapshots of %s would both be written to file %s: its name "
            "is too long. ec 0x%x\n",
            func, uri, f.path(0), PSS2_ERR_EXISTS);
        return PSS2_ERR_EXISTS;
    }
    for (unsigned i = 0; i < f.count; ++i) {
        uint32_t st = claim_file(names, func, uri, f.path(i), true);
        if (st != PSS2_OK) return st;
    }
    return PSS2_OK;
}

// Claims files for a restore's namer: never refuses, the snapshot did.
uint32_t note_stem_files(SnapshotNames &names, const char *func, const char *uri,
                         const StemFiles &f) {
    for (unsigned i = 0; i < f.count; ++i) {
        uint32_t st = names.claim(f.path(i), uri, true);
        if (st != PSS2_OK) {
            MLOG("%s: out of memory recording file %s of %s. ec 0x%x\n", func, f.path(i), uri, st);
            return st;
        }
    }
    return PSS2_OK;
}

}  // namespace

uint32_t claim_files_of(SnapshotNames &names, const char *func, const struct uriinfo &info,
                        const char *dir, char *stem) {
    stem[0] = '\0';
    if (has_skeyview(info.uri)) return PSS2_OK;
    const uint32_t type = __pss2_get_psstype(info.type);
    if (type == PSS2_TYPE_MKSDB) {
        char path[kMksdbPathBuf];
        format_mksdb_path(path, dir, info.uri);
        return claim_file(names, func, info.uri, path);
    }
    if (!names_files_by_stem(type)) return PSS2_OK;

    StemFiles plain;
    stem_files(type, info.uri, dir, &plain);
    const char *held = nullptr;
    for (unsigned i = 0; i < plain.count; ++i) {
        const char *p = plain.path(i);
        if (names.owner(p) == nullptr) continue;
        // A file of fixed name (the metatable, an LPSS or type-7 file)
        // cannot be told from this database's by the restore: refused.
        if (!names.held_by_stem(p)) return refuse_duplicate(func, names.owner(p), info.uri, p);
        held = p;
    }
    if (held == nullptr) return claim_stem_files(names, func, info.uri, plain);

    derived_file_stem(info.uri, stem);
    StemFiles derived;
    stem_files(type, stem, dir, &derived);
    MLOG("%s: file %s is %s's; %s is written as %s\n", func, held, names.owner(held), info.uri,
         stem);
    return claim_stem_files(names, func, info.uri, derived);
}

namespace {

// The database holding path before uri, or nullptr when none does.
const char *other_owner(const SnapshotNames &names, const char *uri, const char *path) {
    const char *owner = names.owner(path);
    return owner != nullptr && std::strcmp(owner, uri) != 0 ? owner : nullptr;
}

// restore_stem_of, also giving the files found. strict: refuse the files
// that a snapshot would have refused to write (see restore_stem_of).
uint32_t find_stem_files(SnapshotNames &names, const char *func, const char *uri, uint32_t type,
                         const char *dir, char *stem, StemFiles *f, bool strict) {
    stem[0] = '\0';
    f->count = 0;
    if (!names_files_by_stem(type) || has_skeyview(uri)) return PSS2_OK;
    stem_files(type, uri, dir, f);
    bool held = false;
    for (unsigned i = 0; i < f->count; ++i) {
        const char *owner = other_owner(names, uri, f->path(i));
        if (owner != nullptr && strict && !names.held_by_stem(f->path(i)))
            return refuse_shared_file(func, owner, uri, f->path(i));
        held = held || owner != nullptr;
    }
    if (held) {
        derived_file_stem(uri, stem);
        stem_files(type, stem, dir, f);
        // The plain names were free or taken by stem; the derived ones may
        // be taken by anything.
        for (unsigned i = 0; strict && i < f->count; ++i) {
            if (const char *owner = other_owner(names, uri, f->path(i)))
                return refuse_shared_file(func, owner, uri, f->path(i));
        }
    }
    return note_stem_files(names, func, uri, *f);
}

}  // namespace

uint32_t refuse_shared_file(const char *func, const char *first_uri, const char *uri,
                            const char *path) {
    MLOG("%s: %s and %s name one file %s, which no snapshot writes. ec 0x%x\n", func, first_uri,
         uri, path, SDB_ERR_REJECTED);
    return SDB_ERR_REJECTED;
}

uint32_t restore_stem_of(SnapshotNames &names, const char *func, const char *uri, uint32_t type,
                         const char *dir, char *stem) {
    StemFiles f;
    return find_stem_files(names, func, uri, type, dir, stem, &f, true);
}

uint32_t restore_fixed_file(SnapshotNames &names, const char *func, const char *uri,
                            const char *path) {
    const char *holder = nullptr;
    const uint32_t st = names.claim(path, uri, false, &holder);
    if (st != PSS2_OK) {
        MLOG("%s: out of memory recording file %s of %s. ec 0x%x\n", func, path, uri, st);
        return st;
    }
    if (holder != nullptr && std::strcmp(holder, uri) != 0)
        return refuse_shared_file(func, holder, uri, path);
    return PSS2_OK;
}

namespace {

constexpr const char kLister[] = "list_metatable_files";

// Hands every file of one database to the sink: stem kinds by the namer,
// the others by their fixed names.
uint32_t list_files_of(SnapshotNames &names, const char *uri, uint32_t raw_type, const char *dir,
                       FileSink sink, void *ctx) {
    const uint32_t type = raw_type == PSS2_TYPE_LPSS || raw_type == PSS2_TYPE_LPSS_VARIANT
                              ? raw_type
                              : __pss2_get_psstype(raw_type);
    if (names_files_by_stem(type)) {
        char stem[kFileNameBuf];
        StemFiles f;
        uint32_t st = find_stem_files(names, kLister, uri, type, dir, stem, &f, false);
        for (unsigned i = 0; i < f.count && st == PSS2_OK; ++i) st = sink(ctx, f.path(i));
        return st;
    }
    EntryFileNames files;
    // An LPSS URI the store refuses to name has no file; a failed call to
    // name it leaves the file unknown, so the listing fails rather than
    // pass over a file that is there.
    uint32_t st = entry_file_names(uri, type, nullptr, &files);
    if (st != PSS2_OK) {
        MLOG("%s: no file name for %s. ec 0x%x\n", kLister, uri, st);
        return st;
    }
    for (unsigned i = 0; i < files.count && st == PSS2_OK; ++i) {
        char path[kMksdbPathBuf];
        format_name(path, sizeof path, "%s/%s", dir, files.name[i]);
        st = sink(ctx, path);
    }
    return st;
}

}  // namespace

uint32_t list_metatable_files(pss2_db_t *mt, const char *dir, FileSink sink, void *ctx) {
    SnapshotNames names;
    FailureMark mark;
    bool marked = false;
    pss2_db_t *list[1] = {mt};
    uint32_t pos = PSS2_OK;
    pss2_move2location(list, 1, PSS2_POS_FIRST, &pos);
    uint32_t st = PSS2_OK;
    while (pos == PSS2_OK) {
        pss2_datum_t key = pss2_getkey(mt, &st);
        if (st != PSS2_OK) return st;
        pss2_datum_t val = pss2_getvalue(mt, &st);
        if (st != PSS2_OK) return st;
        if (is_failure_mark_key(key.data, key.len)) {
            if (!decode_failure_mark(val.data, val.len, &mark)) {
                MLOG("%s: malformed failure mark: value length %u\n", kLister, val.len);
                return SDB_ERR_REJECTED;
            }
            marked = true;
        } else {
            const char *k = static_cast<const char *>(key.data);
            if (!is_metatable_entry(key, val)) {
                MLOG("%s: malformed metatable entry: key length %u value length %u\n", kLister,
                     key.len, val.len);
                return SDB_ERR_REJECTED;
            }
            // The key datum stays valid only until the next call on mt.
            char uri[kUriBuf];
            format_name(uri, sizeof uri, "%s", k);
            const uint32_t raw = rec_type(static_cast<const uint8_t *>(val.data));
            st = list_files_of(names, uri, raw, dir, sink, ctx);
        }
        if (st != PSS2_OK) return st;
        pss2_move2location(list, 1, PSS2_POS_NEXT, &pos);
    }
    if (pos != PSS2_ITER_END) return pos;
    // The database in progress when the snapshot failed sorts after every
    // recorded one the walk wrote before it.
    if (marked && mark.uri[0] != '\0')
        return list_files_of(names, mark.uri, mark.raw_type, dir, sink, ctx);
    return PSS2_OK;
}

}  // namespace rerido::issu
