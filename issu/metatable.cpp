// The snapshot metatable: the index of a snapshot directory, one entry per
// database to rebuild after the upgrade. Key: the database's URI with its
// NUL; value: a 268-byte record whose integers are written most significant
// byte first, whatever the host's order, because the restore side reads the
// same bytes.
#include <cstring>

#include "issu/issu_internal.h"
#include "issu/snapshot_names.h"
#include "arg_check.h"
#include "trace.h"

using namespace rerido;
using namespace rerido::issu;

namespace {

constexpr const char kCreateMetatable[] = "create_nonvol_metatable";
constexpr const char kAddToMetatable[] = "add_uriinfo_to_metatable";

}  // namespace

extern "C" {

RERIDO_API uint32_t create_nonvol_metatable(const char *dir, pss2_db_t **handle) {
    RERIDO_ASSERT_ARG_WITH(dir != nullptr && handle != nullptr, SDB_ERR_REJECTED, MLOG,
                           "%s: rejected null argument (dir %s, handle %s)\n", kCreateMetatable,
                           dir == nullptr ? "null" : "set", handle == nullptr ? "null" : "set");
    // Every file of the snapshot is named inside dir; a directory so long that
    // the metatable's own name is cut would spill names into another one.
    char uri[kUriBuf];
    if (!format_metatable_uri(uri, dir)) return refuse_cut_name(kCreateMetatable, uri);

    pss2_params_t params = PSS2_PARAMS_DEFAULT_INIT;
    params.maxkeysz = 255;
    params.maxvalsz = PSS2_METATABLE_REC_SIZE;
    params.maxndkey = 65535;

    uint32_t st = PSS2_OK;
    pss2_db_t *h = pss2_open(uri, PSS2_OPEN_CREATE, 0, nullptr, &params, &st);
    MLOG("%s: create uri %s ec 0x%x\n", kCreateMetatable, uri, st);
    if (st == PSS2_OK) *handle = h;
    return st;
}

RERIDO_API uint32_t add_uriinfo_to_metatable(pss2_db_t *handle, const struct uriinfo *info) {
    RERIDO_ASSERT_ARG(handle != nullptr && info != nullptr && info->uri != nullptr,
                      kAddToMetatable);
    uint8_t rec[PSS2_METATABLE_REC_SIZE];
    std::memset(rec, 0, sizeof rec);
    put_be32(rec + PSS2_METATABLE_OFF_TYPE, info->type);
    put_be32(rec + PSS2_METATABLE_OFF_UUID, info->uuid);
    if (info->baseuri != nullptr) {
        // At most 255 bytes; the rest of the field, its last byte included,
        // stays zero.
        size_t n = strnlen(info->baseuri, PSS2_METATABLE_BASEURI_SIZE - 1);
        std::memcpy(rec + PSS2_METATABLE_OFF_BASEURI, info->baseuri, n);
    }
    put_be32(rec + PSS2_METATABLE_OFF_FILEKIND, info->filekind);

    pss2_datum_t key{const_cast<char *>(info->uri),
                     static_cast<uint32_t>(std::strlen(info->uri) + 1)};
    pss2_datum_t val{rec, PSS2_METATABLE_REC_SIZE};
    return pss2_store(handle, &key, &val);
}

}  // extern "C"
