// Snapshot of one exclusive database or view: the store copies the volatile
// database whole into nonvolatile:<dir>/<last component of its uri>, created
// with the source's parameters within the limits the restore side accepts.
#include <cstring>

#include "issu/issu_internal.h"
#include "issu/snapshot_names.h"
#include "handle_guard.h"
#include "arg_check.h"
#include "trace.h"

using namespace rerido::issu;

namespace {

constexpr uint32_t kMaxKeySize = 2048;
constexpr uint32_t kMaxValSize = 65000;
constexpr uint16_t kDestMaxNdKey = 26;
constexpr const char kFn[] = "write_excl_pss_or_view";

}  // namespace

extern "C" {

RERIDO_API uint32_t write_excl_pss_or_view(const struct uriinfo *info, const char *dir) {
    return write_excl_pss_or_view_as(info, dir, nullptr);
}

}  // extern "C"

uint32_t rerido::issu::write_excl_pss_or_view_as(const struct uriinfo *info, const char *dir,
                                                 const char *stem) {
    RERIDO_ASSERT_ARG(info != nullptr && info->uri != nullptr && dir != nullptr, kFn);
    char dest[kUriBuf];
    char src[kUriBuf];
    char base[kUriBuf];
    format_excl_destination(dest, dir, stem == nullptr || stem[0] == '\0' ? info->uri : stem);
    if (const uint32_t refused = volatile_name_or_refuse(kFn, src, info->uri)) return refused;
    base[0] = '\0';
    const bool has_base = info->baseuri != nullptr && strnlen(info->baseuri, kUriBound) > 0;
    if (has_base) {
        if (const uint32_t refused = volatile_name_or_refuse(kFn, base, info->baseuri))
            return refused;
    }

    MLOG("%s: uri %s baseuri %s uuid %d\n", kFn, src, base, info->uuid);

    uint32_t st = PSS2_OK;
    rerido::DbGuard srch;
    srch.adopt(pss2_open(src, PSS2_OPEN_READ, info->uuid, has_base ? base : nullptr, nullptr, &st),
               st);
    if (st != PSS2_OK) {
        MLOG("%s: failed to open %s. uuid %d, ec 0x%x\n", kFn, src, info->uuid, st);
        return st;
    }

    pss2_params_t params = PSS2_PARAMS_DEFAULT_INIT;
    st = pss2_get_params(srch.get(), &params);
    if (st != PSS2_OK) {
        MLOG("%s: failed to get params for %s. ec 0x%x\n", kFn, src, st);
        MLOG("%s: srcpss params maxkeysz=%d,maxvalsz=%d,maxndkey=%d,  ec 0x%x\n", kFn,
             params.maxkeysz, params.maxvalsz, params.maxndkey, st);
        return st;
    }
    if (params.maxkeysz > kMaxKeySize || params.maxvalsz > kMaxValSize)
        MLOG("%s: pss2_get_params maxkeysz=%d, maxvalsz=%d\n", kFn, params.maxkeysz,
             params.maxvalsz);
    if (params.maxkeysz > kMaxKeySize) params.maxkeysz = kMaxKeySize;
    if (params.maxvalsz > kMaxValSize) params.maxvalsz = kMaxValSize;
    params.maxndkey = kDestMaxNdKey;

    rerido::DbGuard dsth;
    dsth.adopt(pss2_open(dest, PSS2_OPEN_CREATE, info->uuid, nullptr, &params, &st), st);
    if (st != PSS2_OK) {
        MLOG("%s: failed to open %s. uuid %d, ec 0x%x\n", kFn, dest, info->uuid, st);
        return st;
    }

    st = pss2_snapshot(srch.get(), dsth.get());
    if (st != PSS2_OK) MLOG("%s: failed to pss2_snapshot vol to nonvol: ec 0x%x\n", kFn, st);

    // The source is released first. Closing the destination is what makes
    // the file complete; a close that cannot persist it leaves a file the
    // restore refuses, so it fails the snapshot of this database.
    srch.close();
    return dsth.close_written(
        st, [&](uint32_t cst) { MLOG("%s: failed to close %s. ec 0x%x\n", kFn, dest, cst); });
}
