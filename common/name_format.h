// The one formatter of database and file names. Every name the library
// builds goes into a fixed buffer with a fixed bound, so a name longer than
// its buffer is cut the same way by every writer and reader of a snapshot.
#pragma once

#include <cstddef>

namespace rerido {

// Formats into buf with the given bound (at most bound - 1 characters
// remain). False when the text was cut (the cut text stays in buf), or when
// it could not be formatted (buf then holds ""): a cut name designates
// another database or file than the one meant, so the callers of the names
// that must never be cut refuse it.
bool format_name(char *buf, size_t bound, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace rerido
