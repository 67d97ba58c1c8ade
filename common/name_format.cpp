#include "name_format.h"

#include <cstdarg>
#include <cstdio>

namespace rerido {

bool format_name(char *buf, size_t bound, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, bound, fmt, ap);
    va_end(ap);
    if (n < 0) {
        buf[0] = '\0';
        return false;
    }
    return static_cast<size_t>(n) < bound;
}

}  // namespace rerido
