// Small helpers of the shared-database engine: its allocator, name
// formatting and status texts.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "infra/pss/shared/sdb_gsync.h"

namespace rerido::sdb {

MallocFn g_malloc = malloc;

bool format_name(char *buf, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, kNameBuf, fmt, ap);
    va_end(ap);
    if (n < 0) {
        buf[0] = '\0';
        return false;
    }
    return static_cast<size_t>(n) < kNameBuf;
}

const char *status_text(uint32_t status) {
    const char *s = syserr2str(status);
    return s != nullptr ? s : "unknown error";
}

const char *type_text(uint32_t type) {
    const char *s = pss2_type2str(type);
    return s != nullptr ? s : "unknown type";
}

}  // namespace rerido::sdb
