// The byte layout of the stand-in's file container (described at the top of
// container.cpp), shared by the container's reader and writer and by the
// walk that explains a damaged file (sim_verify_detail.cpp): the constants
// of each container version and its big-endian integers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pss_sim::format {

inline constexpr unsigned char kMagic[8] = {0x89, 'P', 'S', 'S', 'C', 'N', 'T', '\n'};
inline constexpr size_t kPrelude = 16;                   // magic, version, body length
inline constexpr size_t kHeaderFixedBody = 12 + 20 + 4;  // kind .. URI count
inline constexpr size_t kMaxHeaderBody = 64 * 1024;      // far above any real header
inline constexpr size_t kCrcSize = 4;
inline constexpr unsigned char kEndFrame = 'E';
inline constexpr size_t kEndMark = 1 + 8 + kCrcSize;  // frame, record count, crc

// Version 1: every record framed and checksummed on its own.
inline constexpr uint32_t kVersion1 = 1;
inline constexpr unsigned char kRecordFrame = 'R';
inline constexpr size_t kRecordHead = 10;  // frame, tag, two lengths

inline bool known_version(uint32_t v) {
    return v == kVersion1;
}

inline void put16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline void put64(unsigned char *p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p + 4, static_cast<uint32_t>(v));
}
inline uint16_t get16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t get32(const unsigned char *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint64_t get64(const unsigned char *p) {
    return uint64_t{get32(p)} << 32 | get32(p + 4);
}

}  // namespace pss_sim::format
