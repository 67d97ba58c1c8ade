// Flat snapshot: copies the current entries of one volatile database, key by
// key, into a new database of a directory. No view, versions or tokens.
#include <cstring>

#include "infra/pss/shared/sdb_gsync.h"
#include "arg_check.h"
#include "trace.h"

using namespace rerido::sdb;

namespace {

constexpr const char kFlat[] = "sdb_flat_snapshot";

// Copies every entry of the source's walk into dst. Returns the copy
// status; *pos_st receives the last position status.
uint32_t copy_entries(pss2_db_t *src, pss2_db_t *dst, const char *dst_uri, uint32_t *pos_st) {
    pss2_db_t *list[1] = {src};
    uint32_t st = pss2_move2location(list, 1, PSS2_POS_FIRST, pos_st);
    while (st == 0) {
        pss2_datum_t key = pss2_getkey(src, &st);
        if (st != 0) {
            SDB_TRACE("%s: pss2_getkey failed. %s\n", kFlat, status_text(st));
            break;
        }
        pss2_datum_t val = pss2_getvalue(src, &st);
        if (st != 0) {
            SDB_TRACE("%s: pss2_getvalue failed. %s\n", kFlat, status_text(st));
            break;
        }
        st = pss2_store(dst, &key, &val);
        if (st != 0) {
            SDB_TRACE("%s: pss2_store to uri %s failed. %s\n", kFlat, dst_uri, status_text(st));
            break;
        }
        st = pss2_move2location(list, 1, PSS2_POS_NEXT, pos_st);
    }
    return st;
}

}  // namespace

extern "C" {

RERIDO_API uint32_t sdb_flat_snapshot(const char *src, const char *dstdir, uint32_t uuid) {
    RERIDO_ASSERT_ARG_WITH(src != nullptr && strnlen(src, kMaxUriLen + 1) <= kMaxUriLen &&
                               std::strncmp(src, "volatile:", 9) == 0 && dstdir != nullptr,
                           SDB_ERR_REJECTED, SDB_TRACE, "%s: invalid arguments\n", kFlat);
    uint32_t st = 0;
    DbGuard source;
    source.adopt(pss2_open(src, PSS2_OPEN_READ, uuid, nullptr, nullptr, &st), st);
    if (st != 0) {
        SDB_TRACE("%s: failed to open uri '%s'. err %s\n", kFlat, src, status_text(st));
        return st;
    }
    char dst_uri[kNameBuf];
    const char *bn = base_name(src);
    SDB_CHECKPOINT(1147);
    if (!format_name(dst_uri, kNameBuf, "%s/%s", dstdir, bn)) {
        // A cut name would create (and truncate) another database.
        SDB_TRACE("%s: destination name of uri %s in %s exceeds %d characters\n", kFlat, src,
                  dstdir, static_cast<int>(kNameBuf - 1));
        return SDB_ERR_REJECTED;
    }

    DbGuard dest;
    pss2_params_t params = PSS2_PARAMS_DEFAULT_INIT;
    st = pss2_get_params(source.get(), &params);
    if (st != 0) {
        SDB_TRACE("%s: failed to get params. err %s\n", kFlat, status_text(st));
        return st;
    }
    dest.adopt(pss2_open(dst_uri, PSS2_OPEN_CREATE, 0, nullptr, &params, &st), st);
    if (st != 0) {
        SDB_TRACE("%s: failed to create/open uri %s. err %s\n", kFlat, dst_uri, status_text(st));
        return st;
    }
    uint32_t pos_st = 0;
    st = copy_entries(source.get(), dest.get(), dst_uri, &pos_st);
    SDB_TRACE("done with %s of uri %s to %s. ec %x err %x\n", kFlat, src, dst_uri, st, pos_st);
    if (pos_st == PSS2_ITER_END) st = 0;
    // The source is released first; the close persists the copy, and a
    // copy that was not persisted is not a successful snapshot.
    source.close();
    return close_written(dest, kFlat, dst_uri, st);
}

}  // extern "C"
