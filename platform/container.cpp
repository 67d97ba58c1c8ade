// The stand-in's file container.
//
// File layout of container version 2, integers most significant byte first:
//
//   header   magic (8) | version (4) | body length (4) | body | crc (4)
//            body: kind (4) | raw type (4) | uuid (4) | parameter record
//                  (4+4+2+2+4+4) | URI count (4) | per URI: length (4), bytes
//   block    'B' | payload length (8) | payload | crc (4)
//            payload: one or more records, each
//                  tag (1) | key length | value length | key | value
//            with both lengths as unsigned LEB128 varints (1 to 5 bytes, the
//            shortest form, below 2^32)
//   end mark 'E' | record count (8) | crc (4), then the end of the file
//
// Every crc is a CRC-32C that continues from the previous one (the header's
// from zero) over every byte since it: the header's covers the prelude and
// body, a block's its frame, length and payload, the end mark's its frame
// and count. So each crc covers all bytes before it but the crc fields
// (which are compared), a block's crc binds its place in the file, and the
// end mark's checks the whole file. A changed byte, a missing or an extra
// byte anywhere fails a crc, a length bound or the end-of-file check. The
// reader checks a block's crc before it reads any length inside it; the
// records must then fill the block exactly. A record never straddles two
// blocks: the writer closes a block when the next record would take it
// past kContainerBlockTarget, and a record larger than that is a block of
// its own.
//
// Version 1, still read (nothing writes it any more), has the same header
// and end mark and frames every record on its own, checksummed the same
// way:
//
//   record   'R' | tag (1) | key length (4) | value length (4) | key | value
//            | crc (4)
//
// Both directions move data in buffers of kContainerBufferSize with plain
// write() and read(). The writer builds blocks in its buffer and sends a
// record larger than the buffer straight from the caller's memory; the
// reader hands out views into its buffer and grows it for a block (or a
// version-1 record) that does not fit.
#include "container.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "container_format.h"
#include "crc32c.h"

namespace pss_sim {
namespace {

using namespace format;

// The version the writer writes.
constexpr uint32_t kFormatVersion = kVersion2;

static_assert(kPrelude + kMaxHeaderBody + kCrcSize <= kContainerBufferSize,
              "a header always fits in one buffer");
static_assert(kBlockHead + kContainerBlockTarget + kCrcSize <= kContainerBufferSize,
              "a block of the target's size fits in one buffer");

// Whether the kPrelude bytes at p begin a container of a version this
// reader reads.
bool readable_prelude(const unsigned char *p) {
    return memcmp(p, kMagic, sizeof kMagic) == 0 && known_version(get32(p + 8));
}

// A full device, a full quota and a file that would pass its size limit
// are said as such; every other failure to write or sync is an I/O error.
uint32_t write_status(int e) {
    return e == ENOSPC || e == EDQUOT || e == EFBIG ? PSS2_ERR_NO_SPACE : PSS2_ERR_IO;
}

uint32_t status_of_errno(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR: return PSS2_ERR_NOT_FOUND;
        case ENOMEM: return PSS2_ERR_NOMEM;
        default: return write_status(e);
    }
}

uint32_t write_all(int fd, const unsigned char *p, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return write_status(errno);
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return PSS2_OK;
}

// ---- The writer's buffers ----
// Buffers are kept back when writers end and handed to the next ones: a
// snapshot writes its files one after another while its metatable stays
// open beside them, and a fresh buffer for each file would be new memory to
// fault in (and, through the allocator, to grow and trim the heap) once per
// file.
//
// The first two buffers are the halves of one span aligned to a huge page,
// made once and never freed. A snapshot's buffers are fresh memory that it
// touches up to their size, and in small pages that is a fault every 4 KiB:
// on a snapshot of a few megabytes, some 270 faults, a tenth of its time
// (measured cold on the small population). Where the kernel backs the span
// with one huge page, that is one fault. The span is advised as huge-page
// memory: where the kernel compacts memory for huge pages only on request
// (here: defrag "madvise"), no huge page came without the advice once the
// machine had run a while; with it, the first touch may wait for a
// compaction, which the cold snapshots measured include.
constexpr size_t kHugePage = size_t{2} << 20;
static_assert(2 * kContainerBufferSize == kHugePage, "the span holds two buffers");

struct BufferPool {
    std::mutex mu;
    void *block = nullptr;          // the allocation the span lies in
    unsigned char *span = nullptr;  // aligned, inside block
    unsigned char *spare[2] = {nullptr, nullptr};

    bool in_span(const unsigned char *b) const {
        return span != nullptr && b >= span && b < span + kHugePage;
    }

    // The span, once made: through malloc (twice its size, so that it holds
    // an aligned run), and advised as huge-page memory where the kernel only
    // uses huge pages when asked to. Null when the allocation failed; a later
    // take tries again.
    unsigned char *make_span() {
        block = malloc(2 * kHugePage);
        if (block == nullptr) return nullptr;
        const uintptr_t at =
            (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
        span = reinterpret_cast<unsigned char *>(at);
        madvise(span, kHugePage, MADV_HUGEPAGE);  // a hint: refused, small pages serve
        spare[0] = span + kContainerBufferSize;
        return span;
    }
};

BufferPool &buffer_pool() {
    static BufferPool *pool = new BufferPool();  // never destroyed: the span outlives main
    return *pool;
}

unsigned char *take_buffer() {
    BufferPool &pool = buffer_pool();
    {
        std::lock_guard<std::mutex> lock(pool.mu);
        for (unsigned char *&slot : pool.spare) {
            if (slot != nullptr) return std::exchange(slot, nullptr);
        }
        if (pool.span == nullptr) {
            if (unsigned char *b = pool.make_span()) return b;
        }
    }
    return static_cast<unsigned char *>(malloc(kContainerBufferSize));
}

void give_back_buffer(unsigned char *b) {
    if (b == nullptr) return;
    BufferPool &pool = buffer_pool();
    unsigned char *heap = b;  // what is freed at the end, if anything
    {
        std::lock_guard<std::mutex> lock(pool.mu);
        for (unsigned char *&slot : pool.spare) {
            if (slot == nullptr) {
                slot = b;
                return;
            }
        }
        // Both slots are taken. A buffer of the span is never freed: it
        // takes the place of one from the heap (at most one slot holds the
        // span's other half).
        if (pool.in_span(b)) {
            unsigned char *&slot = pool.in_span(pool.spare[0]) ? pool.spare[1] : pool.spare[0];
            heap = std::exchange(slot, b);
        }
    }
    free(heap);
}

// ---- Deferred durability ----
// Files finished with defer_sync are synced together by one syncfs per file
// system. One open descriptor per file system is kept for that; the
// descriptors of further files on the same file system are closed at once.
struct DeferredFs {
    dev_t dev;
    int fd;
    size_t files;  // files deferred on this file system since the last sync
};

std::mutex g_deferred_mu;
DeferredFs *g_deferred = nullptr;  // malloc'd; few entries (one per file system)
size_t g_deferred_count = 0;
size_t g_deferred_cap = 0;
// Files finished with a deferred sync so far, and how many of them the last
// sync_deferred_files covered: a writer whose mark is below the first has
// seen files finished while it was open, and those are unsynced while the
// second is below the first too.
uint64_t g_deferred_seq = 0;
uint64_t g_synced_seq = 0;

// What reached the disk and in which order, for tests and benchmarks.
DiskStats g_stats;
bool g_disk_log_on = true;
std::vector<std::string> *g_disk_log = nullptr;

// Records one line of the disk log (with g_deferred_mu held). The log is a
// testing aid: a line that cannot be recorded for want of memory is left
// out rather than failing the write it describes.
void note_locked(const char *what, const std::string &path) {
    if (!g_disk_log_on) return;
    try {
        if (g_disk_log == nullptr) g_disk_log = new std::vector<std::string>();
        g_disk_log->push_back(path.empty() ? std::string(what) : std::string(what) + " " + path);
    } catch (...) {}
}

void note(const char *what, const std::string &path) {
    std::lock_guard<std::mutex> lock(g_deferred_mu);
    note_locked(what, path);
}

// Off: nothing is synced at all (a benchmark's figure of the work without
// the disk's); the disk log and its counters then record no syncs.
std::atomic<bool> g_sync_on{true};

// Keeps fd for the sync of its file system (dev), or closes it when a
// descriptor of that file system is kept already; with g_deferred_mu held.
// false (fd untouched) when there is no memory to keep it.
bool keep_for_sync(int fd, dev_t dev) {
    DeferredFs *fs = nullptr;
    for (size_t i = 0; i < g_deferred_count; ++i) {
        if (g_deferred[i].dev == dev) fs = &g_deferred[i];
    }
    if (fs != nullptr) {
        close(fd);
    } else {
        if (g_deferred_count == g_deferred_cap) {
            size_t cap = g_deferred_cap == 0 ? 4 : g_deferred_cap * 2;
            void *grown = realloc(g_deferred, cap * sizeof *g_deferred);
            if (grown == nullptr) return false;
            g_deferred = static_cast<DeferredFs *>(grown);
            g_deferred_cap = cap;
        }
        fs = &g_deferred[g_deferred_count++];
        *fs = DeferredFs{dev, fd, 0};
    }
    ++fs->files;
    return true;
}

// Takes over fd. Returns false (fd untouched) when it cannot be recorded, so
// the caller syncs it now instead. With syncs off nothing is kept for a
// sync, so the file's file system is not even asked for.
bool defer_sync_of(int fd, const std::string &path) {
    const bool sync_on = g_sync_on.load(std::memory_order_relaxed);
    struct stat st;
    if (sync_on && fstat(fd, &st) != 0) return false;
    std::lock_guard<std::mutex> lock(g_deferred_mu);
    if (!sync_on) {
        close(fd);
    } else if (!keep_for_sync(fd, st.st_dev)) {
        return false;
    }
    ++g_deferred_seq;
    ++g_stats.deferred;
    note_locked("defer", path);
    return true;
}

// Whether files were finished with a deferred sync after mark and are not
// synced yet.
bool unsynced_since(uint64_t mark) {
    std::lock_guard<std::mutex> lock(g_deferred_mu);
    return g_deferred_seq > mark && g_deferred_seq > g_synced_seq;
}

uint64_t deferred_mark() {
    std::lock_guard<std::mutex> lock(g_deferred_mu);
    return g_deferred_seq;
}

uint32_t fsync_file(int fd, const std::string &path) {
    if (!g_sync_on.load(std::memory_order_relaxed)) return PSS2_OK;
    uint32_t st = fsync(fd) == 0 ? PSS2_OK : write_status(errno);
    std::lock_guard<std::mutex> lock(g_deferred_mu);
    ++g_stats.file_syncs;
    note_locked("fsync", path);
    return st;
}

uint32_t fsync_dir(const std::string &dir) {
    if (!g_sync_on.load(std::memory_order_relaxed)) return PSS2_OK;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return status_of_errno(errno);
    uint32_t st = fsync(fd) == 0 ? PSS2_OK : write_status(errno);
    close(fd);
    std::lock_guard<std::mutex> lock(g_deferred_mu);
    ++g_stats.dir_syncs;
    note_locked("fsync dir", dir);
    return st;
}

// The directory part of path ("." when it has none).
std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A fresh file beside path whose name begins with '.' (so a directory scan
// of flat files passes over it), created exclusively with mode 0600 and
// never through a link. *fd and *temp receive it.
uint32_t create_temp_beside(const std::string &path, int *fd, std::string *temp) {
    static std::atomic<uint64_t> counter{0};
    const std::string dir = dir_of(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "/.pss_sim.%ld.%llu", static_cast<long>(getpid()),
                      static_cast<unsigned long long>(counter.fetch_add(1)));
        *temp = dir + name;
        *fd = ::open(temp->c_str(),
                     O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (*fd >= 0) return PSS2_OK;
        if (errno != EEXIST) return status_of_errno(errno);
    }
    return PSS2_ERR_IO;
}

// Whether what path names now may be replaced by a fresh file: nothing, or
// a regular file (also one with other links, inside or outside the
// directory: it is replaced by a new inode, so nothing it shares bytes or
// mode with ever changes). A symbolic link or anything but a regular file
// is refused.
uint32_t check_replaceable(const std::string &path) {
    struct stat sb;
    if (lstat(path.c_str(), &sb) == 0) return S_ISREG(sb.st_mode) ? PSS2_OK : PSS2_ERR_IO;
    return errno == ENOENT ? PSS2_OK : status_of_errno(errno);
}

// Creates path exclusively (mode 0600, never through a link). Returns the
// descriptor, or -1 with *st still 0 when a regular file is there already
// (the caller replaces it through a temporary name), or -1 with *st set
// when the create failed otherwise or what is there may not be replaced.
int create_fresh(const std::string &path, uint32_t *st) {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                    0600);
    if (fd >= 0) return fd;
    *st = errno == EEXIST ? check_replaceable(path) : status_of_errno(errno);
    return -1;
}

// ---- Writer ----

class FileWriter final : public ContainerWriter {
public:
    // temp: the name the file is written under until finish() renames it
    // over path (empty when the file already has its name).
    FileWriter(int fd, unsigned char *buf, std::string path, std::string temp, uint64_t mark)
        : fd_(fd), buf_(buf), path_(std::move(path)), temp_(std::move(temp)), mark_(mark) {}
    ~FileWriter() override {
        // Unfinished: the file keeps no end mark and is refused when read;
        // one still under its temporary name is removed.
        if (fd_ >= 0) close(fd_);
        if (!temp_.empty()) unlink(temp_.c_str());
        give_back_buffer(buf_);
    }
    FileWriter(const FileWriter &) = delete;
    FileWriter &operator=(const FileWriter &) = delete;

    uint32_t write_header(const FileHeader &hdr);
    uint32_t append(uint8_t tag, std::string_view key, std::string_view val) override;
    uint32_t finish(bool defer_sync) override;
    // Renames the file from its temporary name over its path; a file that
    // cannot take its name is removed.
    uint32_t take_name();

private:
    static constexpr size_t kNoBlock = SIZE_MAX;

    uint32_t flush();
    uint32_t emit(const void *data, size_t len);
    void close_block();
    uint32_t lone_block(uint8_t tag, std::string_view key, std::string_view val, size_t size);

    int fd_;
    unsigned char *buf_;
    std::string path_;
    std::string temp_;
    uint64_t mark_;  // deferred_sync_mark() when the file was opened
    size_t used_ = 0;
    size_t block_ = kNoBlock;  // where the open block's frame is in buf_
    uint32_t chain_ = 0;       // crc of everything written so far
    uint64_t count_ = 0;
    uint32_t error_ = 0;  // first failure; the file can no longer be finished
    bool finished_ = false;
};

uint32_t FileWriter::take_name() {
    if (temp_.empty()) return PSS2_OK;
    uint32_t st = PSS2_OK;
    if (rename(temp_.c_str(), path_.c_str()) != 0) {
        st = status_of_errno(errno);
        unlink(temp_.c_str());
    }
    temp_.clear();
    return st;
}

uint32_t FileWriter::flush() {
    if (used_ == 0) return PSS2_OK;
    uint32_t st = write_all(fd_, buf_, used_);
    used_ = 0;
    return st;
}

// Appends bytes to the file: through the buffer, which goes out whenever it
// is full; a span at least a buffer long meeting an empty buffer is written
// directly.
uint32_t FileWriter::emit(const void *data, size_t len) {
    const auto *p = static_cast<const unsigned char *>(data);
    while (len > 0) {
        if (used_ == 0 && len >= kContainerBufferSize) return write_all(fd_, p, len);
        size_t n = kContainerBufferSize - used_;
        if (n > len) n = len;
        memcpy(buf_ + used_, p, n);
        used_ += n;
        p += n;
        len -= n;
        if (used_ == kContainerBufferSize) {
            uint32_t st = flush();
            if (st != PSS2_OK) return st;
        }
    }
    return PSS2_OK;
}

// Length of the header's body; 0 when it would exceed kMaxHeaderBody.
size_t header_body_size(const FileHeader &hdr) {
    size_t body = kHeaderFixedBody;
    for (const std::string &uri : hdr.uris) {
        if (uri.size() > kMaxHeaderBody) return 0;
        body += 4 + uri.size();
        if (body > kMaxHeaderBody) return 0;
    }
    return body;
}

uint32_t FileWriter::write_header(const FileHeader &hdr) {
    const size_t body = header_body_size(hdr);
    if (body == 0) return PSS2_ERR_INVAL;
    // The buffer is empty here and the whole header fits in it.
    unsigned char *p = buf_;
    memcpy(p, kMagic, sizeof kMagic);
    put32(p + 8, kFormatVersion);
    put32(p + 12, static_cast<uint32_t>(body));
    p += kPrelude;
    put32(p, static_cast<uint32_t>(hdr.kind));
    put32(p + 4, hdr.raw_type);
    put32(p + 8, hdr.uuid);
    put32(p + 12, hdr.params.maxkeysz);
    put32(p + 16, hdr.params.maxvalsz);
    put16(p + 20, hdr.params.maxndkey);
    put16(p + 22, hdr.params.field4);
    put32(p + 24, hdr.params.field5);
    put32(p + 28, hdr.params.field6);
    put32(p + 32, static_cast<uint32_t>(hdr.uris.size()));
    p += kHeaderFixedBody;
    for (const std::string &uri : hdr.uris) {
        put32(p, static_cast<uint32_t>(uri.size()));
        memcpy(p + 4, uri.data(), uri.size());
        p += 4 + uri.size();
    }
    chain_ = crc32c(0, buf_, static_cast<size_t>(p - buf_));
    put32(p, chain_);
    used_ = static_cast<size_t>(p - buf_) + kCrcSize;
    return PSS2_OK;
}

uint32_t FileWriter::append(uint8_t tag, std::string_view key, std::string_view val) {
    if (finished_) return PSS2_ERR_INVAL;
    if (error_ != 0) return error_;
    if (key.size() > UINT32_MAX || val.size() > UINT32_MAX) return PSS2_ERR_INVAL;
    const auto klen = static_cast<uint32_t>(key.size());
    const auto vlen = static_cast<uint32_t>(val.size());
    const size_t size = 1 + varint_size(klen) + varint_size(vlen) + key.size() + val.size();
    if (block_ != kNoBlock && used_ - block_ - kBlockHead + size > kContainerBlockTarget)
        close_block();
    if (size > kContainerBlockTarget) {
        error_ = lone_block(tag, key, val, size);
        if (error_ != 0) return error_;
        ++count_;
        return PSS2_OK;
    }
    if (block_ == kNoBlock) {
        // A block is built whole in the buffer, so that its crc is taken
        // over bytes still in the cache.
        if (kContainerBufferSize - used_ < kBlockHead + kContainerBlockTarget + kCrcSize) {
            error_ = flush();
            if (error_ != 0) return error_;
        }
        block_ = used_;
        used_ += kBlockHead;
    }
    unsigned char *p = buf_ + used_;
    *p++ = tag;
    p = put_varint(p, klen);
    p = put_varint(p, vlen);
    if (klen != 0) memcpy(p, key.data(), klen);
    if (vlen != 0) memcpy(p + klen, val.data(), vlen);
    used_ = static_cast<size_t>(p - buf_) + klen + vlen;
    ++count_;
    return PSS2_OK;
}

// Gives the open block its frame and length and appends its crc.
void FileWriter::close_block() {
    unsigned char *b = buf_ + block_;
    const size_t len = used_ - block_ - kBlockHead;
    b[0] = kBlockFrame;
    put64(b + 1, len);
    chain_ = crc32c(chain_, b, kBlockHead + len);
    put32(buf_ + used_, chain_);
    used_ += kCrcSize;
    block_ = kNoBlock;
}

// A record larger than a block's target, in a block of its own (size: the
// record's bytes), checksummed and written from the caller's memory: spans
// as long as the buffer go to the file directly.
uint32_t FileWriter::lone_block(uint8_t tag, std::string_view key, std::string_view val,
                                size_t size) {
    unsigned char head[kBlockHead + kMaxRecordHead];
    head[0] = kBlockFrame;
    put64(head + 1, size);
    unsigned char *p = head + kBlockHead;
    *p++ = tag;
    p = put_varint(p, static_cast<uint32_t>(key.size()));
    p = put_varint(p, static_cast<uint32_t>(val.size()));
    const auto n = static_cast<size_t>(p - head);
    uint32_t crc = crc32c(chain_, head, n);
    crc = crc32c(crc, key.data(), key.size());
    crc = crc32c(crc, val.data(), val.size());
    unsigned char tail[kCrcSize];
    put32(tail, crc);
    chain_ = crc;
    uint32_t st = emit(head, n);
    if (st == PSS2_OK) st = emit(key.data(), key.size());
    if (st == PSS2_OK) st = emit(val.data(), val.size());
    if (st == PSS2_OK) st = emit(tail, sizeof tail);
    return st;
}

uint32_t FileWriter::finish(bool defer_sync) {
    if (finished_) return PSS2_ERR_INVAL;
    finished_ = true;
    uint32_t st = error_;
    // In a bulk run, a file that stayed open while others were finished
    // (the snapshot's metatable, which names them) must not be complete on
    // disk before they are: they are synced first, then this file gets its
    // end mark and is synced with its directory entry at once.
    const bool ordered = defer_sync && unsynced_since(mark_);
    if (st == PSS2_OK && ordered) st = sync_deferred_files();
    if (st == PSS2_OK) {
        if (block_ != kNoBlock) close_block();
        unsigned char end[kEndMark];
        end[0] = kEndFrame;
        put64(end + 1, count_);
        put32(end + 9, crc32c(chain_, end, 9));
        st = emit(end, sizeof end);
        if (st == PSS2_OK) st = flush();
        if (st == PSS2_OK) note("end mark", path_);
    }
    int fd = fd_;
    fd_ = -1;
    if (st != PSS2_OK) {
        close(fd);
        return st;
    }
    if (!ordered && defer_sync && defer_sync_of(fd, path_)) return take_name();
    st = fsync_file(fd, path_);
    if (close(fd) != 0 && st == PSS2_OK) st = write_status(errno);
    if (st == PSS2_OK) st = take_name();
    if (st == PSS2_OK && ordered) {
        try {
            st = fsync_dir(dir_of(path_));
        } catch (const std::bad_alloc &) {
            st = PSS2_ERR_NOMEM;
        }
    }
    return st;
}

// ---- Reader ----

class FileReader final : public ContainerReader {
public:
    // cap: the buffer's size; chunk: what one read() asks for at least;
    // whole: the buffer holds the whole file and never moves.
    FileReader(int fd, unsigned char *buf, size_t cap, size_t chunk, uint64_t size, bool whole)
        : fd_(fd), buf_(buf), cap_(cap), chunk_(chunk), file_size_(size), whole_(whole) {}
    ~FileReader() override {
        close(fd_);
        if (whole_) {
            release_image(buf_, cap_, mapped_);
        } else {
            free(buf_);
        }
    }
    FileReader(const FileReader &) = delete;
    FileReader &operator=(const FileReader &) = delete;

    uint32_t read_header();
    void set_chunk(size_t chunk) { chunk_ = chunk; }
    // The buffer is a mapping of the whole file: every byte is there.
    void mark_mapped() {
        mapped_ = true;
        end_ = cap_;
    }
    // The first n bytes of the file, already read from its descriptor
    // (which stands right after them), into the empty buffer.
    void preload(const unsigned char *bytes, size_t n) {
        memcpy(buf_, bytes, n);
        end_ = n;
    }
    bool image_mapped() const override { return mapped_; }
    const FileHeader &header() const override { return hdr_; }
    uint32_t next(Record *rec) override;
    unsigned char *take_image(size_t *size) override {
        if (!whole_ || state_ != PSS2_ITER_END || buf_ == nullptr) return nullptr;
        unsigned char *b = buf_;
        buf_ = nullptr;
        if (size != nullptr) *size = cap_;
        return b;
    }

private:
    uint32_t fill(size_t n);
    uint32_t read_end_mark();
    uint32_t framed_record(Record *rec);
    uint32_t open_block();
    uint32_t block_record(Record *rec);
    // Bytes of the file from the read position to its end (as of opening).
    uint64_t remaining() const {
        uint64_t at = offset_ + pos_;
        return at < file_size_ ? file_size_ - at : 0;
    }

    int fd_;
    unsigned char *buf_;
    size_t cap_;
    size_t chunk_;
    size_t pos_ = 0;       // next unread byte in buf_
    size_t end_ = 0;       // end of the valid bytes in buf_
    uint64_t offset_ = 0;  // file offset of buf_[0]
    uint64_t file_size_;
    bool whole_;
    bool mapped_ = false;
    FileHeader hdr_;
    uint32_t version_ = 0;   // the container version, from the header
    bool in_block_ = false;  // version 2: pos_ is inside a checked block
    size_t block_end_ = 0;   // then: the end of its records in buf_
    uint32_t chain_ = 0;
    uint64_t count_ = 0;
    uint32_t state_ = 0;  // PSS2_ITER_END after the end mark, or a failure
};

// Makes at least n bytes available at buf_ + pos_. A file that ends first is
// cut short. A whole-file buffer already has room for every byte of the
// file, so it is filled in place and never moves.
uint32_t FileReader::fill(size_t n) {
    if (end_ - pos_ >= n) return PSS2_OK;
    if (whole_) {
        if (n > cap_ - pos_) return PSS2_ERR_DAMAGED;
    } else if (pos_ + n > cap_) {
        size_t have = end_ - pos_;
        if (n > cap_) {
            auto *grown = static_cast<unsigned char *>(malloc(n));
            if (grown == nullptr) return PSS2_ERR_NOMEM;
            memcpy(grown, buf_ + pos_, have);
            free(buf_);
            buf_ = grown;
            cap_ = n;
        } else {
            memmove(buf_, buf_ + pos_, have);
        }
        offset_ += pos_;
        pos_ = 0;
        end_ = have;
    }
    while (end_ - pos_ < n) {
        // Pieces of at least chunk_ bytes: a whole-file read checks each
        // piece while it is still in the cache.
        size_t want = pos_ + n - end_;
        if (want < chunk_) want = chunk_;
        if (want > cap_ - end_) want = cap_ - end_;
        ssize_t got = read(fd_, buf_ + end_, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return PSS2_ERR_IO;
        }
        if (got == 0) return PSS2_ERR_DAMAGED;
        end_ += static_cast<size_t>(got);
    }
    return PSS2_OK;
}

uint32_t FileReader::read_header() {
    uint32_t st = fill(kPrelude);
    if (st != PSS2_OK) return st;
    const unsigned char *p = buf_ + pos_;
    if (!readable_prelude(p)) return PSS2_ERR_DAMAGED;
    const uint32_t body = get32(p + 12);
    if (body < kHeaderFixedBody || body > kMaxHeaderBody ||
        kPrelude + body + kCrcSize > remaining())
        return PSS2_ERR_DAMAGED;
    st = fill(kPrelude + body + kCrcSize);
    if (st != PSS2_OK) return st;
    p = buf_ + pos_;
    const uint32_t crc = crc32c(0, p, kPrelude + body);
    if (crc != get32(p + kPrelude + body)) return PSS2_ERR_DAMAGED;

    const unsigned char *b = p + kPrelude;
    const unsigned char *bend = b + body;
    const uint32_t kind = get32(b);
    if (kind < static_cast<uint32_t>(FileKind::Database) ||
        kind > static_cast<uint32_t>(FileKind::Mksdb))
        return PSS2_ERR_DAMAGED;
    FileHeader hdr;
    hdr.kind = static_cast<FileKind>(kind);
    hdr.raw_type = get32(b + 4);
    hdr.uuid = get32(b + 8);
    hdr.params.maxkeysz = get32(b + 12);
    hdr.params.maxvalsz = get32(b + 16);
    hdr.params.maxndkey = get16(b + 20);
    hdr.params.field4 = get16(b + 22);
    hdr.params.field5 = get32(b + 24);
    hdr.params.field6 = get32(b + 28);
    uint32_t nuris = get32(b + 32);
    b += kHeaderFixedBody;
    if (nuris > static_cast<size_t>(bend - b) / 4) return PSS2_ERR_DAMAGED;
    try {
        hdr.uris.reserve(nuris);
        for (uint32_t i = 0; i < nuris; ++i) {
            if (bend - b < 4) return PSS2_ERR_DAMAGED;
            uint32_t len = get32(b);
            b += 4;
            if (len > static_cast<size_t>(bend - b)) return PSS2_ERR_DAMAGED;
            hdr.uris.emplace_back(reinterpret_cast<const char *>(b), len);
            b += len;
        }
    } catch (const std::bad_alloc &) {
        return PSS2_ERR_NOMEM;
    }
    if (b != bend) return PSS2_ERR_DAMAGED;
    hdr_ = std::move(hdr);
    version_ = get32(p + 8);
    chain_ = crc;
    pos_ += kPrelude + body + kCrcSize;
    return PSS2_OK;
}

uint32_t FileReader::read_end_mark() {
    uint32_t st = fill(kEndMark);
    if (st != PSS2_OK) return st;
    const unsigned char *p = buf_ + pos_;
    if (get64(p + 1) != count_ || crc32c(chain_, p, 9) != get32(p + 9)) return PSS2_ERR_DAMAGED;
    pos_ += kEndMark;
    // The end mark is the last thing in the file.
    if (pos_ != end_ || (whole_ && pos_ != cap_)) return PSS2_ERR_DAMAGED;
    unsigned char extra;
    for (;;) {
        ssize_t got = read(fd_, &extra, 1);
        if (got == 0) return PSS2_ITER_END;
        if (got > 0) return PSS2_ERR_DAMAGED;
        if (errno != EINTR) return PSS2_ERR_IO;
    }
}

uint32_t FileReader::next(Record *rec) {
    if (state_ != 0) return state_;
    if (rec == nullptr) return PSS2_ERR_INVAL;
    uint32_t st = PSS2_OK;
    if (version_ == kVersion2 && in_block_) {
        st = block_record(rec);
    } else {
        st = fill(1);
        if (st == PSS2_OK) {
            const unsigned char frame = buf_[pos_];
            if (frame == kEndFrame) {
                st = read_end_mark();
            } else if (version_ == kVersion1) {
                st = frame == kRecordFrame ? framed_record(rec) : PSS2_ERR_DAMAGED;
            } else {
                st = frame == kBlockFrame ? open_block() : PSS2_ERR_DAMAGED;
                if (st == PSS2_OK) st = block_record(rec);
            }
        }
    }
    if (st != PSS2_OK) state_ = st;
    return st;
}

// Version 1: the record at pos_, checked by its own crc.
uint32_t FileReader::framed_record(Record *rec) {
    uint32_t st = fill(kRecordHead);
    if (st != PSS2_OK) return st;
    const uint32_t klen = get32(buf_ + pos_ + 2);
    const uint32_t vlen = get32(buf_ + pos_ + 6);
    const uint64_t body = kRecordHead + uint64_t{klen} + vlen;
    // Lengths beyond the file are damage, not a reason to allocate.
    if (body + kCrcSize > remaining()) return PSS2_ERR_DAMAGED;
    st = fill(static_cast<size_t>(body) + kCrcSize);
    if (st != PSS2_OK) return st;
    const unsigned char *p = buf_ + pos_;
    const uint32_t crc = crc32c(chain_, p, static_cast<size_t>(body));
    if (crc != get32(p + body)) return PSS2_ERR_DAMAGED;
    chain_ = crc;
    ++count_;
    rec->tag = p[1];
    rec->key = std::string_view(reinterpret_cast<const char *>(p + kRecordHead), klen);
    rec->val = std::string_view(reinterpret_cast<const char *>(p + kRecordHead + klen), vlen);
    pos_ += static_cast<size_t>(body) + kCrcSize;
    return PSS2_OK;
}

// Version 2: brings the block at pos_ whole into the buffer and checks its
// crc; nothing inside it is looked at before. pos_ is left at its first
// record.
uint32_t FileReader::open_block() {
    uint32_t st = fill(kBlockHead);
    if (st != PSS2_OK) return st;
    const uint64_t len = get64(buf_ + pos_ + 1);
    // A length beyond the file is damage, not a reason to allocate; the
    // writer makes no empty block.
    const uint64_t room = remaining();
    if (len == 0 || room < kBlockHead + kCrcSize || len > room - kBlockHead - kCrcSize)
        return PSS2_ERR_DAMAGED;
    const size_t framed = kBlockHead + static_cast<size_t>(len);
    st = fill(framed + kCrcSize);
    if (st != PSS2_OK) return st;
    const unsigned char *p = buf_ + pos_;
    const uint32_t crc = crc32c(chain_, p, framed);
    if (crc != get32(p + framed)) return PSS2_ERR_DAMAGED;
    chain_ = crc;
    pos_ += kBlockHead;
    block_end_ = pos_ + static_cast<size_t>(len);
    in_block_ = true;
    return PSS2_OK;
}

// Version 2: the record at pos_ inside the checked block. Its lengths must
// keep it within the block; after the block's last record pos_ passes the
// block's crc.
uint32_t FileReader::block_record(Record *rec) {
    const unsigned char *p = buf_ + pos_;
    const unsigned char *end = buf_ + block_end_;
    const uint8_t tag = *p++;
    uint32_t klen = 0, vlen = 0;
    if (!get_varint(&p, end, &klen) || !get_varint(&p, end, &vlen)) return PSS2_ERR_DAMAGED;
    const auto left = static_cast<size_t>(end - p);
    if (klen > left || vlen > left - klen) return PSS2_ERR_DAMAGED;
    ++count_;
    rec->tag = tag;
    rec->key = std::string_view(reinterpret_cast<const char *>(p), klen);
    rec->val = std::string_view(reinterpret_cast<const char *>(p + klen), vlen);
    pos_ = static_cast<size_t>(p + klen + vlen - buf_);
    if (pos_ == block_end_) {
        pos_ += kCrcSize;
        in_block_ = false;
    }
    return PSS2_OK;
}

}  // namespace

uint32_t ContainerWriter::create(const std::string &path, const FileHeader &hdr,
                                 std::unique_ptr<ContainerWriter> *out) {
    return create(path, hdr, WriterOptions{}, out);
}

uint32_t ContainerWriter::create(const std::string &path, const FileHeader &hdr,
                                 const WriterOptions &opt, std::unique_ptr<ContainerWriter> *out) {
    // Checked before the file is touched, so a refused header replaces
    // nothing.
    if (out == nullptr || header_body_size(hdr) == 0) return PSS2_ERR_INVAL;
    // What the path names now is never opened for writing (see
    // check_replaceable).
    if (opt.replace != Replace::AtCreate) {
        uint32_t st = check_replaceable(path);
        if (st != PSS2_OK) return st;
    }
    unsigned char *buf = take_buffer();
    if (buf == nullptr) return PSS2_ERR_NOMEM;
    std::unique_ptr<FileWriter> w;
    int fd = -1;
    std::string temp;
    try {
        // Where the file is named at once and nothing is there yet, it is
        // created under its own name: an exclusive create is a fresh inode
        // and never follows a link, and it spares the temporary name and
        // the rename (the common case of a snapshot into an empty
        // directory).
        uint32_t st = PSS2_OK;
        if (opt.replace == Replace::AtCreate) fd = create_fresh(path, &st);
        if (fd < 0 && st == PSS2_OK) st = create_temp_beside(path, &fd, &temp);
        if (st != PSS2_OK) {
            give_back_buffer(buf);
            return st;
        }
        const uint64_t mark = opt.open_mark == kMarkAtCreate ? deferred_sync_mark() : opt.open_mark;
        w.reset(new FileWriter(fd, buf, path, temp, mark));
    } catch (const std::bad_alloc &) {
        // Before the writer owns them, the buffer and the file are ours.
        if (fd >= 0) {
            close(fd);
            unlink(temp.empty() ? path.c_str() : temp.c_str());
        }
        give_back_buffer(buf);
        return PSS2_ERR_NOMEM;
    }
    uint32_t st = w->write_header(hdr);
    // Replacing at create: from here on the name holds this fresh file,
    // incomplete until finish() gives it its end mark.
    if (st == PSS2_OK && opt.replace == Replace::AtCreate) st = w->take_name();
    if (st != PSS2_OK) return st;
    *out = std::move(w);
    return PSS2_OK;
}

namespace {

// What a header-only look reads at first: enough for every usual header.
constexpr size_t kHeaderChunk = 4096;
// Piece size of a whole-file read: small enough to stay in the cache
// between reading it and checking it.
constexpr size_t kWholeChunk = size_t{256} << 10;

enum class ReadMode { Stream, Whole, HeaderOnly };

// Measured on the anchor shapes (cold files): 200 files of 5 MB restore
// in 0.76-0.97 s mapped, 1.3-1.65 s read into fresh memory of small pages
// and 1.9-2.2 s into huge pages (zeroing them dominates); 1000 files of
// 15 KB show no difference between the three beyond the noise.
constexpr size_t kMapMin = size_t{2} << 20;

// Whether a file begins like a container of a version this reader reads,
// from a read of its prelude.
uint32_t check_prelude(int fd) {
    unsigned char prelude[kPrelude];
    ssize_t n;
    do {
        n = pread(fd, prelude, sizeof prelude, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return PSS2_ERR_IO;
    if (static_cast<size_t>(n) < kPrelude || !readable_prelude(prelude)) return PSS2_ERR_DAMAGED;
    return PSS2_OK;
}

// Reads the first piece of an open file (up to kHeaderChunk bytes) into
// probe; *have receives how many bytes it holds. PSS2_ERR_DAMAGED when it
// does not begin like a container of a version this reader reads.
uint32_t probe_prelude(int fd, unsigned char *probe, size_t *have) {
    size_t n = 0;
    while (n < kHeaderChunk) {
        ssize_t got = read(fd, probe + n, kHeaderChunk - n);
        if (got < 0) {
            if (errno == EINTR) continue;
            return PSS2_ERR_IO;
        }
        if (got == 0) break;
        n += static_cast<size_t>(got);
    }
    *have = n;
    return n >= kPrelude && readable_prelude(probe) ? PSS2_OK : PSS2_ERR_DAMAGED;
}

// kinds: for a whole-file read, the kinds of file wanted (bits of
// kind_bit); 0 for any. A file of another kind is passed over after one
// read of its first piece: *out stays empty and the answer is 0.
uint32_t open_reader(const std::string &path, ReadMode mode, std::unique_ptr<FileReader> *out,
                     uint32_t kinds = 0) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return status_of_errno(errno);
    // The first piece, when the kind decides: read before anything else, so
    // that a file passed over costs one read and no buffer.
    unsigned char probe[kHeaderChunk];
    size_t probed = 0;
    if (kinds != 0) {
        const uint32_t st = probe_prelude(fd, probe, &probed);
        const uint32_t kind = probed >= kPrelude + 4 ? get32(probe + kPrelude) : 0;
        const bool wanted = kind < 32 && (kinds & (1u << kind)) != 0;
        if (st != PSS2_OK || !wanted) {
            close(fd);
            return st;  // 0 for a container of another kind: passed over
        }
    }
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close(fd);
        return PSS2_ERR_IO;
    }
    const auto size = static_cast<uint64_t>(sb.st_size);
    size_t cap = kContainerBufferSize, chunk = kContainerBufferSize;
    if (probed > size) {
        close(fd);
        return PSS2_ERR_DAMAGED;  // shrunk since its first piece was read
    }
    // A whole file no larger than one piece is read with one read() into
    // its buffer, which its header then checks: a cold file costs one
    // request to the disk (a small first read would start a second one for
    // the rest), and its buffer is small whatever the file holds.
    const bool one_read = mode == ReadMode::Whole && probed == 0 && size <= kWholeChunk;
    if (mode == ReadMode::Whole) {
        // A larger file that is plainly not a container is refused as
        // damaged before a buffer of its size is asked for (a probed one
        // was checked with its first piece).
        if (!one_read && probed == 0) {
            uint32_t st = check_prelude(fd);
            if (st != PSS2_OK) {
                close(fd);
                return st;
            }
        }
        if (size > SIZE_MAX - 1) {
            close(fd);
            return PSS2_ERR_NOMEM;
        }
        cap = size != 0 ? static_cast<size_t>(size) : 1;
        chunk = kWholeChunk;
    } else if (mode == ReadMode::HeaderOnly) {
        cap = kPrelude + kMaxHeaderBody + kCrcSize;
        chunk = kHeaderChunk;
    }
    if (mode != ReadMode::HeaderOnly && !one_read)
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const bool whole = mode == ReadMode::Whole;
    // A whole file from kMapMin bytes on is mapped rather than read: its
    // pages come from the page cache as they are checked, and no fresh
    // memory is zeroed and then copied into (what a read() into a new
    // buffer costs). The file is never written in place by the stand-in's
    // writers (they make fresh inodes), so the mapping keeps its bytes.
    // Where it cannot be mapped, it is read as a smaller one is. The
    // mapping is populated at once: the kernel reads the whole file in
    // large sequential requests, where the faults taken as it is checked
    // read it in smaller pieces (measured:
    // 432 files of 0.3 GB in all restored cold in 0.25-0.29 s populated,
    // 0.40-0.44 s faulted in, and 0.39-0.42 s by a plain read() of each).
    bool mapped = false;
    unsigned char *buf = nullptr;
    if (whole && cap >= kMapMin) {
        void *m = mmap(nullptr, cap, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (m != MAP_FAILED) {
            // The end-of-file check reads on from the end of the mapping.
            if (lseek(fd, static_cast<off_t>(cap), SEEK_SET) == static_cast<off_t>(cap)) {
                mapped = true;
                buf = static_cast<unsigned char *>(m);
            } else {
                munmap(m, cap);
            }
        }
    }
    if (!mapped) buf = whole ? image_alloc(cap) : static_cast<unsigned char *>(malloc(cap));
    if (buf == nullptr) {
        close(fd);
        return PSS2_ERR_NOMEM;
    }
    // A whole-file read takes the header in a small piece first, so that a
    // caller that looks at the header and goes no further (the flat-file
    // scan) reads little of a file it passes over.
    auto *r = new (std::nothrow) FileReader(fd, buf, cap,
                                            one_read ? cap
                                            : whole  ? kHeaderChunk
                                                     : chunk,
                                            size, whole);
    if (r == nullptr) {
        close(fd);
        if (whole) {
            release_image(buf, cap, mapped);
        } else {
            free(buf);
        }
        return PSS2_ERR_NOMEM;
    }
    std::unique_ptr<FileReader> owned(r);
    if (mapped) {
        r->mark_mapped();
    } else if (probed != 0) {
        r->preload(probe, probed);
    }
    uint32_t st = r->read_header();
    if (st != PSS2_OK) return st;
    r->set_chunk(chunk);
    *out = std::move(owned);
    return PSS2_OK;
}

}  // namespace

namespace {

constexpr size_t kPage = 4096;
// Images below kHugePage share chunks of this size (a power of two, so an
// image finds its chunk by masking its address).
constexpr size_t kChunk = size_t{16} << 20;
constexpr size_t kChunkHead = 64;
constexpr size_t kImageAlign = 64;

size_t round_up(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

// A mapping of len bytes (a multiple of kPage) aligned to align (a power
// of two, at least kPage); nullptr when out of memory.
unsigned char *map_aligned(size_t len, size_t align) {
    if (len > SIZE_MAX - align) return nullptr;
    void *m =
        mmap(nullptr, len + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(m);
    const uintptr_t at = round_up(start, align);
    if (at > start) munmap(m, at - start);
    const uintptr_t end = start + len + align;
    if (end > at + len) munmap(reinterpret_cast<void *>(at + len), end - (at + len));
    return reinterpret_cast<unsigned char *>(at);
}

// Small images are cut from shared chunks, one after the other, so that
// many small files neither fragment the heap nor take a mapping each: a
// chunk counts its live images and is unmapped when the last one goes,
// except the chunk being filled, which starts over instead (so a process
// that loads and drops small files keeps reusing the same memory). The
// chunks stay in small pages: measured on the anchor shape of 1000 files
// of 15 KB and on the small population, huge pages left up to 2 MiB per
// chunk resident beyond the images (restored RSS 1.47x and 1.49x the keys
// and values, against 1.40x and 1.28x in small pages) and made the restore
// no faster.
struct ChunkHead {
    size_t used;  // bytes handed out, from the chunk's start (head included)
    size_t live;  // images not yet freed
};

std::mutex g_chunk_mu;
ChunkHead *g_filling = nullptr;

unsigned char *chunk_alloc(size_t size) {
    const size_t need = round_up(size != 0 ? size : 1, kImageAlign);
    std::lock_guard<std::mutex> lock(g_chunk_mu);
    if (g_filling == nullptr || g_filling->used + need > kChunk) {
        if (g_filling != nullptr && g_filling->live == 0) {
            g_filling->used = kChunkHead;
        } else {
            unsigned char *c = map_aligned(kChunk, kChunk);
            if (c == nullptr) return nullptr;
            g_filling = reinterpret_cast<ChunkHead *>(c);
            g_filling->used = kChunkHead;
            g_filling->live = 0;
        }
    }
    unsigned char *p = reinterpret_cast<unsigned char *>(g_filling) + g_filling->used;
    g_filling->used += need;
    ++g_filling->live;
    return p;
}

void chunk_free(unsigned char *bytes) {
    auto *c = reinterpret_cast<ChunkHead *>(reinterpret_cast<uintptr_t>(bytes) & ~(kChunk - 1));
    std::lock_guard<std::mutex> lock(g_chunk_mu);
    if (--c->live != 0) return;
    if (c == g_filling) {
        c->used = kChunkHead;
    } else {
        munmap(c, kChunk);
    }
}

}  // namespace

unsigned char *image_alloc(size_t size) {
    if (size < kHugePage) return chunk_alloc(size);
    // A mapping of its own. Large images are mapped from their files (see
    // open_reader); one here is a fallback, in small pages: zeroing huge
    // pages measured slower.
    return map_aligned(round_up(size, kPage), kPage);
}

void release_image(unsigned char *bytes, size_t size, bool mapped) {
    if (mapped) {
        if (bytes != nullptr) munmap(bytes, size);
    } else {
        image_free(bytes, size);
    }
}

void image_free(unsigned char *bytes, size_t size) {
    if (bytes == nullptr) return;
    if (size < kHugePage) {
        chunk_free(bytes);
    } else {
        munmap(bytes, round_up(size, kPage));
    }
}

uint32_t ContainerReader::open(const std::string &path, std::unique_ptr<ContainerReader> *out) {
    if (out == nullptr) return PSS2_ERR_INVAL;
    std::unique_ptr<FileReader> r;
    uint32_t st = open_reader(path, ReadMode::Stream, &r);
    if (st == PSS2_OK) *out = std::move(r);
    return st;
}

uint32_t ContainerReader::open_whole(const std::string &path,
                                     std::unique_ptr<ContainerReader> *out) {
    if (out == nullptr) return PSS2_ERR_INVAL;
    std::unique_ptr<FileReader> r;
    uint32_t st = open_reader(path, ReadMode::Whole, &r);
    if (st == PSS2_OK) *out = std::move(r);
    return st;
}

uint32_t ContainerReader::open_whole_of_kinds(const std::string &path, uint32_t kinds,
                                              std::unique_ptr<ContainerReader> *out) {
    if (out == nullptr || kinds == 0) return PSS2_ERR_INVAL;
    std::unique_ptr<FileReader> r;
    uint32_t st = open_reader(path, ReadMode::Whole, &r, kinds);
    if (st == PSS2_OK) *out = std::move(r);
    return st;
}

uint32_t read_header_only(const std::string &path, FileHeader *hdr) {
    if (hdr == nullptr) return PSS2_ERR_INVAL;
    std::unique_ptr<FileReader> r;
    uint32_t st = open_reader(path, ReadMode::HeaderOnly, &r);
    if (st != PSS2_OK) return st;
    try {
        *hdr = r->header();
    } catch (const std::bad_alloc &) {
        return PSS2_ERR_NOMEM;
    }
    return PSS2_OK;
}

namespace {

uint32_t walk_container(const std::string &path, bool entry_rule, uint64_t *records) {
    std::unique_ptr<ContainerReader> reader;
    uint32_t st = ContainerReader::open(path, &reader);
    if (st != PSS2_OK) return st;
    const FileHeader &h = reader->header();
    const bool entries = entry_rule && format::kind_holds_entries(static_cast<uint32_t>(h.kind));
    std::string prev;
    uint64_t n = 0;
    Record rec;
    while ((st = reader->next(&rec)) == PSS2_OK) {
        if (entries) {
            const auto *key = reinterpret_cast<const unsigned char *>(rec.key.data());
            const auto *before = reinterpret_cast<const unsigned char *>(prev.data());
            if (!format::entry_fits_table(rec.tag, key, rec.key.size(), rec.val.size(),
                                          h.params.maxkeysz, h.params.maxvalsz,
                                          n == 0 ? nullptr : before, prev.size()))
                return PSS2_ERR_DAMAGED;
            prev.assign(rec.key.data(), rec.key.size());
        }
        ++n;
    }
    if (st != PSS2_ITER_END) return st;
    if (records != nullptr) *records = n;
    return PSS2_OK;
}

}  // namespace

uint32_t verify_file(const std::string &path, uint64_t *records) {
    return walk_container(path, false, records);
}

uint32_t verify_loadable_file(const std::string &path, uint64_t *records) {
    return walk_container(path, true, records);
}

uint64_t deferred_sync_mark() {
    return deferred_mark();
}

uint32_t sync_deferred_files() {
    DeferredFs *list;
    size_t count;
    {
        std::lock_guard<std::mutex> lock(g_deferred_mu);
        list = g_deferred;
        count = g_deferred_count;
        g_deferred = nullptr;
        g_deferred_count = 0;
        g_deferred_cap = 0;
        g_synced_seq = g_deferred_seq;
    }
    uint32_t st = PSS2_OK;
    const bool sync_on = g_sync_on.load(std::memory_order_relaxed);
    for (size_t i = 0; i < count; ++i) {
        if (!sync_on) {
            close(list[i].fd);
            continue;
        }
        if (syncfs(list[i].fd) != 0 && st == PSS2_OK) st = write_status(errno);
        close(list[i].fd);
        std::lock_guard<std::mutex> lock(g_deferred_mu);
        ++g_stats.syncfs_calls;
        note_locked("syncfs", std::to_string(list[i].files) + " files");
    }
    free(list);
    return st;
}

void set_disk_sync(bool on) {
    g_sync_on.store(on, std::memory_order_relaxed);
}

DiskStats disk_stats() {
    std::lock_guard<std::mutex> lock(g_deferred_mu);
    return g_stats;
}

void disk_log_reset(bool enabled) {
    std::lock_guard<std::mutex> lock(g_deferred_mu);
    g_stats = DiskStats{};
    g_disk_log_on = enabled;
    delete g_disk_log;
    g_disk_log = nullptr;
}

void disk_log_enable(bool on) {
    std::lock_guard<std::mutex> lock(g_deferred_mu);
    g_disk_log_on = on;
}

size_t disk_log_count() {
    std::lock_guard<std::mutex> lock(g_deferred_mu);
    return g_disk_log ? g_disk_log->size() : 0;
}

bool disk_log_entry(size_t i, std::string *out) {
    std::lock_guard<std::mutex> lock(g_deferred_mu);
    if (g_disk_log == nullptr || i >= g_disk_log->size()) return false;
    *out = (*g_disk_log)[i];
    return true;
}

}  // namespace pss_sim
