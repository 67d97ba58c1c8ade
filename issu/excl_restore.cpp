// Re-creation of one exclusive database or view in the volatile store from
// the nonvolatile file that the snapshot wrote for it before the upgrade.
#include <cstdio>

#include <rerido2vore/rerido2vore.h>

#include "handle_guard.h"
#include "issu/issu_internal.h"
#include "pss_store.h"
#include "arg_check.h"
#include "trace.h"

namespace {

constexpr const char kFn[] = "create_excl_pss";

}  // namespace

extern "C" RERIDO_API uint32_t create_excl_pss(const char *uri, const char *baseuri,
                                               const uint8_t *rec, const char *dir) {
    return rerido::issu::create_excl_pss_as(uri, baseuri, rec, dir, nullptr);
}

uint32_t rerido::issu::create_excl_pss_as(const char *uri, const char *baseuri, const uint8_t *rec,
                                          const char *dir, const char *stem) {
    RERIDO_ASSERT_ARG(uri != nullptr && rec != nullptr && dir != nullptr, kFn);

    uint32_t st = PSS2_OK;
    pss2_params_t params = PSS2_PARAMS_DEFAULT_INIT;
    const uint32_t uuid = rec_uuid(rec);

    char dst[kUriBuf];
    char base[kUriBuf];
    char src[kUriBuf];
    if (const uint32_t refused = volatile_name_or_refuse(kFn, dst, uri)) return refused;
    base[0] = '\0';
    if (baseuri != nullptr) {
        if (const uint32_t refused = volatile_name_or_refuse(kFn, base, baseuri)) return refused;
        MLOG("%s: dstbaseuri (%s)\n", kFn, base);
    }
    // The snapshot named the file after the last component of the URI, or
    // the stem it gave it, cut as this cuts it.
    const bool plain = stem == nullptr || stem[0] == '\0';
    snprintf(src, kUriBound, "nonvolatile:%s/%s", dir, plain ? last_component(uri) : stem);
    const char *dst_base = baseuri != nullptr ? base : nullptr;

    rerido::DbGuard srch;
    rerido::DbGuard dsth;
    // Every path but the live destination's ends here: the source is
    // closed before the destination, then the outcome is logged.
    auto finish = [&](uint32_t result) {
        srch.close();
        dsth.close();
        MLOG("%s: uri %s baseuri (%s) srcuri %s ec 0x%x\n", kFn, dst, base, src, result);
        return result;
    };

    srch.adopt(pss2_open(src, PSS2_OPEN_READ, uuid, nullptr, nullptr, &st), st);
    if (st != PSS2_OK) {
        MLOG("%s: failed to open %s uuid %d ec 0x%x\n", kFn, src, static_cast<int>(uuid), st);
        return finish(st);
    }
    st = pss2_get_params(srch.get(), &params);
    if (st != PSS2_OK) {
        MLOG("%s: failed to get params for %s. ec 0x%x\n", kFn, src, st);
        return finish(st);
    }
    dsth.adopt(pss2_open(dst, PSS2_OPEN_CREATE, uuid, dst_base, &params, &st), st);
    if (st == PSS2_ERR_EXISTS) {
        // The destination is there already. If someone holds it open for
        // writing it is live: leave it alone and raise an alert.
        if (is_pss_open_in_write_mode(dst, &st) != 0) {
            SDB_ALERT("SDB: %s: Desturi (%s) is already open\n", kFn, dst);
            return st;
        }
        if (st != PSS2_OK)
            SDB_TRACE("%s: error returned by is_pss2_open_in_write_mode is 0x%x\n", kFn, st);
        dsth.adopt(pss2_open(dst, PSS2_OPEN_WRITE, uuid, dst_base, nullptr, &st), st);
    }
    if (st != PSS2_OK) {
        MLOG("%s: failed to create %s baseuri (%s) uuid %d ec 0x%x\n", kFn, dst, base,
             static_cast<int>(uuid), st);
        return finish(st);
    }
    return finish(pss2_snapshot(srch.get(), dsth.get()));
}
