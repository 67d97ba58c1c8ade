// The explanation of a damaged container file: which check fails first and
// at which offset. The reader (container.cpp) only answers "damaged"; an
// operator checking a snapshot wants to know whether a file was cut short,
// never finished, or changed. The file is walked here with pread, frame by
// frame, by the layout described at the top of container.cpp, so nothing
// of a large file is held beyond one buffer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "container_format.h"
#include "crc32c.h"
#include "pss_sim.h"

namespace {

using namespace pss_sim::format;

constexpr size_t kChunk = size_t{1} << 20;

class Walk {
public:
    Walk(int fd, uint64_t size) : fd_(fd), size_(size) {}

    // Reads n bytes at off (the caller has checked they are in the file).
    bool read_at(uint64_t off, void *buf, size_t n) const {
        auto *p = static_cast<unsigned char *>(buf);
        while (n > 0) {
            ssize_t got = pread(fd_, p, n, static_cast<off_t>(off));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            p += got;
            off += static_cast<uint64_t>(got);
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    // Continues crc over len bytes at off, a chunk at a time.
    bool crc_of(uint64_t off, uint64_t len, uint32_t *crc) {
        if (chunk_.empty()) chunk_.resize(kChunk);
        while (len > 0) {
            size_t n = len < kChunk ? static_cast<size_t>(len) : kChunk;
            if (!read_at(off, chunk_.data(), n)) return false;
            *crc = pss_sim::crc32c(*crc, chunk_.data(), n);
            off += n;
            len -= n;
        }
        return true;
    }
    bool fits(uint64_t off, uint64_t n) const { return off <= size_ && n <= size_ - off; }
    uint64_t size() const { return size_; }

private:
    int fd_;
    uint64_t size_;
    std::vector<unsigned char> chunk_;
};

// The rule of a table's entries (entry_fits_table), followed
// across the records of a file whose kind holds entries.
struct EntryRule {
    bool applies = false;
    uint32_t maxkeysz = 0, maxvalsz = 0;
    std::string prev;
    bool first = true;

    // Reads the key of klen bytes at off and checks the record.
    bool fits(Walk &w, unsigned char tag, uint64_t off, uint64_t klen, uint64_t vlen,
              bool *io_error) {
        if (!applies) return true;
        if (klen == 0 || klen > maxkeysz) return false;
        std::string key(static_cast<size_t>(klen), '\0');
        if (!w.read_at(off, key.data(), key.size())) {
            *io_error = true;
            return false;
        }
        const auto *k = reinterpret_cast<const unsigned char *>(key.data());
        const auto *p = reinterpret_cast<const unsigned char *>(prev.data());
        if (!entry_fits_table(tag, k, klen, vlen, maxkeysz, maxvalsz, first ? nullptr : p,
                              prev.size()))
            return false;
        prev.swap(key);
        first = false;
        return true;
    }
};

uint32_t damaged(pss_sim_damage_detail *out, uint32_t reason, uint64_t offset) {
    out->reason = reason;
    out->offset = offset;
    return PSS2_ERR_DAMAGED;
}

uint32_t walk_header(Walk &w, pss_sim_damage_detail *out, uint32_t *chain, uint64_t *pos,
                     uint32_t *version, EntryRule *rule) {
    unsigned char pre[kPrelude];
    const size_t have = w.size() < kPrelude ? static_cast<size_t>(w.size()) : kPrelude;
    if (!w.read_at(0, pre, have)) return PSS2_ERR_IO;
    const size_t magic = have < sizeof kMagic ? have : sizeof kMagic;
    if (std::memcmp(pre, kMagic, magic) != 0) return damaged(out, PSS_SIM_DAMAGE_NOT_CONTAINER, 0);
    if (have < kPrelude) return damaged(out, PSS_SIM_DAMAGE_CUT_SHORT, 0);
    if (!known_version(get32(pre + 8))) return damaged(out, PSS_SIM_DAMAGE_NOT_CONTAINER, 0);
    const uint64_t body = get32(pre + 12);
    if (body < kHeaderFixedBody || body > kMaxHeaderBody)
        return damaged(out, PSS_SIM_DAMAGE_BAD_HEADER, 0);
    if (!w.fits(0, kPrelude + body + kCrcSize)) return damaged(out, PSS_SIM_DAMAGE_CUT_SHORT, 0);
    std::vector<unsigned char> hdr(kPrelude + body + kCrcSize);
    if (!w.read_at(0, hdr.data(), hdr.size())) return PSS2_ERR_IO;
    const uint32_t crc = pss_sim::crc32c(0, hdr.data(), kPrelude + body);
    if (crc != get32(hdr.data() + kPrelude + body))
        return damaged(out, PSS_SIM_DAMAGE_BAD_CHECKSUM, 0);
    const unsigned char *b = hdr.data() + kPrelude;
    const uint32_t kind = get32(b);
    if (kind < 1 || kind > 4) return damaged(out, PSS_SIM_DAMAGE_BAD_HEADER, 0);
    // The URI list must fill the body exactly.
    uint64_t at = kHeaderFixedBody;
    const uint32_t nuris = get32(b + 32);
    for (uint32_t i = 0; i < nuris; ++i) {
        if (body - at < 4) return damaged(out, PSS_SIM_DAMAGE_BAD_HEADER, 0);
        const uint32_t len = get32(b + at);
        at += 4;
        if (len > body - at) return damaged(out, PSS_SIM_DAMAGE_BAD_HEADER, 0);
        at += len;
    }
    if (at != body) return damaged(out, PSS_SIM_DAMAGE_BAD_HEADER, 0);
    rule->applies = kind_holds_entries(kind);
    rule->maxkeysz = get32(b + 12);
    rule->maxvalsz = get32(b + 16);
    *chain = crc;
    *pos = kPrelude + body + kCrcSize;
    *version = get32(pre + 8);
    return PSS2_OK;
}

// Reads the n bytes of the head of the frame at at; cut short when the
// file ends first.
uint32_t read_head(Walk &w, pss_sim_damage_detail *out, uint64_t at, unsigned char *head,
                   size_t n) {
    if (!w.fits(at, n)) return damaged(out, PSS_SIM_DAMAGE_CUT_SHORT, at);
    return w.read_at(at, head, n) ? PSS2_OK : PSS2_ERR_IO;
}

// Continues *chain over the len bytes of the frame at at (checked to be in
// the file, with its crc) and compares it with the crc stored after them.
uint32_t check_crc(Walk &w, pss_sim_damage_detail *out, uint64_t at, uint64_t len,
                   uint32_t *chain) {
    uint32_t crc = *chain;
    unsigned char stored[kCrcSize];
    if (!w.crc_of(at, len, &crc) || !w.read_at(at + len, stored, kCrcSize)) return PSS2_ERR_IO;
    if (crc != get32(stored)) return damaged(out, PSS_SIM_DAMAGE_BAD_CHECKSUM, at);
    *chain = crc;
    return PSS2_OK;
}

// Version 1: the record at *pos, checked by its own crc.
uint32_t walk_record(Walk &w, pss_sim_damage_detail *out, uint32_t *chain, uint64_t *pos,
                     EntryRule *rule) {
    const uint64_t at = *pos;
    unsigned char head[kRecordHead];
    uint32_t st = read_head(w, out, at, head, kRecordHead);
    if (st != PSS2_OK) return st;
    const uint64_t body = kRecordHead + uint64_t{get32(head + 2)} + get32(head + 6);
    if (!w.fits(at, body + kCrcSize)) return damaged(out, PSS_SIM_DAMAGE_CUT_SHORT, at);
    st = check_crc(w, out, at, body, chain);
    if (st != PSS2_OK) return st;
    bool io_error = false;
    if (!rule->fits(w, head[1], at + kRecordHead, get32(head + 2), get32(head + 6), &io_error))
        return io_error ? PSS2_ERR_IO : damaged(out, PSS_SIM_DAMAGE_BAD_ENTRY, at);
    ++out->records;
    *pos = at + body + kCrcSize;
    return PSS2_OK;
}

// Version 2: the block at *pos, its crc first, then the records it holds,
// which must fill it exactly. A fault is told at the block's offset.
uint32_t walk_block(Walk &w, pss_sim_damage_detail *out, uint32_t *chain, uint64_t *pos,
                    EntryRule *rule) {
    const uint64_t at = *pos;
    unsigned char head[kBlockHead];
    uint32_t st = read_head(w, out, at, head, kBlockHead);
    if (st != PSS2_OK) return st;
    const uint64_t len = get64(head + 1);
    if (len > w.size() || !w.fits(at, kBlockHead + len + kCrcSize))
        return damaged(out, PSS_SIM_DAMAGE_CUT_SHORT, at);
    if (len == 0) return damaged(out, PSS_SIM_DAMAGE_BAD_BLOCK, at);
    st = check_crc(w, out, at, kBlockHead + len, chain);
    if (st != PSS2_OK) return st;
    const uint64_t end = at + kBlockHead + len;
    for (uint64_t r = at + kBlockHead; r < end;) {
        unsigned char rh[kMaxRecordHead];
        const size_t n = end - r < kMaxRecordHead ? static_cast<size_t>(end - r) : kMaxRecordHead;
        if (!w.read_at(r, rh, n)) return PSS2_ERR_IO;
        const unsigned char *p = rh + 1;
        uint32_t klen = 0, vlen = 0;
        if (!get_varint(&p, rh + n, &klen) || !get_varint(&p, rh + n, &vlen))
            return damaged(out, PSS_SIM_DAMAGE_BAD_BLOCK, at);
        r += static_cast<uint64_t>(p - rh);
        if (uint64_t{klen} + vlen > end - r) return damaged(out, PSS_SIM_DAMAGE_BAD_BLOCK, at);
        bool io_error = false;
        if (!rule->fits(w, rh[0], r, klen, vlen, &io_error))
            return io_error ? PSS2_ERR_IO : damaged(out, PSS_SIM_DAMAGE_BAD_ENTRY, at);
        r += uint64_t{klen} + vlen;
        ++out->records;
    }
    *pos = end + kCrcSize;
    return PSS2_OK;
}

uint32_t walk_file(Walk &w, pss_sim_damage_detail *out) {
    uint32_t chain = 0;
    uint64_t pos = 0;
    uint32_t version = 0;
    EntryRule rule;
    uint32_t st = walk_header(w, out, &chain, &pos, &version, &rule);
    if (st != PSS2_OK) return st;
    for (;;) {
        if (pos == w.size()) return damaged(out, PSS_SIM_DAMAGE_NO_END_MARK, pos);
        unsigned char head[kEndMark];
        if (!w.read_at(pos, head, 1)) return PSS2_ERR_IO;
        if (head[0] == kEndFrame) {
            st = read_head(w, out, pos, head, kEndMark);
            if (st != PSS2_OK) return st;
            if (pss_sim::crc32c(chain, head, 9) != get32(head + 9))
                return damaged(out, PSS_SIM_DAMAGE_BAD_CHECKSUM, pos);
            if (get64(head + 1) != out->records) return damaged(out, PSS_SIM_DAMAGE_BAD_COUNT, pos);
            if (pos + kEndMark != w.size())
                return damaged(out, PSS_SIM_DAMAGE_TRAILING_DATA, pos + kEndMark);
            return PSS2_OK;
        }
        if (version == kVersion1 && head[0] == kRecordFrame) {
            st = walk_record(w, out, &chain, &pos, &rule);
        } else if (version == kVersion2 && head[0] == kBlockFrame) {
            st = walk_block(w, out, &chain, &pos, &rule);
        } else {
            return damaged(out, PSS_SIM_DAMAGE_BAD_FRAME, pos);
        }
        if (st != PSS2_OK) return st;
    }
}

}  // namespace

extern "C" {

PSS_SIM_API uint32_t pss_sim_verify_file_detail(const char *path,
                                                struct pss_sim_damage_detail *out) {
    if (path == nullptr || out == nullptr) return PSS2_ERR_INVAL;
    *out = pss_sim_damage_detail{PSS_SIM_DAMAGE_NONE, 0, 0};
    std::string_view p(path);
    for (std::string_view scheme :
         {std::string_view("nonvolatile:"), std::string_view("flatfile:")})
        if (p.substr(0, scheme.size()) == scheme) p.remove_prefix(scheme.size());
    const std::string file(p);
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? PSS2_ERR_NOT_FOUND : PSS2_ERR_IO;
    struct stat sb;
    uint32_t st = PSS2_ERR_IO;
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
        try {
            Walk w(fd, static_cast<uint64_t>(sb.st_size));
            st = walk_file(w, out);
        } catch (...) {
            st = PSS2_ERR_NOMEM;
        }
    }
    close(fd);
    return st;
}

PSS_SIM_API const char *pss_sim_damage_text(uint32_t reason) {
    switch (reason) {
        case PSS_SIM_DAMAGE_NONE: return "intact";
        case PSS_SIM_DAMAGE_NOT_CONTAINER: return "not a store file";
        case PSS_SIM_DAMAGE_BAD_HEADER: return "bad header";
        case PSS_SIM_DAMAGE_BAD_CHECKSUM: return "bad checksum";
        case PSS_SIM_DAMAGE_CUT_SHORT: return "cut short";
        case PSS_SIM_DAMAGE_NO_END_MARK: return "no end mark";
        case PSS_SIM_DAMAGE_BAD_FRAME: return "bad record frame";
        case PSS_SIM_DAMAGE_BAD_COUNT: return "bad record count";
        case PSS_SIM_DAMAGE_TRAILING_DATA: return "data after the end mark";
        case PSS_SIM_DAMAGE_BAD_BLOCK: return "bad records in a block";
        case PSS_SIM_DAMAGE_BAD_ENTRY: return "an entry out of order or beyond the file's limits";
        default: return "unknown damage";
    }
}

}  // extern "C"
