#include "name_format.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace rerido {

namespace {

// Appends n bytes to the name being built; what passes the bound is cut
// but still counted, as vsnprintf counts it.
struct NameOut {
    char *buf;
    size_t bound;
    size_t len = 0;

    void add(const char *p, size_t n) {
        if (len + 1 < bound) {
            const size_t room = bound - 1 - len;
            std::memcpy(buf + len, p, n < room ? n : room);
        }
        len += n;
    }
    void end() {
        if (bound > 0) buf[len < bound ? len : bound - 1] = '\0';
    }
};

// Whether fmt converts nothing but strings (%s) and percent signs (%%):
// every name format of the library does, and those are built here without
// the printf machinery, which was most of the cost of naming a file.
bool strings_only(const char *fmt) {
    for (const char *p = std::strchr(fmt, '%'); p != nullptr; p = std::strchr(p + 2, '%')) {
        if (p[1] != 's' && p[1] != '%') return false;
    }
    return true;
}

}  // namespace

bool format_name(char *buf, size_t bound, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (!strings_only(fmt)) {
        const int n = vsnprintf(buf, bound, fmt, ap);
        va_end(ap);
        if (n < 0) {
            buf[0] = '\0';
            return false;
        }
        return static_cast<size_t>(n) < bound;
    }
    NameOut out{buf, bound};
    for (const char *p = fmt; *p != '\0';) {
        const char *pct = std::strchr(p, '%');
        if (pct == nullptr) {
            out.add(p, std::strlen(p));
            break;
        }
        out.add(p, static_cast<size_t>(pct - p));
        if (pct[1] == '%') {
            out.add("%", 1);
        } else {
            const char *s = va_arg(ap, const char *);
            if (s == nullptr) s = "(null)";  // as the C library prints it
            out.add(s, std::strlen(s));
        }
        p = pct + 2;
    }
    va_end(ap);
    out.end();
    return out.len < bound;
}

}  // namespace rerido
