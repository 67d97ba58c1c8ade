// Container files built byte by byte, by the layout described at the top of
// platform/container.cpp, with every crc right so that only what a test
// sets wrong is wrong. Tests outside platform/ include it as
// "tests/container_bytes.h".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "container.h"
#include "crc32c.h"

namespace container_bytes {

inline std::string be16(uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
inline std::string be64(uint64_t v) {
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}
// Unsigned LEB128 of any value (the reader takes only values below 2^32).
inline std::string varint(uint64_t v) {
    std::string out;
    for (; v >= 0x80; v >>= 7) out += static_cast<char>(v | 0x80);
    return out + static_cast<char>(v);
}

// The big-endian integer of n bytes at at in bytes.
inline uint64_t get_be(const std::string &bytes, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(bytes.at(at + i));
    return v;
}
// The length of a file's prelude, header body and header crc: where its
// records begin.
inline size_t header_size(const std::string &file) {
    return 16 + static_cast<size_t>(get_be(file, 12, 4)) + 4;
}

// A record of a version-2 block: tag, key and value lengths as varints,
// key, value.
inline std::string record2(const std::string &key, const std::string &val, uint8_t tag = 0) {
    return static_cast<char>(tag) + varint(key.size()) + varint(val.size()) + key + val;
}

// The header body of h: kind, raw type, uuid, parameter record, URIs.
inline std::string header_body(const pss_sim::FileHeader &h) {
    std::string b = be32(static_cast<uint32_t>(h.kind)) + be32(h.raw_type) + be32(h.uuid) +
                    be32(h.params.maxkeysz) + be32(h.params.maxvalsz) + be16(h.params.maxndkey) +
                    be16(h.params.field4) + be32(h.params.field5) + be32(h.params.field6) +
                    be32(static_cast<uint32_t>(h.uris.size()));
    for (const std::string &u : h.uris) b += be32(static_cast<uint32_t>(u.size())) + u;
    return b;
}

// The header of an exclusive database's file owned by uuid with the limits
// maxkeysz and maxvalsz (maxndkey 26, the other fields the store's default).
inline pss_sim::FileHeader table_header(uint32_t uuid, uint32_t maxkeysz, uint32_t maxvalsz) {
    pss_sim::FileHeader h;
    h.kind = pss_sim::FileKind::Database;
    h.raw_type = PSS2_TYPE_EXCL;
    h.uuid = uuid;
    h.params = pss2_params_t{maxkeysz, maxvalsz, 26u, 0u, 0u, 2000u};
    return h;
}

struct Crafted {
    std::string bytes;
    uint32_t chain = 0;

    // The prelude of container version `version`, body and the header's
    // crc; body_len, when set, is claimed instead of the body's length.
    static Crafted with_body(uint32_t version, const std::string &body, uint32_t body_len = 0) {
        Crafted c;
        c.bytes = std::string("\x89PSSCNT\n", 8) + be32(version) +
                  be32(body_len ? body_len : static_cast<uint32_t>(body.size())) + body;
        c.chain = pss_sim::crc32c(0, c.bytes.data(), c.bytes.size());
        c.bytes += be32(c.chain);
        return c;
    }
    static Crafted of(uint32_t version, const pss_sim::FileHeader &h) {
        return with_body(version, header_body(h));
    }

    // Version 1: one record and its crc.
    Crafted &record(const std::string &key, const std::string &val, uint8_t tag = 0) {
        return record_claiming(key, val, static_cast<uint32_t>(key.size()),
                               static_cast<uint32_t>(val.size()), tag);
    }
    Crafted &record_claiming(const std::string &key, const std::string &val, uint32_t klen,
                             uint32_t vlen, uint8_t tag = 0) {
        std::string r =
            std::string(1, 'R') + static_cast<char>(tag) + be32(klen) + be32(vlen) + key + val;
        chain = pss_sim::crc32c(chain, r.data(), r.size());
        bytes += r + be32(chain);
        return *this;
    }

    // Version 2: a block holding payload (records made by record2), with
    // claimed, when given, as its length.
    Crafted &block(const std::string &payload, std::optional<uint64_t> claimed = {}) {
        std::string b = "B" + be64(claimed.value_or(payload.size())) + payload;
        chain = pss_sim::crc32c(chain, b.data(), b.size());
        bytes += b + be32(chain);
        return *this;
    }

    // The end mark, in either version.
    Crafted &end(uint64_t count) {
        std::string e = "E" + be64(count);
        bytes += e + be32(pss_sim::crc32c(chain, e.data(), e.size()));
        return *this;
    }
};

// The file at path read by the container reader and built again as a
// version-1 file with the same header and records, as the writer wrote it
// before version 2; empty when the reader refuses the file.
inline std::string as_version1(const std::string &path) {
    std::unique_ptr<pss_sim::ContainerReader> r;
    if (pss_sim::ContainerReader::open(path, &r) != 0) return {};
    Crafted c = Crafted::of(1, r->header());
    pss_sim::Record rec;
    uint64_t n = 0;
    uint32_t st;
    while ((st = r->next(&rec)) == 0) {
        c.record(std::string(rec.key), std::string(rec.val), rec.tag);
        ++n;
    }
    if (st != PSS2_ITER_END) return {};
    return c.end(n).bytes;
}

}  // namespace container_bytes
