// CRC-32C for the file container. The hardware path runs three independent
// crc32 streams over adjacent blocks (the instruction's latency is three
// times its throughput) and joins them with precomputed "append n zero
// bytes" operators, so buffers from a couple of hundred bytes up (a typical
// record) are checksummed at several bytes per cycle. The portable path is
// slicing-by-8 over compile-time tables.
#include "crc32c.h"

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace pss_sim {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli polynomial

struct SliceTables {
    uint32_t t[8][256];
};

constexpr SliceTables make_slice_tables() {
    SliceTables s{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
        s.t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
        for (int k = 1; k < 8; ++k) s.t[k][n] = (s.t[k - 1][n] >> 8) ^ s.t[0][s.t[k - 1][n] & 0xff];
    return s;
}

constexpr SliceTables kSlice = make_slice_tables();

inline uint32_t load_le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t portable(uint32_t crc, const unsigned char *p, size_t len) {
    const auto &t = kSlice.t;
    uint32_t c = ~crc;
    while (len >= 8) {
        uint32_t lo = c ^ load_le32(p);
        uint32_t hi = load_le32(p + 4);
        c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
            t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len-- > 0) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xff];
    return ~c;
}

#if defined(__x86_64__)

// Block lengths of the interleaved streams; powers of two.
constexpr size_t kLong = 8192;
constexpr size_t kShort = 256;
constexpr size_t kTiny = 64;

// Operators over GF(2): a 32x32 bit matrix as 32 column words.
constexpr uint32_t gf2_times(const uint32_t *mat, uint32_t vec) {
    uint32_t sum = 0;
    for (; vec != 0; vec >>= 1, ++mat)
        if (vec & 1) sum ^= *mat;
    return sum;
}

constexpr void gf2_square(uint32_t *square, const uint32_t *mat) {
    for (int n = 0; n < 32; ++n) square[n] = gf2_times(mat, mat[n]);
}

// Table form of the operator that appends len zero bytes (len a power of
// two) to a raw CRC register: one lookup per byte of the register.
struct ShiftTable {
    uint32_t t[4][256];

    uint32_t shift(uint32_t crc) const {
        return t[0][crc & 0xff] ^ t[1][(crc >> 8) & 0xff] ^ t[2][(crc >> 16) & 0xff] ^
               t[3][crc >> 24];
    }
};

// Built by the compiler: at run time the tables would cost every process a
// fifth of a millisecond on its first checksum, more than checksumming a
// few megabytes.
constexpr ShiftTable make_shift_table(size_t len) {
    uint32_t odd[32] = {}, even[32] = {};
    odd[0] = kPoly;  // one zero bit
    for (int n = 1; n < 32; ++n) odd[n] = 1u << (n - 1);
    gf2_square(even, odd);  // two zero bits
    gf2_square(odd, even);  // four zero bits
    const uint32_t *op = odd;
    // Each squaring doubles the count: 8 bits (one byte), then 2, 4, ...
    for (;;) {
        gf2_square(even, odd);
        op = even;
        len >>= 1;
        if (len == 0) break;
        gf2_square(odd, even);
        op = odd;
        len >>= 1;
        if (len == 0) break;
    }
    ShiftTable s{};
    for (uint32_t n = 0; n < 256; ++n) {
        s.t[0][n] = gf2_times(op, n);
        s.t[1][n] = gf2_times(op, n << 8);
        s.t[2][n] = gf2_times(op, n << 16);
        s.t[3][n] = gf2_times(op, n << 24);
    }
    return s;
}

constexpr ShiftTable kShiftLong = make_shift_table(kLong);
constexpr ShiftTable kShiftShort = make_shift_table(kShort);
constexpr ShiftTable kShiftTiny = make_shift_table(kTiny);

inline uint64_t load64(const unsigned char *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Consumes whole runs of three adjacent blocks of Block bytes: three
// independent crc32 streams, one per block, joined by the operator that
// appends Block zero bytes (shift). *c is the running raw register.
template <size_t Block>
__attribute__((target("sse4.2"))) inline void interleaved(const ShiftTable &shift, uint64_t *c,
                                                          const unsigned char **pp, size_t *len) {
    const unsigned char *p = *pp;
    uint64_t c0 = *c;
    while (*len >= 3 * Block) {
        uint64_t c1 = 0, c2 = 0;
        const unsigned char *end = p + Block;
        do {
            c0 = _mm_crc32_u64(c0, load64(p));
            c1 = _mm_crc32_u64(c1, load64(p + Block));
            c2 = _mm_crc32_u64(c2, load64(p + 2 * Block));
            p += 8;
        } while (p < end);
        c0 = shift.shift(static_cast<uint32_t>(c0)) ^ c1;
        c0 = shift.shift(static_cast<uint32_t>(c0)) ^ c2;
        p += 2 * Block;
        *len -= 3 * Block;
    }
    *c = c0;
    *pp = p;
}

__attribute__((target("sse4.2"))) uint32_t hardware(uint32_t crc, const unsigned char *p,
                                                    size_t len) {
    // Unaligned 8-byte loads cost nothing extra here, so short inputs (most
    // records are a few dozen bytes) go straight to the word loop.
    uint64_t c0 = static_cast<uint32_t>(~crc);
    if (len >= 3 * kTiny) {
        interleaved<kLong>(kShiftLong, &c0, &p, &len);
        interleaved<kShort>(kShiftShort, &c0, &p, &len);
        interleaved<kTiny>(kShiftTiny, &c0, &p, &len);
    }
    while (len >= 8) {
        c0 = _mm_crc32_u64(c0, load64(p));
        p += 8;
        len -= 8;
    }
    uint32_t c = static_cast<uint32_t>(c0);
    if (len & 4) {
        uint32_t w;
        std::memcpy(&w, p, sizeof w);
        c = _mm_crc32_u32(c, w);
        p += 4;
    }
    if (len & 2) {
        uint16_t h;
        std::memcpy(&h, p, sizeof h);
        c = _mm_crc32_u16(c, h);
        p += 2;
    }
    if (len & 1) c = _mm_crc32_u8(c, *p);
    return ~c;
}

bool detect_hardware() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
}

#else

bool detect_hardware() {
    return false;
}

#endif

// Decided once when the stand-in is loaded.
const bool g_hardware = detect_hardware();

inline bool use_hardware() {
    return g_hardware;
}

}  // namespace

uint32_t crc32c(uint32_t crc, const void *data, size_t len) {
    const auto *p = static_cast<const unsigned char *>(data);
#if defined(__x86_64__)
    if (use_hardware()) return hardware(crc, p, len);
#endif
    return portable(crc, p, len);
}

uint32_t crc32c_portable(uint32_t crc, const void *data, size_t len) {
    return portable(crc, static_cast<const unsigned char *>(data), len);
}

bool crc32c_hardware() {
    return use_hardware();
}

}  // namespace pss_sim
