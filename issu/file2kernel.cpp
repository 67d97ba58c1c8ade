// Per-database restore: walks the metatable of a snapshot directory and
// rebuilds, in the volatile store, each database an entry describes, by its
// store type. Run twice by the restore-all driver: a first pass for all
// kinds but views, then a view pass, so every view finds its base in place.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <rerido2vore/rerido2vore.h>

#include "infra/pss/shared/sdb_gsync.h"
#include "issu/issu_internal.h"
#include "issu/snapshot_mark.h"
#include "issu/snapshot_names.h"
#include "pss_store.h"
#include "snapshot_file_names.h"
#include "arg_check.h"
#include "trace.h"

namespace {

using namespace rerido::issu;
using rerido::has_skeyview;
using rerido::kFileNameBuf;

constexpr const char kFn[] = "read_pss_file2kernel";
constexpr const char kCreateLpss[] = "create_lpss";
constexpr const char kCreateLsdb[] = "create_lsdb";

// LPSS databases carry these raw type words; they are used untranslated.
bool is_lpss_raw_type(uint32_t raw) {
    return raw == PSS2_TYPE_LPSS || raw == PSS2_TYPE_LPSS_VARIANT;
}

// The base URI field, copied within its 256 bytes: a record whose field
// lacks its terminating zero is cut, never read past.
void copy_baseuri(const uint8_t *rec, char (&out)[kUriBuf]) {
    size_t n = strnlen(rec_baseuri(rec), kUriBound);
    memcpy(out, rec_baseuri(rec), n);
    out[n] = '\0';
}

// An LPSS database through the companion restore service, from the flat
// file or nonvolatile file named after the database, once that file is
// claimed in names.
uint32_t create_lpss(const char *key, const uint8_t *rec, const char *dir, SnapshotNames &names) {
    char name[kUriBuf];
    name[0] = '\0';
    uint32_t st = lpss_uri2dbname(key, name, kUriBuf - 2);
    if (st != PSS2_OK) {
        // Without a safe name there is no file to restore from.
        MLOG("%s: no database name for %s. ec 0x%x\n", kCreateLpss, key, st);
        return st;
    }
    char dst[kUriBuf];
    char src[kUriBuf];
    if (const uint32_t refused = volatile_name_or_refuse(kCreateLpss, dst, key)) return refused;
    // The snapshot refused LPSS destinations it would have had to cut.
    const bool whole = rec_filekind(rec) == PSS2_FILEKIND_FLAT
                           ? format_name(src, kUriBound, "flatfile:%s/%s", dir, name)
                           : format_name(src, kUriBound, "nonvolatile:%s/%s", dir, name);
    if (!whole) return refuse_cut_name(kCreateLpss, src);
    st = restore_fixed_file(names, kCreateLpss, key, path_of(src));
    if (st != PSS2_OK) return st;
    const uint32_t restore_rec[5] = {rec_type(rec), 0, 0, 0, 0};
    st = zor_db_restore(src, dst, rec_uuid(rec), restore_rec);
    MLOG("%s: srcuri:%s dsturi:%s ec:0x%x\n", kCreateLpss, src, dst, st);
    return st;
}

// A database whose snapshot the store library writes and reads itself,
// once its file (of the store's naming) is claimed in names.
uint32_t create_mksdb(const char *key, const uint8_t *rec, const char *dir, SnapshotNames &names) {
    char path[kMksdbPathBuf];
    format_mksdb_path(path, dir, key);
    if (const uint32_t st = restore_fixed_file(names, kFn, key, path)) return st;
    char dst[kUriBuf];
    char src[kUriBuf];
    if (const uint32_t refused = volatile_name_or_refuse(kFn, dst, key)) return refused;
    if (const uint32_t refused = nonvolatile_dir_or_refuse(kFn, src, dir)) return refused;
    const uint32_t uuid = rec_uuid(rec);
    MLOG("%s: src [%s] dest [%s] uuid %d\n", kFn, src, dst, static_cast<int>(uuid));
    SDB_TRACE("%s: src [%s] dest [%s] uuid %d\n", kFn, src, dst, static_cast<int>(uuid));
    return mksdb_read_snapshot(dst, src, uuid);
}

// First pass: every kind but views. *counted tells whether the entry adds
// to the counter once its step succeeded. stem: the stem the snapshot named
// the entry's files after ("" for the plain name).
uint32_t first_pass_step(uint32_t type, const char *key, const uint8_t *rec, const char *dir,
                         const char *stem, SnapshotNames &names, bool *counted) {
    *counted = true;
    // The snapshot writes nothing for these, whatever their type. LPSS
    // databases of such a name are not recorded at all; an entry of one in
    // an older directory names a file that the older snapshot wrote, and it
    // is rebuilt as before.
    if (has_skeyview(key) && type != PSS2_TYPE_LPSS && type != PSS2_TYPE_LPSS_VARIANT) {
        MLOG("%s: uri %s containing _SKEYVIEW_ encountered. Skip\n", kFn, key);
        return PSS2_OK;
    }
    switch (type) {
        case PSS2_TYPE_EXCL:
            MLOG("%s: call excl PSS %s\n", kFn, key);
            return create_excl_pss_as(key, nullptr, rec, dir, stem);
        case PSS2_TYPE_LSDB:
            MLOG("%s: create sdb %s\n", kFn, key);
            return create_lsdb_as(key, rec, dir, stem);
        case PSS2_TYPE_LPSS:
        case PSS2_TYPE_LPSS_VARIANT:
            MLOG("%s: create LPSS %s\n", kFn, key);
            return create_lpss(key, rec, dir, names);
        case PSS2_TYPE_GSDB: return create_gsdb(key, nullptr, rec, dir);
        case PSS2_TYPE_MKSDB: return create_mksdb(key, rec, dir, names);
        case PSS2_TYPE_VIEW:
            // Rebuilt and counted in the view pass only, so that the counter
            // ends equal to the number of entries handled.
            *counted = false;
            return PSS2_OK;
        default: return PSS2_OK;
    }
}

// One view of the view pass, copied out of the store's datums.
struct View {
    char uri[kUriBuf];
    char base[kUriBuf];
    char stem[kFileNameBuf];
    uint8_t rec[PSS2_METATABLE_REC_SIZE];
    bool built;
    // While build_pending_views follows a chain of waiting views: whether
    // this one is on the chain or known never to be buildable, and the
    // view that waits for it on the chain.
    bool on_chain;
    bool stuck;
    size_t waiter;
};

// The views of the view pass whose base may not be in place yet, in
// metatable order (so sorted by URI). Memory from malloc.
class PendingViews {
public:
    PendingViews() = default;
    PendingViews(const PendingViews &) = delete;
    PendingViews &operator=(const PendingViews &) = delete;
    ~PendingViews() { free(views_); }

    uint32_t add(const View &v) {
        if (n_ == cap_) {
            size_t ncap = cap_ == 0 ? 8 : cap_ * 2;
            auto *nv = static_cast<View *>(malloc(ncap * sizeof(View)));
            if (nv == nullptr) return SDB_ERR_NOMEM;
            if (n_ != 0) memcpy(nv, views_, n_ * sizeof(View));
            free(views_);
            views_ = nv;
            cap_ = ncap;
        }
        views_[n_++] = v;
        return PSS2_OK;
    }
    // True when uri is a remembered view not rebuilt yet.
    bool waiting(const char *uri) const { return waiting_at(uri) != kNone; }
    // Index of the remembered view uri when it is not rebuilt yet, else kNone.
    static constexpr size_t kNone = SIZE_MAX;
    size_t waiting_at(const char *uri) const {
        size_t lo = 0, hi = n_;
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            int c = strcmp(views_[mid].uri, uri);
            if (c == 0) return views_[mid].built ? kNone : mid;
            if (c < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        return kNone;
    }
    size_t size() const { return n_; }
    View &operator[](size_t i) { return views_[i]; }

private:
    View *views_ = nullptr;
    size_t n_ = 0;
    size_t cap_ = 0;
};

uint32_t build_view(const View &v, const char *dir, int32_t *count) {
    MLOG("%s: create view %s over (%s)\n", kFn, v.uri, v.base);
    uint32_t st = create_excl_pss_as(v.uri, v.base, v.rec, dir, v.stem);
    if (st == PSS2_OK && count != nullptr) ++*count;
    return st;
}

// Rebuilds every remembered view once its base is in place. From each view
// not rebuilt yet, the chain of remembered views it waits for is followed
// down to one whose base is in place (rebuilt by the first pass, or found
// in the store); that one is rebuilt, then each view up the chain, so every
// view is visited a bounded number of times whatever the depth. A chain
// that comes back to a view on it, or ends at a view that can never be
// rebuilt, waits for a base that never appears.
uint32_t build_pending_views(PendingViews &pending, const char *dir, int32_t *count) {
    constexpr size_t kNone = PendingViews::kNone;
    for (size_t i = 0; i < pending.size(); ++i) {
        pending[i].on_chain = false;
        pending[i].stuck = false;
    }
    for (size_t i = pending.size(); i-- > 0;) {
        if (pending[i].built || pending[i].stuck) continue;
        size_t cur = i;
        pending[cur].on_chain = true;
        pending[cur].waiter = kNone;
        bool stuck = false;
        for (size_t next; (next = pending.waiting_at(pending[cur].base)) != kNone; cur = next) {
            if (pending[next].on_chain || pending[next].stuck) {
                stuck = true;
                break;
            }
            pending[next].on_chain = true;
            pending[next].waiter = cur;
        }
        for (; cur != kNone; cur = pending[cur].waiter) {
            View &v = pending[cur];
            v.on_chain = false;
            if (stuck) {
                v.stuck = true;
                continue;
            }
            const uint32_t st = build_view(v, dir, count);
            if (st != PSS2_OK) return st;
            v.built = true;
        }
    }
    for (size_t i = 0; i < pending.size(); ++i) {
        if (pending[i].built) continue;
        MLOG("%s: view %s: its base %s never appears. ec 0x%x\n", kFn, pending[i].uri,
             pending[i].base, PSS2_ERR_NOT_FOUND);
        return PSS2_ERR_NOT_FOUND;
    }
    return PSS2_OK;
}

// View pass: a view whose base sorts before it finds that base in place
// (rebuilt by the first pass, or a view this pass rebuilt or remembered);
// any other view is remembered until the walk is over.
uint32_t view_pass_step(const char *key, const char *baseuri, const uint8_t *rec, const char *dir,
                        const char *stem, PendingViews &pending, int32_t *count) {
    View v;
    format_name(v.uri, sizeof v.uri, "%s", key);
    format_name(v.base, sizeof v.base, "%s", baseuri);
    format_name(v.stem, sizeof v.stem, "%s", stem);
    memcpy(v.rec, rec, sizeof v.rec);
    v.built = false;
    if (strcmp(v.base, v.uri) < 0 && !pending.waiting(v.base)) return build_view(v, dir, count);
    return pending.add(v);
}

}  // namespace

extern "C" {

RERIDO_API uint32_t read_pss_file2kernel(pss2_db_t *metatable, const char *dir, int32_t flag,
                                         int32_t *count) {
    RERIDO_ASSERT_ARG(metatable != nullptr && dir != nullptr, kFn);
    // The files of each entry are found as the snapshot named them, which
    // takes the entries in this order. The first pass also claims the files
    // of fixed name (the metatable's, type-7 and LPSS files) and refuses an
    // entry whose file another holds; the view pass, which a restore runs
    // after it over the same entries, finds only the stems again.
    SnapshotNames names;
    if (flag == 1) {
        char mturi[kUriBuf];
        format_metatable_uri(mturi, dir);
        if (const uint32_t st = restore_fixed_file(names, kFn, mturi, path_of(mturi))) return st;
    }
    PendingViews pending;
    pss2_db_t *list[1] = {metatable};
    uint32_t pos = PSS2_OK;
    pss2_move2location(list, 1, PSS2_POS_FIRST, &pos);
    // Only the end of the walk itself is turned into success; a step that
    // fails with the same status is a failure like any other.
    uint32_t st = pos;
    bool walk_ended = (pos == PSS2_ITER_END);

    while (pos == PSS2_OK) {
        uint32_t kst = PSS2_OK;
        pss2_datum_t key = pss2_getkey(metatable, &kst);
        if (kst != PSS2_OK) return kst;
        uint32_t vst = PSS2_OK;
        pss2_datum_t val = pss2_getvalue(metatable, &vst);
        if (vst != PSS2_OK) return vst;

        // A failed snapshot's directory is refused whole.
        if (rerido::is_failure_mark_key(key.data, key.len)) {
            st = refuse_failed_snapshot(kFn, dir, val);
            break;
        }
        if (!is_metatable_entry(key, val)) {
            MLOG("%s: malformed metatable entry: key length %u value length %u\n", kFn, key.len,
                 val.len);
            st = SDB_ERR_REJECTED;
            break;
        }
        // The record is copied out of the store's datum, and its base URI
        // field read only within its bounds.
        uint8_t rec[PSS2_METATABLE_REC_SIZE];
        memcpy(rec, val.data, sizeof rec);
        char baseuri[kUriBuf];
        copy_baseuri(rec, baseuri);
        const char *uri = static_cast<const char *>(key.data);
        const uint32_t raw = rec_type(rec);
        const uint32_t uuid = rec_uuid(rec);

        MLOG("%s: uri %s. uuid %d type 0x%x baseuri (%s)\n", kFn, uri, static_cast<int>(uuid), raw,
             baseuri);
        const uint32_t type = is_lpss_raw_type(raw) ? raw : __pss2_get_psstype(raw);
        MLOG("%s: flag %d type %d dir (%s)\n", kFn, flag, static_cast<int>(type), dir);

        char stem[kFileNameBuf];
        st = restore_stem_of(names, kFn, uri, type, dir, stem);
        if (st != PSS2_OK) break;
        if (flag == 1) {
            bool counted = false;
            st = first_pass_step(type, uri, rec, dir, stem, names, &counted);
            if (st == PSS2_OK && counted && count != nullptr) ++*count;
        } else if (type == PSS2_TYPE_VIEW && !has_skeyview(uri)) {
            st = view_pass_step(uri, baseuri, rec, dir, stem, pending, count);
        }
        if (st != PSS2_OK) break;

        pss2_move2location(list, 1, PSS2_POS_NEXT, &pos);
        st = pos;
        walk_ended = (pos == PSS2_ITER_END);
    }

    if (walk_ended) st = build_pending_views(pending, dir, count);
    if (count != nullptr) MLOG("%s: count %d\n", kFn, *count);
    return st;
}

RERIDO_API uint32_t create_lsdb(const char *uri, const uint8_t *rec, const char *dir) {
    return create_lsdb_as(uri, rec, dir, nullptr);
}

}  // extern "C"

uint32_t rerido::issu::create_lsdb_as(const char *uri, const uint8_t *rec, const char *dir,
                                      const char *stem) {
    RERIDO_ASSERT_ARG(uri != nullptr && rec != nullptr && dir != nullptr, kCreateLsdb);
    char dst[kUriBuf];
    char src[kUriBuf];
    if (const uint32_t refused = volatile_name_or_refuse(kCreateLsdb, dst, uri)) return refused;
    if (const uint32_t refused = nonvolatile_dir_or_refuse(kCreateLsdb, src, dir)) return refused;
    const uint32_t uuid = rec_uuid(rec);
    const uint32_t st = stem == nullptr || stem[0] == '\0'
                            ? sdb_read_snapshot(dst, src, uuid)
                            : rerido::sdb::read_snapshot_as(dst, src, uuid, stem);
    MLOG("%s: uri %s ec 0x%x uuid %d baseuri %s\n", kCreateLsdb, dst, st, static_cast<int>(uuid),
         src);
    return st;
}

extern "C" {

// Kept for callers of the exported interface; the restore never needs them.
RERIDO_API uint32_t create_view(void) {
    return PSS2_OK;
}
RERIDO_API uint32_t create_views(void) {
    return PSS2_OK;
}

}  // extern "C"
