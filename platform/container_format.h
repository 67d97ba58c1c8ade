// The byte layout of the stand-in's file container (described at the top of
// container.cpp), shared by the container's reader and writer and by the
// walk that explains a damaged file (sim_verify_detail.cpp): the constants
// of each container version, big-endian integers and the varints of
// version 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pss_sim::format {

inline constexpr unsigned char kMagic[8] = {0x89, 'P', 'S', 'S', 'C', 'N', 'T', '\n'};
inline constexpr size_t kPrelude = 16;                   // magic, version, body length
inline constexpr size_t kHeaderFixedBody = 12 + 20 + 4;  // kind .. URI count
inline constexpr size_t kMaxHeaderBody = 64 * 1024;      // far above any real header
inline constexpr size_t kCrcSize = 4;
inline constexpr unsigned char kEndFrame = 'E';
inline constexpr size_t kEndMark = 1 + 8 + kCrcSize;  // frame, record count, crc

// Version 1: every record framed and checksummed on its own. Read, no
// longer written.
inline constexpr uint32_t kVersion1 = 1;
inline constexpr unsigned char kRecordFrame = 'R';
inline constexpr size_t kRecordHead = 10;  // frame, tag, two lengths

// Version 2: records in blocks, one crc per block. What the writer writes.
inline constexpr uint32_t kVersion2 = 2;
inline constexpr unsigned char kBlockFrame = 'B';
inline constexpr size_t kBlockHead = 1 + 8;                   // frame, payload length
inline constexpr size_t kMaxVarint = 5;                       // a 32-bit length
inline constexpr size_t kMaxRecordHead = 1 + 2 * kMaxVarint;  // tag, two lengths

inline bool known_version(uint32_t v) {
    return v == kVersion1 || v == kVersion2;
}

// File kinds (container.h, FileKind) whose records are the entries of one
// table, loaded as they stand: a nonvolatile database, a flat file and a
// type-7 file. A whole-LSDB flat file holds records of several tags.
inline constexpr uint32_t kKindDatabase = 1, kKindFlatFile = 2, kKindMksdb = 4;
inline bool kind_holds_entries(uint32_t kind) {
    return kind == kKindDatabase || kind == kKindFlatFile || kind == kKindMksdb;
}

// The rule a table's records keep: tag 0, a key of 1 to maxkeysz bytes and
// a value of at most maxvalsz, keys strictly rising (prev_key: the record
// before, or nullptr for the first). A file breaking it is damaged, however
// sound its checksums: the writer never writes such a record.
inline bool entry_fits_table(unsigned char tag, const unsigned char *key, uint64_t klen,
                             uint64_t vlen, uint32_t maxkeysz, uint32_t maxvalsz,
                             const unsigned char *prev_key, uint64_t prev_len) {
    if (tag != 0 || klen == 0 || klen > maxkeysz || vlen > maxvalsz) return false;
    if (prev_key == nullptr) return true;
    const uint64_t n = prev_len < klen ? prev_len : klen;
    const int c = std::memcmp(prev_key, key, static_cast<size_t>(n));
    return c != 0 ? c < 0 : prev_len < klen;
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

// Unsigned LEB128: seven bits a byte, least significant first, the top bit
// set on every byte but the last. Bytes that put_varint writes for v.
inline size_t varint_size(uint32_t v) {
    size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
}
// Writes v at p; returns the end of what it wrote.
inline unsigned char *put_varint(unsigned char *p, uint32_t v) {
    for (; v >= 0x80; v >>= 7) *p++ = static_cast<unsigned char>(v | 0x80);
    *p++ = static_cast<unsigned char>(v);
    return p;
}
// Reads a varint from *p, not past end, into *v and moves *p past it. Only
// the shortest form of a value below 2^32 is read: false for one that runs
// into end, is longer than kMaxVarint bytes, exceeds 32 bits or ends in a
// zero byte after the first.
inline bool get_varint(const unsigned char **p, const unsigned char *end, uint32_t *v) {
    const unsigned char *q = *p;
    if (q == end) return false;
    uint32_t b = *q++;
    if (b < 0x80) {
        *v = b;
        *p = q;
        return true;
    }
    uint32_t out = b & 0x7f;
    for (unsigned shift = 7;; shift += 7) {
        if (q == end) return false;
        b = *q++;
        // The fifth byte holds the top four bits and ends the varint.
        if (shift == 28 && b > 0x0f) return false;
        out |= (b & 0x7f) << shift;
        if (b < 0x80) {
            if (b == 0) return false;
            *v = out;
            *p = q;
            return true;
        }
    }
}

}  // namespace pss_sim::format
