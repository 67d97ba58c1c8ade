// Short exported entry points of the upgrade snapshot and restore.
#include "issu/issu_internal.h"
#include "arg_check.h"
#include "trace.h"

namespace {

constexpr const char kCreateGsdb[] = "create_gsdb";

}  // namespace

extern "C" {

// The LSDB snapshot for callers outside the engine: the arguments go to the
// engine unchanged, which checks them, and its status comes back unchanged.
RERIDO_API uint32_t sdb_write_snapshot(const char *src, const char *dst, uint32_t uuid) {
    return _sdb_write_snapshot(src, dst, uuid);
}

// GSDBs are kept by the global synchronisation itself; nothing is written.
RERIDO_API uint32_t write_gsdb_snapshot(const struct uriinfo * /*info*/, const char * /*dir*/) {
    return PSS2_OK;
}

// Every database but a GSDB gets a metatable entry.
RERIDO_API int is_uriinfo_in_metatable_required(uint32_t type) {
    return type != PSS2_TYPE_GSDB ? 1 : 0;
}

// GSDBs are not rebuilt from the snapshot; only the store-library trace
// notes the entry.
RERIDO_API uint32_t create_gsdb(const char *uri, const char * /*baseuri*/, const uint8_t * /*rec*/,
                                const char * /*dir*/) {
    RERIDO_ASSERT_ARG_WITH(uri != nullptr, SDB_ERR_REJECTED, PSS_TRACE, "%s: rejected null uri\n",
                           kCreateGsdb);
    PSS_TRACE("%s: create gsdb %s skipped.\n", kCreateGsdb, uri);
    return PSS2_OK;
}

}  // extern "C"
