// Classification of databases (global or local) and the URI helpers of the
// shared-database engine.
#include <strings.h>

#include <cstring>

#include "infra/pss/shared/sdb_gsync.h"
#include "arg_check.h"
#include "trace.h"

namespace rerido::sdb {

const char *base_name(const char *uri) {
    if (uri == nullptr) return "";
    const char *colon = std::strchr(uri, ':');
    const char *rest = colon != nullptr ? colon + 1 : uri;
    SDB_CHECKPOINT(253);
    const char *slash = std::strrchr(rest, '/');
    return slash != nullptr ? slash + 1 : rest;
}

Scheme recognise_scheme(const char *uri) {
    if (uri == nullptr) return Scheme::Unknown;
    size_t len = strnlen(uri, 256);
    if (len < 1 || len > 255) return Scheme::Unknown;
    // Tried in this order; the first match decides.
    static const struct {
        const char *prefix;
        Scheme scheme;
    } kSchemes[] = {
        {"volatile:", Scheme::Volatile}, {"nonvolatile:", Scheme::Nonvolatile},
        {"ramfs:", Scheme::Ramfs},       {"readonly:", Scheme::Readonly},
        {"sync:", Scheme::Sync},         {"flatfile:", Scheme::Flatfile},
    };
    for (const auto &s : kSchemes)
        if (strncasecmp(uri, s.prefix, std::strlen(s.prefix)) == 0) return s.scheme;
    return Scheme::Unknown;
}

namespace {

constexpr const char kIsGlobal[] = "is_global_pss";

}  // namespace

int32_t classify_global(const char *uri, uint32_t *uuid, uint32_t *status) {
    uint32_t st = 0;
    uint32_t type = pss2_get_psstype(uri, uuid, &st);
    SDB_TRACE("%s: pss %s type %s err %s uuid %d\n", kIsGlobal, uri, type_text(type),
              status_text(st), uuid != nullptr ? static_cast<int>(*uuid) : 0);
    if (status != nullptr) *status = st;
    if ((type & 0xffffu) == PSS2_TYPE_GSDB) return 0;
    if ((type & PSS2_TYPE_GLOBAL_FLAG) != 0) return 0;
    return -1;
}

}  // namespace rerido::sdb

using namespace rerido::sdb;

extern "C" {

// 0 answers "global" (GSDB, or the global flag set), -1 "not global": the
// callers refuse a database when the answer is 0.
RERIDO_API int32_t is_global_pss(const char *uri, uint32_t *uuid) {
    RERIDO_ASSERT_ARG_WITH(uri != nullptr, -1, SDB_TRACE, "%s: invalid arguments\n", kIsGlobal);
    return classify_global(uri, uuid, nullptr);
}

RERIDO_API uint32_t is_gsync_reqd(void) {
    return 0;
}

}  // extern "C"
