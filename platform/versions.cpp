// Comparison of software version texts such as "8.1(0)", "7.0(3)I7(5)" or
// "10.2(3)F".
//
// A version text is a sequence of parts: numbers (runs of digits) and words
// (runs of letters), separated by '.', enclosed in parentheses, or simply
// adjacent ("3)I7", "(3)F"). It starts with a number; a '.' stands between
// two parts; parentheses hold at least one part and do not nest. Anything
// else cannot be read.
//
// Two readable texts are compared part by part: numbers by value (any
// length, leading zeros ignored), words by letters without regard to case,
// a number before a word when the kinds differ. When one text runs out of
// parts first, the longer text (with further parts, e.g. a suffix letter) is
// the newer one. Separators carry no weight: "8.1(0)" equals "8.1.0".
#include <cstring>

#include "container.h"

namespace pss_sim {
namespace {

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
inline bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_part_char(char c) {
    return is_digit(c) || is_letter(c);
}
inline char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool readable(const char *s) {
    if (s == nullptr || !is_digit(s[0])) return false;
    bool open = false;
    char prev = '\0';
    for (const char *p = s; *p != '\0'; prev = *p++) {
        const char c = *p;
        if (is_part_char(c)) continue;
        switch (c) {
            case '.':
                if (!(is_part_char(prev) || prev == ')') || !is_part_char(p[1])) return false;
                break;
            case '(':
                if (open || !(is_part_char(prev) || prev == ')') || !is_part_char(p[1]))
                    return false;
                open = true;
                break;
            case ')':
                if (!open || !is_part_char(prev)) return false;
                open = false;
                break;
            default: return false;
        }
    }
    return !open;
}

struct Part {
    const char *at = nullptr;
    size_t len = 0;
    bool number = false;
};

// The next part at or after *p in a readable text; false at its end.
bool next_part(const char **p, Part *part) {
    const char *s = *p;
    while (*s != '\0' && !is_part_char(*s)) ++s;
    if (*s == '\0') return false;
    part->at = s;
    part->number = is_digit(*s);
    bool (*same_kind)(char) = part->number ? is_digit : is_letter;
    while (same_kind(*s)) ++s;
    part->len = static_cast<size_t>(s - part->at);
    *p = s;
    return true;
}

int compare_numbers(Part a, Part b) {
    while (a.len > 1 && a.at[0] == '0') ++a.at, --a.len;
    while (b.len > 1 && b.at[0] == '0') ++b.at, --b.len;
    if (a.len != b.len) return a.len < b.len ? -1 : 1;
    int c = memcmp(a.at, b.at, a.len);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_words(Part a, Part b) {
    const size_t n = a.len < b.len ? a.len : b.len;
    for (size_t i = 0; i < n; ++i) {
        const char x = lower(a.at[i]), y = lower(b.at[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.len == b.len ? 0 : a.len < b.len ? -1 : 1;
}

}  // namespace

int32_t compare_versions(const char *a, const char *b, uint32_t *err) {
    if (!readable(a) || !readable(b)) {
        if (err != nullptr) *err = PSS2_ERR_INVAL;
        return 0;
    }
    if (err != nullptr) *err = 0;
    for (;;) {
        Part pa, pb;
        const bool more_a = next_part(&a, &pa);
        const bool more_b = next_part(&b, &pb);
        if (!more_a || !more_b) return more_a == more_b ? 0 : more_a ? 1 : -1;
        int c;
        if (pa.number != pb.number)
            c = pa.number ? -1 : 1;
        else
            c = pa.number ? compare_numbers(pa, pb) : compare_words(pa, pb);
        if (c != 0) return c;
    }
}

}  // namespace pss_sim
