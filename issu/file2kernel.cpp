// Per-database restore: walks the metatable of a snapshot directory and
// rebuilds, in the volatile store, each database an entry describes, by its
// store type. Run twice by the restore-all driver: a first pass for all
// kinds but views, then a view pass, so every view finds its base in place.
#include <cstdio>
#include <cstring>

#include <rerido2vore/rerido2vore.h>

#include "issu/issu_internal.h"
#include "issu/snapshot_mark.h"
#include "pss_store.h"
#include "trace.h"

namespace {

using namespace rerido::issu;

constexpr const char kFn[] = "read_pss_file2kernel";
constexpr const char kSkeyView[] = "_SKEYVIEW_";

// LPSS databases carry these raw type words; they are used untranslated.
bool is_lpss_raw_type(uint32_t raw) {
    return raw == PSS2_TYPE_LPSS || raw == PSS2_TYPE_LPSS_VARIANT;
}

// A metatable entry is trusted only when its value holds the whole record
// and its key is a NUL-terminated string within the key datum.
bool entry_is_well_formed(const pss2_datum_t &key, const pss2_datum_t &val) {
    if (key.data == nullptr || key.len == 0) return false;
    if (static_cast<const char *>(key.data)[key.len - 1] != '\0') return false;
    return val.data != nullptr && val.len >= PSS2_METATABLE_REC_SIZE;
}

// The base URI field, copied within its 256 bytes: a record whose field
// lacks its terminating zero is cut, never read past.
void copy_baseuri(const uint8_t *rec, char (&out)[kUriBuf]) {
    size_t n = strnlen(rec_baseuri(rec), kUriBound);
    memcpy(out, rec_baseuri(rec), n);
    out[n] = '\0';
}

// An LPSS database through the companion restore service, from the flat
// file or nonvolatile file named after the database.
uint32_t create_lpss(const char *key, const uint8_t *rec, const char *dir) {
    constexpr const char fn[] = "create_lpss";
    char name[kUriBuf];
    name[0] = '\0';
    uint32_t st = lpss_uri2dbname(key, name, kUriBuf - 2);
    if (st != PSS2_OK) {
        // Without a safe name there is no file to restore from.
        MLOG("%s: no database name for %s. ec 0x%x\n", fn, key, st);
        return st;
    }
    char dst[kUriBuf];
    char src[kUriBuf];
    if (!format_name(dst, kUriBound, "volatile:%s", key)) return refuse_cut_name(fn, dst);
    // The snapshot refused LPSS destinations it would have had to cut.
    const bool whole = rec_filekind(rec) == PSS2_FILEKIND_FLAT
                           ? format_name(src, kUriBound, "flatfile:%s/%s", dir, name)
                           : format_name(src, kUriBound, "nonvolatile:%s/%s", dir, name);
    if (!whole) return refuse_cut_name(fn, src);
    const uint32_t restore_rec[5] = {rec_type(rec), 0, 0, 0, 0};
    st = zor_db_restore(src, dst, rec_uuid(rec), restore_rec);
    MLOG("%s: srcuri:%s dsturi:%s ec:0x%x\n", fn, src, dst, st);
    return st;
}

// A database whose snapshot the store library writes and reads itself.
uint32_t create_mksdb(const char *key, const uint8_t *rec, const char *dir) {
    char dst[kUriBuf];
    char src[kUriBuf];
    if (!format_name(dst, kUriBound, "volatile:%s", key)) return refuse_cut_name(kFn, dst);
    if (!format_name(src, kUriBound, "nonvolatile:%s", dir)) return refuse_cut_name(kFn, src);
    const uint32_t uuid = rec_uuid(rec);
    MLOG("%s: src [%s] dest [%s] uuid %d\n", kFn, src, dst, static_cast<int>(uuid));
    SDB_TRACE("%s: src [%s] dest [%s] uuid %d\n", kFn, src, dst, static_cast<int>(uuid));
    return mksdb_read_snapshot(dst, src, uuid);
}

// First pass: every kind but views. *counted tells whether the entry adds
// to the counter once its step succeeded.
uint32_t first_pass_step(uint32_t type, const char *key, const uint8_t *rec, const char *dir,
                         bool *counted) {
    *counted = true;
    switch (type) {
    case PSS2_TYPE_EXCL:
        MLOG("%s: call excl PSS %s\n", kFn, key);
        return create_excl_pss(key, nullptr, rec, dir);
    case PSS2_TYPE_LSDB:
        if (strstr(key, kSkeyView) != nullptr) {
            MLOG("%s: uri %s containing _SKEYVIEW_ encountered. Skip\n", kFn, key);
            return PSS2_OK;
        }
        MLOG("%s: create sdb %s\n", kFn, key);
        return create_lsdb(key, rec, dir);
    case PSS2_TYPE_LPSS:
    case PSS2_TYPE_LPSS_VARIANT:
        MLOG("%s: create LPSS %s\n", kFn, key);
        return create_lpss(key, rec, dir);
    case PSS2_TYPE_GSDB:
        return create_gsdb(key, nullptr, rec, dir);
    case PSS2_TYPE_MKSDB:
        return create_mksdb(key, rec, dir);
    case PSS2_TYPE_VIEW:
        // Rebuilt and counted in the view pass only, so that the counter
        // ends equal to the number of entries handled.
        *counted = false;
        return PSS2_OK;
    default:
        return PSS2_OK;
    }
}

}  // namespace

extern "C" {

RERIDO_API uint32_t read_pss_file2kernel(pss2_db_t *metatable, const char *dir, int32_t flag,
                                         int32_t *count) {
    if (metatable == nullptr || dir == nullptr) {
        MLOG("%s: rejected null argument\n", kFn);
        return SDB_ERR_REJECTED;
    }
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
        if (!entry_is_well_formed(key, val)) {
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

        bool counted = false;
        if (flag == 1) {
            st = first_pass_step(type, uri, rec, dir, &counted);
        } else if (type == PSS2_TYPE_VIEW) {
            MLOG("%s: create view %s over (%s)\n", kFn, uri, baseuri);
            st = create_excl_pss(uri, baseuri, rec, dir);
            counted = true;
        } else {
            st = PSS2_OK;
        }
        if (st != PSS2_OK) break;
        if (counted && count != nullptr) ++*count;

        pss2_move2location(list, 1, PSS2_POS_NEXT, &pos);
        st = pos;
        walk_ended = (pos == PSS2_ITER_END);
    }

    if (walk_ended) st = PSS2_OK;
    if (count != nullptr) MLOG("%s: count %d\n", kFn, *count);
    return st;
}

RERIDO_API uint32_t create_lsdb(const char *uri, const uint8_t *rec, const char *dir) {
    constexpr const char fn[] = "create_lsdb";
    if (uri == nullptr || rec == nullptr || dir == nullptr) {
        MLOG("%s: rejected null argument\n", fn);
        return SDB_ERR_REJECTED;
    }
    char dst[kUriBuf];
    char src[kUriBuf];
    if (!format_name(dst, kUriBound, "volatile:%s", uri)) return refuse_cut_name(fn, dst);
    if (!format_name(src, kUriBound, "nonvolatile:%s", dir)) return refuse_cut_name(fn, src);
    const uint32_t uuid = rec_uuid(rec);
    const uint32_t st = sdb_read_snapshot(dst, src, uuid);
    MLOG("%s: uri %s ec 0x%x uuid %d baseuri %s\n", fn, dst, st, static_cast<int>(uuid), src);
    return st;
}

// Kept for callers of the exported interface; the restore never needs them.
RERIDO_API uint32_t create_view(void) { return PSS2_OK; }
RERIDO_API uint32_t create_views(void) { return PSS2_OK; }

}  // extern "C"
