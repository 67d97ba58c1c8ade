// The failure mark of a snapshot directory.
//
// The snapshot driver closes the metatable on every path, and a closed
// metatable is a complete file, so a complete metatable alone does not say
// that the snapshot finished. A snapshot that answers non-zero therefore
// stores one more record in its metatable before closing it: the failure
// mark. The restore meets it first (its key sorts before every URI) and
// refuses the whole directory; `rerido2vore inspect` reports it.
//
// Key: a 0x00 byte followed by "rerido2vore:snapshot-failed", without a
// terminating NUL. No database URI can produce it (URI keys are
// NUL-terminated strings and never begin with NUL), and a reader that does
// not know the mark refuses it as a malformed entry.
//
// Value (kFailureMarkValueSize bytes, integers most significant byte first):
//   offset 0   status that ended the snapshot
//   offset 4   raw type word of the database in progress (0: none known)
//   offset 8   URI of the database in progress, NUL-terminated, at most
//              255 bytes of it, zero-filled to the end ("" when none known)
//
// Building and reading the mark needs no heap: it must be written when an
// allocation has just failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "byte_order.h"

namespace rerido {

inline constexpr char kFailureMarkKey[] = "\0rerido2vore:snapshot-failed";
// The key's length: the leading 0x00 and the text, no terminating NUL.
inline constexpr uint32_t kFailureMarkKeyLen = sizeof kFailureMarkKey - 1;
inline constexpr size_t kFailureMarkUriField = 256;
inline constexpr uint32_t kFailureMarkValueSize = 8 + kFailureMarkUriField;

struct FailureMark {
    uint32_t status = 0;
    uint32_t raw_type = 0;
    char uri[kFailureMarkUriField] = {0};
};

// True when a metatable key is the failure mark's.
inline bool is_failure_mark_key(const void *key, uint32_t len) {
    return key != nullptr && len == kFailureMarkKeyLen &&
           std::memcmp(key, kFailureMarkKey, kFailureMarkKeyLen) == 0;
}

// Fills value (kFailureMarkValueSize bytes). uri may be null.
inline void encode_failure_mark(uint8_t *value, uint32_t status, uint32_t raw_type,
                                const char *uri) {
    std::memset(value, 0, kFailureMarkValueSize);
    put_be32(value, status);
    put_be32(value + 4, raw_type);
    if (uri != nullptr) {
        size_t n = strnlen(uri, kFailureMarkUriField - 1);
        std::memcpy(value + 8, uri, n);
    }
}

// Reads a mark's value; false when it is too short to be one. The URI is
// read within its field only.
inline bool decode_failure_mark(const void *value, uint32_t len, FailureMark *out) {
    if (value == nullptr || len < kFailureMarkValueSize) return false;
    const auto *v = static_cast<const uint8_t *>(value);
    out->status = get_be32(v);
    out->raw_type = get_be32(v + 4);
    const char *u = reinterpret_cast<const char *>(v + 8);
    size_t n = strnlen(u, kFailureMarkUriField - 1);
    std::memcpy(out->uri, u, n);
    out->uri[n] = '\0';
    return true;
}

}  // namespace rerido
