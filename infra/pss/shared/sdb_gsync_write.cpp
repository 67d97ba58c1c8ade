// LSDB snapshot writer: saves one LSDB of the volatile store into a view
// snapshot (tokens, every version of every key of the special view, the
// record count) and a base snapshot (a whole copy of its base database).
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "infra/pss/shared/sdb_gsync.h"
#include "infra/pss/shared/sdb_gsync_versions.h"
#include "trace.h"

namespace rerido::sdb {
namespace {

constexpr const char kWriter[] = "_sdb_write_snapshot";
constexpr const char kViewStep[] = "gsync_write_lsdb_view";
constexpr const char kBaseStep[] = "gsync_write_lsdb_basedb";
constexpr const char kStoreCurrToken[] = "store_curr_token";
constexpr const char kStoreNvpss[] = "lsdb_store_nvpss";
constexpr const char kStoreNrKeys[] = "store_nrkeys_spcl_view";

// Stores one special record: key name with its NUL, value a big-endian
// 32-bit number.
uint32_t store_special(pss2_db_t *view, const char *key, uint32_t value) {
    unsigned char bytes[4];
    put_be32(bytes, value);
    pss2_datum_t k{const_cast<char *>(key), static_cast<uint32_t>(std::strlen(key) + 1)};
    pss2_datum_t v{bytes, sizeof bytes};
    return pss2_store(view, &k, &v);
}

// The two token records; the last commit token is stored only after the
// current token was.
uint32_t store_curr_token(pss2_db_t *view, uint32_t curr, uint32_t last) {
    SDB_TRACE("%s: currtoken %u last_comm %u pss %d\n", kStoreCurrToken, curr, last,
              static_cast<int>(reinterpret_cast<intptr_t>(view)));
    uint32_t st = store_special(view, kCurrTokenKey, curr);
    if (st != 0) {
        SDB_TRACE("%s: storing of %s failed. %s\n", kStoreCurrToken, kCurrTokenKey,
                  status_text(st));
        return st;
    }
    st = store_special(view, kLastCommitKey, last);
    if (st != 0)
        SDB_TRACE("%s: storing of %s failed. %s\n", kStoreCurrToken, kLastCommitKey,
                  status_text(st));
    return st;
}

// One view record: header (version, flags) and view key as the key; the
// value as reported, or for a deletion the one byte at the start of the
// header. When the record is a later entry of the version just written for
// the same key, replaced points at that record's flags: the record keeps
// only the last entry, so a record of other flags is removed first (a
// record of the same flags is overwritten by the store).
uint32_t lsdb_store_nvpss(pss2_db_t *view, const pss2_datum_t *key, uint32_t version,
                          const pss2_datum_t *val, const uint32_t *replaced) {
    SDB_TRACE("%s: ver %u\n", kStoreNvpss, version);
    uint32_t flags = 0;
    bool deleted = (val->len & kLenDeletedBit) != 0;
    if (deleted) {
        SDB_TRACE("        key is deleted\n");
        flags |= kDeletedFlag;
        SDB_CHECKPOINT(284);
    }
    uint32_t klen = key->len & ~kLenDeletedBit;
    size_t size = static_cast<size_t>(klen) + kRecordHeader;
    auto *buf = static_cast<unsigned char *>(sdb_malloc(size));
    if (buf == nullptr) {
        SDB_TRACE("%s: failed to alloc mem for %d bytes\n", kStoreNvpss, static_cast<int>(size));
        return SDB_ERR_NOMEM;
    }
    put_be32(buf, version);
    if (klen != 0) std::memcpy(buf + kRecordHeader, key->data, klen);
    pss2_datum_t k{buf, static_cast<uint32_t>(size)};
    uint32_t st = 0;
    if (replaced != nullptr) {
        SDB_TRACE("%s: ver %u written again: its last entry replaces the one before\n", kStoreNvpss,
                  version);
        if (*replaced != flags) {
            put_be32(buf + 4, *replaced);
            st = pss2_delete(view, &k, 1);
            if (st != 0)
                SDB_TRACE("%s: pss2_delete failed. err %s\n", kStoreNvpss, status_text(st));
        }
    }
    if (st == 0) {
        put_be32(buf + 4, flags);
        pss2_datum_t v =
            deleted ? pss2_datum_t{buf, 1} : pss2_datum_t{val->data, val->len & ~kLenDeletedBit};
        st = pss2_store(view, &k, &v);
        if (st != 0) SDB_TRACE("%s: pss2_store failed. err %s\n", kStoreNvpss, status_text(st));
    }
    free(buf);
    return st;
}

uint32_t store_nrkeys_spcl_view(pss2_db_t *view, uint32_t n) {
    SDB_TRACE("%s: %u\n", kStoreNrKeys, n);
    uint32_t st = store_special(view, kNrKeysKey, n);
    if (st != 0)
        SDB_TRACE("%s: storing of %s failed. %s\n", kStoreNrKeys, kNrKeysKey, status_text(st));
    return st;
}

// A version with more records than one operation list carries: the
// replay applies each version as one list, so it could never apply this
// one.
uint32_t too_many_writes(const char *src, uint32_t version) {
    SDB_TRACE(
        "%s: %s holds more than %u writes of version %u, more than one replay batch "
        "applies\n",
        kViewStep, src, LSDB_OPS_MAX, version);
    return SDB_ERR_TOO_MANY_OPS;
}

// The exact count for a history with more versions than the table holds:
// the view snapshot's record keys begin with the big-endian version, so its
// walk meets each version's records in one run.
uint32_t check_version_runs(pss2_db_t *view, const char *src) {
    uint32_t pos = 0, run_version = 0, run = 0;
    uint32_t st = pss2_move2location(&view, 1, PSS2_POS_FIRST, &pos);
    while (st == 0) {
        pss2_datum_t key = pss2_getkey(view, &st);
        if (st != 0) {
            SDB_TRACE("%s: pss2_getkey failed. %s\n", kViewStep, status_text(st));
            return st;
        }
        if (!is_special_record(key) && key.data != nullptr && key.len >= kRecordHeader) {
            uint32_t version = get_be32(key.data);
            run = version == run_version ? run + 1 : 1;
            run_version = version;
            if (run > LSDB_OPS_MAX) return too_many_writes(src, version);
        }
        st = pss2_move2location(&view, 1, PSS2_POS_NEXT, &pos);
    }
    return st == PSS2_ITER_END ? 0 : st;
}

// State of one walk of the special view into the view snapshot.
struct ViewWalk {
    pss2_db_t *sdb = nullptr;
    pss2_db_t *view = nullptr;
    const char *src = nullptr;
    const char *view_name = nullptr;
    uint32_t n = 0;  // view records written
    VersionCounts counts;
};

// The versions of the key at the walk's position. A key's entries must
// come in rising versions, as transactions make them; equal consecutive
// versions are one write, of which the last entry counts. A version 0 or a
// falling version is refused: the replay commits each version in rising
// order after the one before, so it could rebuild neither. Failures to
// write a record and refusals set *fatal; a failed version walk does not.
uint32_t write_key_versions(ViewWalk &w, pss2_datum_t *key, bool *fatal) {
    uint32_t version = 0, prev = 0, prev_flags = 0;
    pss2_datum_t val{nullptr, 0};
    uint32_t ver = lsdb_view_ver_move2loc(w.sdb, PSS2_POS_FIRST, key, &version, &val);
    *fatal = true;
    while (ver == 0) {
        SDB_CHECKPOINT(774);
        if (version == 0) {
            SDB_TRACE("%s: %s holds a write of version 0, which no replay can commit\n", kViewStep,
                      w.src);
            return SDB_ERR_REJECTED;
        }
        if (version < prev) {
            SDB_TRACE(
                "%s: %s holds versions of one key out of order (%u after %u), which no "
                "replay can rebuild\n",
                kViewStep, w.src, version, prev);
            return SDB_ERR_REJECTED;
        }
        bool again = version == prev;
        uint32_t st = lsdb_store_nvpss(w.view, key, version, &val, again ? &prev_flags : nullptr);
        if (st != 0) return st;
        if (!again) {
            ++w.n;
            if (w.counts.add(version) > LSDB_OPS_MAX) return too_many_writes(w.src, version);
        }
        prev = version;
        prev_flags = (val.len & kLenDeletedBit) != 0 ? kDeletedFlag : 0;
        ver = lsdb_view_ver_move2loc(w.sdb, PSS2_POS_NEXT, key, &version, &val);
    }
    *fatal = false;
    // Only the end status ends a key's versions; anything else would drop
    // versions from a snapshot reported as good.
    if (ver != PSS2_ITER_END) {
        SDB_TRACE("%s: lsdb_view_ver_move2loc failed. %s\n", kViewStep, status_text(ver));
        return ver;
    }
    return 0;
}

// Walks the special view into the open view snapshot. A failure to write a
// record, or a history that cannot be replayed, is returned through
// *fatal: it ends the view step without a count record. Any other failure
// ends the walk and is returned; the count record is still written.
uint32_t walk_special_view(ViewWalk &w, uint32_t *iter_st, bool *fatal) {
    uint32_t walk = pss2_move2location(&w.sdb, 1, PSS2_POS_FIRST, iter_st);
    while (walk == 0) {
        uint32_t st = 0;
        pss2_datum_t key = pss2_getkey(w.sdb, &st);
        if (st != 0) {
            SDB_TRACE("%s: pss2_getkey failed. %s\n", kViewStep, status_text(st));
            return st;
        }
        SDB_CHECKPOINT(770);
        st = write_key_versions(w, &key, fatal);
        if (st != 0) return st;
        walk = pss2_move2location(&w.sdb, 1, PSS2_POS_NEXT, iter_st);
    }
    if (*iter_st != PSS2_ITER_END) return walk;
    if (w.counts.incomplete()) {
        SDB_TRACE(
            "%s: %s holds more versions than counted while writing; counting them in "
            "%s\n",
            kViewStep, w.src, w.view_name);
        uint32_t st = check_version_runs(w.view, w.src);
        *fatal = st != 0;
        return st;
    }
    return 0;
}

// The view step. Closes what it opened. A close that fails to persist the
// view snapshot fails the step when nothing failed before.
uint32_t gsync_write_lsdb_view(const char *src, const char *view_name) {
    SDB_TRACE("%s: write %s to %s\n", kViewStep, src, view_name);
    uint32_t curr = 0, last = 0, st = 0;
    DbGuard sdb;
    sdb.adopt(pss2_sdb_open(src, 0, 1, 0, &curr, &last, &st), st);
    if (st != 0) {
        SDB_TRACE("%s: failed to open %s (err %s)\n", kViewStep, src, status_text(st));
        return st;
    }
    st = pss2_set_view_scope(sdb.get(), 0);
    if (st != 0) {
        SDB_TRACE("%s: set view scope returned %s\n", kViewStep, status_text(st));
        return st;
    }
    pss2_params_t params = view_snapshot::params();
    DbGuard view;
    view.adopt(pss2_open(view_name, PSS2_OPEN_CREATE, 0, nullptr, &params, &st), st);
    if (st != 0) return st;

    st = store_curr_token(view.get(), curr, last);
    if (st != 0) {
        SDB_TRACE("%s: store curr_token (%u) of uri %s to %s. err %s\n", kViewStep, curr, src,
                  view_name, status_text(st));
    } else {
        ViewWalk w;
        w.sdb = sdb.get();
        w.view = view.get();
        w.src = src;
        w.view_name = view_name;
        uint32_t iter_st = 0;
        bool fatal = false;
        st = walk_special_view(w, &iter_st, &fatal);
        uint32_t n = w.n;
        if (!fatal) {
            uint32_t cst = store_nrkeys_spcl_view(view.get(), n);
            if (cst != 0) {
                st = cst;
                SDB_TRACE("%s: store_max_keys_ver failed. %s\n", kViewStep, status_text(st));
            } else {
                SDB_TRACE("%s %s to %s returning ec=%s (err=%s) nrkeys %d\n", kViewStep, src,
                          view_name, status_text(st), status_text(iter_st), static_cast<int>(n));
            }
        }
    }
    // The special view is released before the view snapshot is persisted.
    sdb.close();
    return close_written(view, kViewStep, view_name, st);
}

// The base step: the store copies the source base database whole into the
// base snapshot, created with the source's parameters.
uint32_t gsync_write_lsdb_basedb(const char *src_base, const char *snap_name, uint32_t uuid) {
    uint32_t st = 0;
    DbGuard base;
    base.adopt(pss2_open(src_base, PSS2_OPEN_READ, uuid, nullptr, nullptr, &st), st);
    if (st != 0) {
        SDB_TRACE("%s: failed to open uri '%s'. err %s\n", kBaseStep, src_base, status_text(st));
        return st;
    }
    SDB_CHECKPOINT(573);

    pss2_params_t params = PSS2_PARAMS_DEFAULT_INIT;
    st = pss2_get_params(base.get(), &params);
    if (st != 0) {
        SDB_TRACE("%s: failed to get params for %s. err %s\n", kBaseStep, src_base,
                  status_text(st));
        return st;
    }
    DbGuard snap;
    snap.adopt(pss2_open(snap_name, PSS2_OPEN_CREATE, 0, nullptr, &params, &st), st);
    if (st != 0) {
        SDB_TRACE("%s: failed to open uri '%s'. err %s\n", kBaseStep, snap_name, status_text(st));
        return st;
    }
    st = pss2_snapshot(base.get(), snap.get());
    // The source is released before the snapshot is persisted.
    base.close();
    return close_written(snap, kBaseStep, snap_name, st);
}

}  // namespace
}  // namespace rerido::sdb

using namespace rerido::sdb;

extern "C" {

RERIDO_API uint32_t _sdb_write_snapshot(const char *src, const char *dst, uint32_t uuid) {
    return write_snapshot_as(src, dst, uuid, nullptr);
}

}  // extern "C"

uint32_t rerido::sdb::write_snapshot_as(const char *src, const char *dst, uint32_t uuid,
                                        const char *stem) {
    if (src == nullptr || strnlen(src, kMaxUriLen + 1) > kMaxUriLen ||
        std::strncmp(src, "volatile:", 9) != 0) {
        SDB_TRACE("%s: unexpected uri format. %s\n", kWriter, or_null(src));
        return SDB_ERR_REJECTED;
    }
    if (dst == nullptr) {
        SDB_TRACE("%s: destination uri missing\n", kWriter);
        return SDB_ERR_REJECTED;
    }
    if (std::strncmp(dst, "volatile:", 9) == 0) {
        SDB_TRACE("%s: cannot write gsync pss in volatile/kernel area (%s)\n", kWriter, dst);
        return SDB_ERR_REJECTED;
    }
    uint32_t gst = PSS2_OK;
    if (classify_global(src, nullptr, &gst) == 0) {
        SDB_TRACE("%s: uri %s must be local shared pss\n", kWriter, src);
        return SDB_ERR_REJECTED;
    }
    // A global database written as a local one would come back local.
    if (gst != PSS2_OK) {
        SDB_TRACE("%s: the type of %s cannot be read, so neither can its scope. err %s\n", kWriter,
                  src, status_text(gst));
        return gst;
    }
    uint32_t tst = 0;
    if ((pss2_get_psstype(src, nullptr, &tst) & 0xffffu) == PSS2_TYPE_LPSS) {
        SDB_TRACE("%s: LPSS is not supported!\n", kWriter);
        return SDB_ERR_REJECTED;
    }
    if (recognise_scheme(dst) == Scheme::Flatfile)
        return pss2_sdb_snapshot_to_flatfile(src, dst, uuid);

    // Names. None may be cut: a cut base-database name would read another
    // database, and a view snapshot name of 253 characters or more would
    // make the base snapshot's cut name equal to it, so the base snapshot
    // would overwrite the view snapshot.
    if (stem == nullptr) stem = base_name(src);
    char src_base[kNameBuf], view_name[kNameBuf], base_snap[kNameBuf];
    bool fits = format_name(src_base, kNameBuf, "%s_LSDB_", src);
    fits = format_name(view_name, kNameBuf, "%s/%s", dst, stem) && fits;
    fits = format_name(base_snap, kNameBuf, "%s/%s_LSDB_", dst, stem) && fits;
    if (!fits) {
        SDB_TRACE("%s: snapshot names of uri %s in %s exceed %d characters\n", kWriter, src, dst,
                  static_cast<int>(kNameBuf - 1));
        return SDB_ERR_REJECTED;
    }

    uint32_t view_st = gsync_write_lsdb_view(src, view_name);
    uint32_t base_st = 0;
    if (view_st == 0) base_st = gsync_write_lsdb_basedb(src_base, base_snap, uuid);
    uint32_t st = view_st != 0 ? view_st : base_st;
    SDB_TRACE("done with %s of uri %s to %s. %s\n", kWriter, src, dst, status_text(st));
    return st;
}
