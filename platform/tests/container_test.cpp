// The stand-in's file container: round trips, integrity (every changed byte
// and every truncation refused), file safety and deferred durability.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container.h"
#include "container_bytes.h"
#include "crc32c.h"
#include "pss_sim.h"

namespace {

using pss_sim::ContainerReader;
using pss_sim::ContainerWriter;
using pss_sim::FileHeader;
using pss_sim::FileKind;
using pss_sim::Record;

// Holds its own strings, where the reader's Record has views, so a list of these can be kept and
// compared after the reader is gone.
struct Rec {
    uint8_t tag;
    std::string key, val;
    bool operator==(const Rec &o) const { return tag == o.tag && key == o.key && val == o.val; }
};

// Gives each test a fresh directory under /tmp and a reset simulator. The helpers return raw
// status codes instead of asserting on them, so the same ones serve tests that expect success and
// tests that expect a refusal.
class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        pss_sim_reset();
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/container_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The handle check comes after the removal and is an EXPECT, so a test that leaks a handle
        // still has its directory cleaned up.
        std::filesystem::remove_all(dir_);
        EXPECT_EQ(pss_sim_open_handles(), 0);
    }
    // Takes a C string, so a test that builds a name passes c_str() of a temporary; that temporary
    // lives until the end of the full expression, long enough for the copy made here.
    std::string path(const char *name) const { return dir_ + "/" + name; }

    static FileHeader sample_header() {
        FileHeader h;
        h.kind = FileKind::FlatFile;
        h.raw_type = 0x10003;
        h.uuid = 0xA1B2C3D4;
        // The bytes of the first five fields all differ, so a swapped byte order or two exchanged
        // fields cannot go unnoticed. The last field has every bit set, and the empty URI below
        // sits between two others to show that its place in the list is kept.
        h.params = pss2_params_t{0x01020304, 0x05060708, 0x090A, 0x0B0C, 0x0D0E0F10, 0xFFFFFFFF};
        h.uris = {"volatile:db/target", "", "base/uri"};
        return h;
    }

    // Returns the first status that is not PSS2_OK. When an append fails the writer is destroyed
    // without finish, so the file left behind has no end mark.
    static uint32_t write_file(const std::string &p, const FileHeader &h,
                               const std::vector<Rec> &recs, bool defer = false) {
        std::unique_ptr<ContainerWriter> w;
        uint32_t st = ContainerWriter::create(p, h, &w);
        if (st != PSS2_OK) return st;
        for (const Rec &r : recs)
            if ((st = w->append(r.tag, r.key, r.val)) != PSS2_OK) return st;
        return w->finish(defer);
    }

    // The outcome of reading a whole file: the status of the open or of the
    // walk's last step (PSS2_ITER_END for an intact file), records read.
    static uint32_t read_file(const std::string &p, FileHeader *hdr, std::vector<Rec> *recs) {
        // Either out pointer may be null. Records are appended to recs without clearing it, and
        // those read before a fault stay there, so a caller that compares the list passes in an
        // empty one.
        std::unique_ptr<ContainerReader> r;
        uint32_t st = ContainerReader::open(p, &r);
        if (st != PSS2_OK) return st;
        if (hdr != nullptr) *hdr = r->header();
        Record rec;
        while ((st = r->next(&rec)) == PSS2_OK)
            if (recs != nullptr)
                recs->push_back({rec.tag, std::string(rec.key), std::string(rec.val)});
        return st;
    }

    static void expect_same_header(const FileHeader &a, const FileHeader &b) {
        EXPECT_EQ(a.kind, b.kind);
        EXPECT_EQ(a.raw_type, b.raw_type);
        EXPECT_EQ(a.uuid, b.uuid);
        // Compares the struct as raw bytes, so a member added later is covered without a change
        // here.
        EXPECT_EQ(0, memcmp(&a.params, &b.params, sizeof a.params));
        EXPECT_EQ(a.uris, b.uris);
    }

    // A file that cannot be opened reads as an empty string, the same as an empty file; callers
    // that need to tell them apart check the size or the contents.
    static std::string read_bytes(const std::string &p) {
        std::string s;
        FILE *f = fopen(p.c_str(), "rb");
        if (f == nullptr) return s;
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
        fclose(f);
        return s;
    }

    // Replaces whatever the file held. A failed ASSERT here returns from this helper alone and the
    // test goes on, though it is marked as failed.
    static void put_bytes(const std::string &p, const std::string &s) {
        FILE *f = fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(s.data(), 1, s.size(), f), s.size());
        fclose(f);
    }

    // Counts directory entries, so the result includes "." and ".." and the descriptor opendir
    // itself holds: three open files give 6. Only the difference between two calls means anything.
    // Returns -1 when the directory cannot be opened.
    static int open_fds() {
        int n = 0;
        DIR *d = opendir("/proc/self/fd");
        if (d == nullptr) return -1;
        while (readdir(d) != nullptr) ++n;
        closedir(d);
        return n;
    }

    std::string dir_;
};

TEST(Crc32cTest, KnownValueAndBothPathsAgree) {
    // The published check value of CRC-32C for these nine digits. Both implementations are held to
    // it, since comparing them with each other would miss an error they share.
    EXPECT_EQ(pss_sim::crc32c(0, "123456789", 9), 0xE3069283u);
    EXPECT_EQ(pss_sim::crc32c_portable(0, "123456789", 9), 0xE3069283u);
    EXPECT_EQ(pss_sim::crc32c(0, "", 0), 0u);

    // Lengths and alignments around the interleaved blocks of the hardware
    // path (3 x 64, 3 x 256 and 3 x 8192 bytes), continued from non-zero
    // values.
    std::mt19937 gen(7);
    // Twice the largest interleaved block plus a tail, 49252 bytes in all, which is also the
    // longest length tried below.
    std::vector<unsigned char> data(3 * 8192 * 2 + 100);
    for (auto &b : data) b = static_cast<unsigned char>(gen());
    for (size_t len :
         {0u,   1u,   7u,   8u,   9u,   191u,  192u,   193u,   255u,   383u,   384u,
          577u, 767u, 768u, 769u, 961u, 3000u, 24575u, 24576u, 24577u, 49152u, 49252u}) {
        // Offsets 0 to 8 cover each alignment within an 8-byte word and come round to the first
        // again. The second condition keeps the range inside data: length 49152 runs at all nine
        // offsets, length 49252 only at offset 0.
        for (size_t off = 0; off < 9 && off + len <= data.size(); ++off) {
            uint32_t seed = static_cast<uint32_t>(gen());
            uint32_t a = pss_sim::crc32c(seed, data.data() + off, len);
            EXPECT_EQ(a, pss_sim::crc32c_portable(seed, data.data() + off, len))
                << "len " << len << " off " << off;
            // Splitting the input and feeding the first result in as the seed of the second call
            // must change nothing, as the container chains its crcs this way. Length 769 splits
            // into 256 and 513; length 1 gives an empty first part, so a crc over no bytes has to
            // hand its seed back.
            size_t half = len / 3;
            EXPECT_EQ(a, pss_sim::crc32c(pss_sim::crc32c(seed, data.data() + off, half),
                                         data.data() + off + half, len - half));
        }
    }
}

TEST_F(ContainerTest, RoundTripsHeaderAndRecords) {
    // Tags at both ends of the byte's range. The strings with NUL bytes are built with an explicit
    // length, because a plain literal would stop at the first NUL and the test would lose its
    // point.
    std::vector<Rec> recs = {
        {0, "key", "value"},
        {7, "", ""},     // empty key and value
        {255, "k", ""},  // empty value
        {1, "", "v"},    // empty key
        {0, std::string("a\0b", 3), std::string("\0\xff\0", 3)},
    };
    FileHeader h = sample_header();
    ASSERT_EQ(write_file(path("db"), h, recs), PSS2_OK);

    FileHeader got;
    std::vector<Rec> back;
    EXPECT_EQ(read_file(path("db"), &got, &back), PSS2_ITER_END);
    expect_same_header(got, h);
    EXPECT_EQ(back, recs);
    uint64_t n = 0;
    EXPECT_EQ(pss_sim::verify_file(path("db"), &n), PSS2_OK);
    EXPECT_EQ(n, recs.size());
}

TEST_F(ContainerTest, HeaderWithoutUrisAndNoRecords) {
    FileHeader h;
    h.kind = FileKind::Mksdb;
    ASSERT_EQ(write_file(path("empty"), h, {}), PSS2_OK);
    // Starts out filled with other values, so a reader that left a field or the URI list untouched
    // would fail the comparison.
    FileHeader got = sample_header();
    std::vector<Rec> back;
    EXPECT_EQ(read_file(path("empty"), &got, &back), PSS2_ITER_END);
    expect_same_header(got, h);
    EXPECT_TRUE(back.empty());
    // Starts at a wrong value to show that the verification stores a zero count and does not
    // merely leave the variable alone.
    uint64_t n = 99;
    EXPECT_EQ(pss_sim::verify_file(path("empty"), &n), PSS2_OK);
    EXPECT_EQ(n, 0u);
}

TEST_F(ContainerTest, RecordsLargerThanTheBufferAndAcrossBoundaries) {
    const size_t buf = pss_sim::kContainerBufferSize;
    std::vector<Rec> recs;
    std::mt19937 gen(3);
    // Many small records, so records straddle every buffer boundary in
    // different places; sizes vary so the boundaries fall in keys, values
    // and frames alike.
    for (int i = 0; i < 60000; ++i) {
        // Keys grow from 5 to 9 bytes and values vary from 0 to 96, while the tag, cut to a byte,
        // wraps round every 256 records.
        std::string key = "key-" + std::to_string(i);
        std::string val(gen() % 97, static_cast<char>('a' + i % 26));
        recs.push_back({static_cast<uint8_t>(i), key, val});
        // These three are met in the middle of the stream, with the buffer partly filled: a value
        // longer than three buffers, a key that alone exceeds one, and a value of exactly one
        // buffer, whose frame and key push the record past it.
        if (i == 20000) recs.push_back({9, "huge", std::string(buf * 3 + 17, 'x')});
        if (i == 40000) recs.push_back({9, std::string(buf + 1, 'k'), "huge key"});
        if (i == 50000) recs.push_back({9, "exact", std::string(buf, 'e')});
    }
    FileHeader h = sample_header();
    ASSERT_EQ(write_file(path("big"), h, recs), PSS2_OK);
    std::vector<Rec> back;
    FileHeader got;
    EXPECT_EQ(read_file(path("big"), &got, &back), PSS2_ITER_END);
    expect_same_header(got, h);
    ASSERT_EQ(back.size(), recs.size());
    // Compares one record at a time and stops at the first difference, so a failure names its
    // index instead of printing some 60000 records.
    for (size_t i = 0; i < recs.size(); ++i) ASSERT_EQ(back[i], recs[i]) << "record " << i;
}

TEST_F(ContainerTest, EveryChangedByteAndEveryTruncationIsRefused) {
    std::vector<Rec> recs = {{0, "alpha", "one"}, {3, "", ""}, {0, "beta", "two-two"}};
    ASSERT_EQ(write_file(path("small"), sample_header(), recs), PSS2_OK);
    // The file as the writer makes it, and the same file in container
    // version 1, which the reader still reads.
    const std::string files[] = {read_bytes(path("small")),
                                 container_bytes::as_version1(path("small"))};
    for (const std::string &good : files) {
        // Byte 11 is the low byte of the big-endian version number at offsets 8 to 11, enough for
        // versions below 256. The size is tested first because as_version1 returns an empty string
        // when the reader refuses its input; the assertion below then fails the test.
        SCOPED_TRACE(good.size() > 12 ? "container version " + std::to_string(good[11]) : "");
        ASSERT_GT(good.size(), 60u);
        put_bytes(path("small"), good);
        std::vector<Rec> intact;
        // The untouched bytes must read back before any are changed. Otherwise a file that was
        // wrong from the start would pass each check for damage below.
        ASSERT_EQ(read_file(path("small"), nullptr, &intact), PSS2_ITER_END);
        ASSERT_EQ(intact, recs);

        // One descriptor stays open for the whole sweep and single bytes are patched in place,
        // which saves rewriting the file for each of the 255 changes per byte. Each read below
        // opens the path anew and so sees the patched byte.
        int fd = open(path("small").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        for (size_t i = 0; i < good.size(); ++i) {
            for (int v = 0; v < 256; ++v) {
                const char c = static_cast<char>(v);
                // Both sides are char, so values from 0x80 up compare correctly whether or not
                // char is signed. Writing the original value would leave the file intact and the
                // expected refusal would not come.
                if (c == good[i]) continue;
                ASSERT_EQ(pwrite(fd, &c, 1, static_cast<off_t>(i)), 1);
                std::vector<Rec> back;
                ASSERT_EQ(read_file(path("small"), nullptr, &back), PSS2_ERR_DAMAGED)
                    << "byte " << i << " set to " << v;
                ASSERT_EQ(pss_sim::verify_file(path("small"), nullptr), PSS2_ERR_DAMAGED);
            }
            // Puts the original byte back before moving on, so that exactly one byte is wrong at
            // any time.
            ASSERT_EQ(pwrite(fd, &good[i], 1, static_cast<off_t>(i)), 1);
        }
        close(fd);

        // Runs from the empty file to the file lacking its last byte. Some cuts fall exactly
        // between two pieces, where what is left has right crcs and only the absent end mark gives
        // the damage away.
        for (size_t len = 0; len < good.size(); ++len) {
            put_bytes(path("cut"), good.substr(0, len));
            ASSERT_EQ(read_file(path("cut"), nullptr, nullptr), PSS2_ERR_DAMAGED)
                << "cut at " << len;
            ASSERT_EQ(pss_sim::verify_file(path("cut"), nullptr), PSS2_ERR_DAMAGED);
        }

        // Bytes after a valid end mark are refused too, be it a single zero or a second complete
        // file.
        put_bytes(path("longer"), good + '\0');
        EXPECT_EQ(read_file(path("longer"), nullptr, nullptr), PSS2_ERR_DAMAGED);
        put_bytes(path("twice"), good + good);
        EXPECT_EQ(read_file(path("twice"), nullptr, nullptr), PSS2_ERR_DAMAGED);
    }
}

// The blocks of a version-2 file, as read here by the layout: where each
// begins, its payload's length and the sizes of its records (empty when a
// record runs past its block).
struct Block {
    // The offset of the block's 'B' and the length of its payload, without the 9 bytes of mark and
    // length before it or the 4 of crc after it. The record sizes below include tag and length
    // bytes.
    size_t at, len;
    std::vector<size_t> records;
};

// Parses the layout on its own instead of asking the reader, so a mistake shared by writer and
// reader would still show. It checks no crcs, and stops at the first byte after a block that is
// not 'B', which in a finished file is the end mark.
std::vector<Block> blocks_of(const std::string &file) {
    std::vector<Block> out;
    size_t at = container_bytes::header_size(file);
    while (at < file.size() && file[at] == 'B') {
        Block b{at, static_cast<size_t>(container_bytes::get_be(file, at + 1, 8)), {}};
        const size_t end = at + 9 + b.len;
        for (size_t r = at + 9; r < end;) {
            // Steps over the tag; the loop then reads the key length and the value length, moving
            // p past each.
            size_t p = r + 1, lens[2] = {0, 0};
            for (size_t &len : lens)
                for (unsigned shift = 0;; shift += 7) {
                    const auto c = static_cast<uint8_t>(file.at(p++));
                    // Each byte adds seven bits, lowest first, and a clear top bit ends the
                    // number. The bytes AC 02 give 0x2C plus 2 shifted by 7, that is 44 + 256 =
                    // 300.
                    len |= size_t{c & 0x7fu} << shift;
                    if (c < 0x80) break;
                }
            p += lens[0] + lens[1];
            // Dropping the sizes gathered so far marks the whole block as malformed, which the
            // caller sees as a block without records.
            if (p > end) {
                b.records.clear();
                break;
            }
            b.records.push_back(p - r);
            r = p;
        }
        out.push_back(b);
        at = end + 4;
    }
    return out;
}

// The writer fills each block up to the target and closes it only when the
// next record would not fit; a record larger than the target is a block of
// its own, and no record straddles two blocks.
TEST_F(ContainerTest, WriterGroupsRecordsInBlocksUpToTheTarget) {
    const size_t target = pss_sim::kContainerBlockTarget;
    const size_t buf = pss_sim::kContainerBufferSize;
    std::mt19937 gen(11);
    std::vector<Rec> recs;
    // Runs of small records, each followed by records of these sizes (head,
    // key and value): around the target and the buffer, and after a block
    // filled by one record, records that fill the next blocks exactly.
    const std::vector<std::vector<size_t>> runs = {
        {target - 1},
        {target + 1},
        {2 * target},
        {buf - 30, buf, buf + 1},
        {target, target / 2, target / 2, target - 40, 40, 30},
    };
    // Lengths take one byte below 128, two below 16384 and so on, so a record's head has no fixed
    // size and has to be worked out for each record.
    auto varint_size = [](size_t v) { return container_bytes::varint(v).size(); };
    size_t beyond_target = 0;
    // Three passes over the runs, each with new random small sizes before the large records, so
    // that these meet blocks filled to different degrees.
    for (size_t run = 0; run < 3 * runs.size(); ++run) {
        std::vector<size_t> sizes(200, 0);  // 0: a small record
        for (size_t size : runs[run % runs.size()]) sizes.push_back(size);
        for (size_t size : sizes) {
            std::string key = "key-" + std::to_string(recs.size());
            size_t vlen = 100 + gen() % 200;
            if (size != 0) {
                beyond_target += size > target;
                // First guess at the value length, assuming a one-byte length field; the loop
                // below takes off what a longer field needs. For a record of 1000 bytes with a
                // 7-byte key the guess is 990, which makes 1001 with its two-byte length, and one
                // step down to 989 fits.
                vlen = size - 1 - varint_size(key.size()) - key.size() - 1;
                while (1 + varint_size(key.size()) + varint_size(vlen) + key.size() + vlen > size)
                    --vlen;
            }
            recs.push_back({static_cast<uint8_t>(recs.size() % 5), key,
                            std::string(vlen, static_cast<char>('a' + recs.size() % 26))});
        }
    }
    ASSERT_EQ(write_file(path("blocks"), sample_header(), recs), PSS2_OK);
    const std::string file = read_bytes(path("blocks"));
    EXPECT_EQ(container_bytes::get_be(file, 8, 4), 2u);
    std::vector<Rec> back;
    ASSERT_EQ(read_file(path("blocks"), nullptr, &back), PSS2_ITER_END);
    ASSERT_EQ(back, recs);

    const std::vector<Block> blocks = blocks_of(file);
    size_t records = 0, lone = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block &b = blocks[i];
        SCOPED_TRACE("block at " + std::to_string(b.at));
        ASSERT_FALSE(b.records.empty());
        records += b.records.size();
        // A payload above the target is allowed in one case, a single record that is itself too
        // large, so these blocks must match the oversized records counted while building the list.
        if (b.len > target) {
            EXPECT_EQ(b.records.size(), 1u);
            ++lone;
        }
        // The last block is exempt, as finish closes it however little it holds. For the others,
        // adding the next block's first record must exceed the target, or the writer closed too
        // early.
        if (i + 1 < blocks.size()) {
            EXPECT_GT(b.len + blocks[i + 1].records[0], target) << "closed before it was full";
        }
    }
    EXPECT_EQ(records, recs.size());
    EXPECT_EQ(lone, beyond_target);
    // Keeps the test from passing emptily: target + 1 and twice the target are in the runs
    // whatever the buffer size, which makes at least six over three passes.
    EXPECT_GE(lone, 5u);
    // Right after the last block: the end mark, the last bytes of the file.
    ASSERT_FALSE(blocks.empty());
    // Mark and length take 9 bytes and the crc 4. The end mark is 13 bytes: 'E', an 8-byte count
    // and a 4-byte crc.
    const size_t end = blocks.back().at + 9 + blocks.back().len + 4;
    EXPECT_EQ(end + 13, file.size());
    EXPECT_EQ(file[end], 'E');
}

// Blocks whose lengths or records are wrong, with their crcs right, are
// refused by the reader in both of its ways of reading and by the
// verification, and the damage detail names the fault at the block.
TEST_F(ContainerTest, MalformedBlocksAreRefusedByEveryReader) {
    using container_bytes::Crafted;
    using container_bytes::record2;
    using container_bytes::varint;
    const FileHeader h = sample_header();
    // The sample header's body is 74 bytes, so the first block begins at 16 + 74 + 4 = 94. Both
    // records are 11 bytes long, which makes each block 9 + 11 + 4 = 24 bytes and puts the second
    // one at 118.
    const size_t at = Crafted::of(2, h).bytes.size();  // the first block
    const std::string a = record2("alpha", "one"), b = record2("gamma", "two");
    const std::string tag0(1, '\0');
    const std::string two_blocks = Crafted::of(2, h).block(a).block(b).end(2).bytes;
    const size_t second = at + 9 + a.size() + 4;
    // Cuts both blocks with the same n, which is right only while the two records are equally
    // long; a change to one key or value must keep that.
    auto swapped = [&] {
        std::string s = two_blocks;
        const size_t n = second - at;
        return s.substr(0, at) + s.substr(second, n) + s.substr(at, n) + s.substr(second + n);
    };
    // Flips the lowest bit of one byte. In the length at at + 1 this is the top byte and adds
    // 2^56, far beyond the file; at at + 8 it turns 11 into 10, which still fits, so the crc has
    // to catch it.
    auto flipped = [&](size_t off) {
        std::string s = two_blocks;
        s[off] ^= 0x01;
        return s;
    };
    // The reason and offset are what the damage detail must report; an intact file reports no
    // reason and offset 0.
    struct Case {
        const char *name;
        std::string bytes;
        uint32_t reason;
        uint64_t offset;
    };
    // Offsets name the start of the faulty block or mark, not the changed byte: a flipped tag at
    // second + 9 is reported at second. As each crc continues from the one before, a block that is
    // sound in itself fails once moved. With the first block left out, the next one fails in its
    // place; with it repeated, the first copy passes and the second fails. In the case of the
    // longer form, 85 00 still decodes to the right key length 5, so the encoding alone is at
    // fault.
    const Case cases[] = {
        {"intact", two_blocks, PSS_SIM_DAMAGE_NONE, 0},
        {"key runs past the block",
         Crafted::of(2, h).block(tag0 + varint(6) + varint(3) + "alpha" + "one").end(1).bytes,
         PSS_SIM_DAMAGE_BAD_BLOCK, at},
        {"value runs past the block",
         Crafted::of(2, h).block(tag0 + varint(5) + varint(4) + "alpha" + "one").end(1).bytes,
         PSS_SIM_DAMAGE_BAD_BLOCK, at},
        {"key length beyond 32 bits",
         Crafted::of(2, h).block(tag0 + varint(uint64_t{1} << 32) + varint(0)).end(1).bytes,
         PSS_SIM_DAMAGE_BAD_BLOCK, at},
        {"a length of six bytes",
         Crafted::of(2, h)
             .block(tag0 + "\x81\x80\x80\x80\x80" + '\0' + varint(0) + "x")
             .end(1)
             .bytes,
         PSS_SIM_DAMAGE_BAD_BLOCK, at},
        {"a length not in its shortest form",
         Crafted::of(2, h).block(tag0 + "\x85" + '\0' + varint(3) + "alpha" + "one").end(1).bytes,
         PSS_SIM_DAMAGE_BAD_BLOCK, at},
        {"a length cut by the block's end", Crafted::of(2, h).block(a + tag0 + "\x81").end(2).bytes,
         PSS_SIM_DAMAGE_BAD_BLOCK, at},
        {"a byte after the last record", Crafted::of(2, h).block(a + tag0).end(1).bytes,
         PSS_SIM_DAMAGE_BAD_BLOCK, at},
        {"an empty block", Crafted::of(2, h).block("").block(a).end(1).bytes,
         PSS_SIM_DAMAGE_BAD_BLOCK, at},
        {"block length beyond the file", Crafted::of(2, h).block(a, 1000).end(1).bytes,
         PSS_SIM_DAMAGE_CUT_SHORT, at},
        {"block length near 2^64", Crafted::of(2, h).block(a, UINT64_MAX - 3).end(1).bytes,
         PSS_SIM_DAMAGE_CUT_SHORT, at},
        {"block length short of its records", Crafted::of(2, h).block(a + b, a.size()).end(2).bytes,
         PSS_SIM_DAMAGE_BAD_CHECKSUM, at},
        {"a block's crc", flipped(second - 1), PSS_SIM_DAMAGE_BAD_CHECKSUM, at},
        {"a block's length, beyond the file", flipped(at + 1), PSS_SIM_DAMAGE_CUT_SHORT, at},
        {"a block's length, within the file", flipped(at + 8), PSS_SIM_DAMAGE_BAD_CHECKSUM, at},
        {"a record's tag", flipped(second + 9), PSS_SIM_DAMAGE_BAD_CHECKSUM, second},
        {"blocks swapped", swapped(), PSS_SIM_DAMAGE_BAD_CHECKSUM, at},
        {"a block repeated",
         two_blocks.substr(0, second) + two_blocks.substr(at, second - at) +
             two_blocks.substr(second),
         PSS_SIM_DAMAGE_BAD_CHECKSUM, second},
        {"a block left out", two_blocks.substr(0, at) + two_blocks.substr(second),
         PSS_SIM_DAMAGE_BAD_CHECKSUM, at},
        {"record count short", Crafted::of(2, h).block(a).block(b).end(1).bytes,
         PSS_SIM_DAMAGE_BAD_COUNT, second + 9 + b.size() + 4},
        {"a version-1 record in a version-2 file", Crafted::of(2, h).record("k", "v").end(1).bytes,
         PSS_SIM_DAMAGE_BAD_FRAME, at},
        {"a block in a version-1 file", Crafted::of(1, h).block(a).end(1).bytes,
         PSS_SIM_DAMAGE_BAD_FRAME, at},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put_bytes(path("crafted"), c.bytes);
        const bool intact = c.reason == PSS_SIM_DAMAGE_NONE;
        std::vector<Rec> back;
        EXPECT_EQ(read_file(path("crafted"), nullptr, &back),
                  intact ? PSS2_ITER_END : PSS2_ERR_DAMAGED);
        if (intact) {
            EXPECT_EQ(back, (std::vector<Rec>{{0, "alpha", "one"}, {0, "gamma", "two"}}));
        }
        std::unique_ptr<ContainerReader> r;
        // Opening succeeds for each of these files, as their headers are sound; the damage must
        // come out of next instead.
        ASSERT_EQ(ContainerReader::open_whole(path("crafted"), &r), PSS2_OK);
        Record rec;
        uint32_t st;
        while ((st = r->next(&rec)) == PSS2_OK) {}
        EXPECT_EQ(st, intact ? PSS2_ITER_END : PSS2_ERR_DAMAGED);
        EXPECT_EQ(pss_sim::verify_file(path("crafted"), nullptr),
                  intact ? PSS2_OK : PSS2_ERR_DAMAGED);
        // Zeroed first, so that the reason and offset compared below are not leftovers from an
        // earlier case.
        pss_sim_damage_detail d{};
        EXPECT_EQ(pss_sim_verify_file_detail(path("crafted").c_str(), &d),
                  intact ? PSS2_OK : PSS2_ERR_DAMAGED);
        EXPECT_EQ(d.reason, c.reason) << pss_sim_damage_text(d.reason);
        EXPECT_EQ(d.offset, c.offset);
    }
}

// A whole-file read hands out views into the file's image, each value
// right after its key, in either container version and whether the image
// is read or mapped; the image taken at the end holds them all.
TEST_F(ContainerTest, WholeFileViewsLieInTheImageEachValueAfterItsKey) {
    struct Shape {
        const char *name;
        size_t records, vlen;
        bool mapped;
    };
    // The first file comes to under 20 KB and the second to about 3 MB, one on each side of the
    // size from which the reader maps a file instead of reading it. Changing these numbers may
    // move a file across.
    const Shape shapes[] = {{"small", 300, 40, false}, {"mapped", 3000, 1000, true}};
    for (const Shape &sh : shapes) {
        std::vector<Rec> recs;
        for (size_t i = 0; i < sh.records; ++i)
            recs.push_back({0, "k" + std::to_string(i), std::string(sh.vlen + i % 7, 'v')});
        // An empty record has views of length zero, but their pointers must still lie inside the
        // image, which a null or static empty string would not satisfy.
        recs.push_back({0, "", ""});
        ASSERT_EQ(write_file(path("w"), sample_header(), recs), PSS2_OK);
        put_bytes(path("v1"), container_bytes::as_version1(path("w")));
        for (const char *file : {"w", "v1"}) {
            SCOPED_TRACE(std::string(sh.name) + " " + file);
            std::unique_ptr<ContainerReader> r;
            ASSERT_EQ(ContainerReader::open_whole(path(file), &r), PSS2_OK);
            // Keeps the views themselves, without copying, to show that later calls of next do not
            // disturb earlier ones. In the streaming read the helper copies each record at once.
            std::vector<Record> seen;
            Record rec;
            uint32_t st;
            while ((st = r->next(&rec)) == PSS2_OK) seen.push_back(rec);
            ASSERT_EQ(st, PSS2_ITER_END);
            ASSERT_EQ(seen.size(), recs.size());
            EXPECT_EQ(r->image_mapped(), sh.mapped);
            size_t size = 0;
            // From here the image belongs to the test, which must release it, passing on the size
            // and whether it was mapped. The views stay usable until that release, so the checks
            // come before it.
            unsigned char *image = r->take_image(&size);
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(size, std::filesystem::file_size(path(file)));
            const char *lo = reinterpret_cast<const char *>(image);
            for (size_t i = 0; i < seen.size(); ++i) {
                const Record &v = seen[i];
                ASSERT_EQ(v.val.data(), v.key.data() + v.key.size()) << i;
                // Strict at both ends: the header lies before the first record and the end mark
                // after the last, so no view can touch either edge of the image.
                ASSERT_TRUE(v.key.data() > lo && v.val.data() + v.val.size() < lo + size) << i;
                ASSERT_EQ(v.key, recs[i].key);
                ASSERT_EQ(v.val, recs[i].val);
            }
            pss_sim::release_image(image, size, r->image_mapped());
        }
    }
}

TEST_F(ContainerTest, RecordsOfAnotherFileAreRefused) {
    // Two files with the same records but different headers: a header of one
    // spliced onto the records of the other does not pass.
    std::vector<Rec> recs = {{0, "k", "v"}};
    FileHeader a = sample_header(), b = sample_header();
    // Changing one bit of the uuid keeps both headers the same length, so the splice below leaves
    // each record at its old offset.
    b.uuid ^= 1;
    ASSERT_EQ(write_file(path("a"), a, recs), PSS2_OK);
    ASSERT_EQ(write_file(path("b"), b, recs), PSS2_OK);
    // As the writer makes them, and in container version 1.
    const std::pair<std::string, std::string> pairs[] = {
        {read_bytes(path("a")), read_bytes(path("b"))},
        {container_bytes::as_version1(path("a")), container_bytes::as_version1(path("b"))}};
    for (const auto &[fa, fb] : pairs) {
        ASSERT_EQ(fa.size(), fb.size());
        const size_t header_len = container_bytes::header_size(fa);
        ASSERT_LT(header_len, fa.size());
        // The cut falls after the header's crc, so the header passes its own check. What gives the
        // splice away is the first crc after it, which continues from the other file's header.
        put_bytes(path("spliced"), fa.substr(0, header_len) + fb.substr(header_len));
        EXPECT_EQ(read_file(path("spliced"), nullptr, nullptr), PSS2_ERR_DAMAGED);
    }
}

TEST_F(ContainerTest, UnfinishedWriterLeavesADamagedFile) {
    for (size_t n : {0u, 5u, 40000u}) {  // 40000 records fill the buffer more than once
        {
            // The inner scope destroys the writer without finish, before the file is read. With no
            // records at all the file must still be refused, since an empty container needs its
            // end mark too.
            std::unique_ptr<ContainerWriter> w;
            ASSERT_EQ(ContainerWriter::create(path("unfinished"), sample_header(), &w), PSS2_OK);
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(w->append(0, "key" + std::to_string(i), std::string(20, 'v')), PSS2_OK);
        }
        EXPECT_EQ(read_file(path("unfinished"), nullptr, nullptr), PSS2_ERR_DAMAGED) << n;
        EXPECT_EQ(pss_sim::verify_file(path("unfinished"), nullptr), PSS2_ERR_DAMAGED);
    }
}

// Writers open side by side each write through a buffer of their own,
// whichever order they finish in: buffers handed back while others are out
// are reused by later writers, and none is released twice or in use twice.
TEST_F(ContainerTest, WritersOpenTogetherKeepTheirOwnBuffersInEveryFinishingOrder) {
    // The order array starts sorted, as next_permutation needs in order to visit all of them: four
    // writers give 24 passes, each writing the same four files again.
    constexpr int kWriters = 4;
    int order[kWriters] = {0, 1, 2, 3};
    do {
        std::unique_ptr<ContainerWriter> w[kWriters];
        std::vector<Rec> want[kWriters];
        for (int i = 0; i < kWriters; ++i)
            ASSERT_EQ(
                ContainerWriter::create(path(std::to_string(i).c_str()), sample_header(), &w[i]),
                PSS2_OK);
        // Appending in turn keeps the four writers active together. Each has its own tag and fill
        // letter, so bytes landing in another writer's buffer would show up in the comparison.
        for (int n = 0; n < 300; ++n) {
            for (int i = 0; i < kWriters; ++i) {
                Rec r{static_cast<uint8_t>(i), "k" + std::to_string(100000 + n),
                      std::string(40 + n % 90, static_cast<char>('a' + i))};
                ASSERT_EQ(w[i]->append(r.tag, r.key, r.val), PSS2_OK);
                want[i].push_back(r);
            }
        }
        for (int i : order) {
            ASSERT_EQ(w[i]->finish(false), PSS2_OK);
            // Destroys the writer at once, so its buffer goes back while the later ones in the
            // order are still open; the next pass then opens writers after that order of returns.
            w[i].reset();
        }
        for (int i = 0; i < kWriters; ++i) {
            std::vector<Rec> got;
            ASSERT_EQ(read_file(path(std::to_string(i).c_str()), nullptr, &got), PSS2_ITER_END);
            EXPECT_EQ(got, want[i]) << "writer " << i;
        }
    } while (std::next_permutation(order, order + kWriters));
}

TEST_F(ContainerTest, FinishedWriterRefusesFurtherUse) {
    std::unique_ptr<ContainerWriter> w;
    ASSERT_EQ(ContainerWriter::create(path("done"), sample_header(), &w), PSS2_OK);
    ASSERT_EQ(w->append(0, "k", "v"), PSS2_OK);
    ASSERT_EQ(w->finish(false), PSS2_OK);
    EXPECT_EQ(w->append(0, "k2", "v2"), PSS2_ERR_INVAL);
    EXPECT_EQ(w->finish(false), PSS2_ERR_INVAL);
    w.reset();
    uint64_t n = 0;
    // The refused append and second finish must leave the file as it was: still valid, with the
    // count at 1.
    EXPECT_EQ(pss_sim::verify_file(path("done"), &n), PSS2_OK);
    EXPECT_EQ(n, 1u);
}

TEST_F(ContainerTest, ReaderStaysAtTheEnd) {
    ASSERT_EQ(write_file(path("db"), sample_header(), {{0, "k", "v"}}), PSS2_OK);
    std::unique_ptr<ContainerReader> r;
    ASSERT_EQ(ContainerReader::open(path("db"), &r), PSS2_OK);
    Record rec;
    ASSERT_EQ(r->next(&rec), PSS2_OK);
    EXPECT_EQ(r->next(&rec), PSS2_ITER_END);
    // Asked again after the end, the reader repeats the same answer instead of reading on or
    // reporting damage.
    EXPECT_EQ(r->next(&rec), PSS2_ITER_END);
}

TEST_F(ContainerTest, SymlinkAtLastComponentIsRefused) {
    const std::string target = path("target");
    put_bytes(target, "precious");
    ASSERT_EQ(symlink(target.c_str(), path("link").c_str()), 0);
    std::unique_ptr<ContainerWriter> w;
    // The link's target exists and is a regular file, so the refusal can only come from the link
    // itself.
    EXPECT_EQ(ContainerWriter::create(path("link"), sample_header(), &w), PSS2_ERR_IO);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(read_bytes(target), "precious");  // not truncated through the link

    // A dangling link is not followed to create its target either.
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    EXPECT_EQ(ContainerWriter::create(path("dangling"), sample_header(), &w), PSS2_ERR_IO);
    EXPECT_FALSE(std::filesystem::exists(path("nowhere")));

    // Links in earlier components are ordinary directories to walk through.
    ASSERT_EQ(mkdir(path("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(path("real").c_str(), path("dirlink").c_str()), 0);
    EXPECT_EQ(write_file(path("dirlink") + "/db", sample_header(), {}), PSS2_OK);
    // Checked through the real directory's name, which shows that the file was written behind the
    // link.
    EXPECT_EQ(pss_sim::verify_file(path("real") + "/db", nullptr), PSS2_OK);
}

TEST_F(ContainerTest, FilesAreCreatedWithMode0600) {
    // With the mask cleared, the mode seen below is the one the writer asked for; a usual mask
    // could hide a mode that is too wide. The old mask is put back before the first assertion, so
    // a failure cannot leave it changed for later tests.
    mode_t old = umask(0);
    uint32_t st = write_file(path("fresh"), sample_header(), {});
    umask(old);
    ASSERT_EQ(st, PSS2_OK);
    struct stat sb;
    ASSERT_EQ(stat(path("fresh").c_str(), &sb), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, which must be
    // clear as well.
    EXPECT_EQ(sb.st_mode & 07777, 0600u);

    // An existing file that is rewritten is narrowed to 0600 as well.
    put_bytes(path("old"), "old contents");
    ASSERT_EQ(chmod(path("old").c_str(), 0644), 0);
    ASSERT_EQ(write_file(path("old"), sample_header(), {{0, "k", "v"}}), PSS2_OK);
    ASSERT_EQ(stat(path("old").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    EXPECT_EQ(pss_sim::verify_file(path("old"), nullptr), PSS2_OK);
}

TEST_F(ContainerTest, MissingDirectoryIsNotFoundAndNotCreated) {
    std::unique_ptr<ContainerWriter> w;
    EXPECT_EQ(ContainerWriter::create(path("absent") + "/db", sample_header(), &w),
              PSS2_ERR_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(path("absent")));
    std::unique_ptr<ContainerReader> r;
    EXPECT_EQ(ContainerReader::open(path("absent") + "/db", &r), PSS2_ERR_NOT_FOUND);
    EXPECT_EQ(ContainerReader::open(path("nofile"), &r), PSS2_ERR_NOT_FOUND);
    EXPECT_EQ(pss_sim::verify_file(path("nofile"), nullptr), PSS2_ERR_NOT_FOUND);
    // The same pointer went through both failed opens, and neither may leave a reader in it.
    EXPECT_EQ(r, nullptr);
}

TEST_F(ContainerTest, OnlyRegularFilesAreWrittenOrRead) {
    // Opening a FIFO normally waits until the other end is opened, and nobody opens it here. A
    // change that loses this refusal may therefore show up as a test that hangs instead of one
    // that fails.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::unique_ptr<ContainerWriter> w;
    EXPECT_EQ(ContainerWriter::create(path("fifo"), sample_header(), &w), PSS2_ERR_IO);
    std::unique_ptr<ContainerReader> r;
    EXPECT_EQ(ContainerReader::open(path("fifo"), &r), PSS2_ERR_IO);
    EXPECT_EQ(ContainerReader::open(dir_, &r), PSS2_ERR_IO);
}

TEST_F(ContainerTest, OversizedHeaderIsRefused) {
    FileHeader h = sample_header();
    h.uris.push_back(std::string(70000, 'u'));
    put_bytes(path("db"), "earlier contents");
    std::unique_ptr<ContainerWriter> w;
    EXPECT_EQ(ContainerWriter::create(path("db"), h, &w), PSS2_ERR_INVAL);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(read_bytes(path("db")), "earlier contents");  // refused before truncating
}

TEST_F(ContainerTest, DeferredSyncKeepsOneDescriptorPerFileSystem) {
    EXPECT_EQ(pss_sim::sync_deferred_files(), PSS2_OK);  // nothing pending
    // Taken after the sync above, so nothing left pending by earlier work is counted in the
    // starting number.
    const int before = open_fds();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 50; ++i) {
        std::string p = path(("f" + std::to_string(i)).c_str());
        ASSERT_EQ(write_file(p, sample_header(), {{0, "k", std::to_string(i)}}, true), PSS2_OK);
    }
    // All 50 files lie in one directory and so on one file system, which allows a single kept
    // descriptor between them. One descriptor per file would exceed the bound at the second file.
    EXPECT_LE(open_fds(), before + 1);
    EXPECT_EQ(pss_sim::sync_deferred_files(), PSS2_OK);
    // The sync must also close what was kept, and bring the count back to exactly where it began.
    EXPECT_EQ(open_fds(), before);
    for (int i = 0; i < 50; ++i) {
        std::vector<Rec> back;
        ASSERT_EQ(read_file(path(("f" + std::to_string(i)).c_str()), nullptr, &back),
                  PSS2_ITER_END);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].val, std::to_string(i));
    }
}

}  // namespace
