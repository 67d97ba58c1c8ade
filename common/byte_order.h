// Integers of the library's byte formats (metatable records, view-snapshot
// records) are most significant byte first, whatever the host's order.
#pragma once

#include <cstdint>

namespace rerido {

inline void put_be32(void *dst, uint32_t v) {
    auto *p = static_cast<unsigned char *>(dst);
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline uint32_t get_be32(const void *src) {
    const auto *p = static_cast<const unsigned char *>(src);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace rerido
