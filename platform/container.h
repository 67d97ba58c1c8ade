// The stand-in's file container: one format for nonvolatile database files
// and flat files.
//
// Layout (integers most significant byte first): a header (magic, format
// version, kind, raw type, uuid, parameter record, the URIs the file needs)
// and the records, grouped in blocks protected by CRC32C, then an end mark
// written last. Files of the previous container version, which checked
// each record on its own, are still read. A file whose magic, version,
// checksum or end mark is wrong, or that is cut short, is refused with
// PSS2_ERR_DAMAGED. Files are written and read sequentially in large
// buffers. A writer never writes into what the path names already: it
// makes a fresh file (a new inode, mode 0600), by an exclusive create where
// the name is free, else under a temporary name beginning with '.' in the
// same directory that it renames over the path, at once or when it is
// finished; a symbolic link or anything but a regular file at the path is
// refused, and no temporary file outlives its writer.
#pragma once

#include "container_format.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <rerido2vore/status.h>
#include <rerido2vore/types.h>

// The stand-in is built with hidden visibility; these C++ interfaces are
// used by the stand-in's own tests and tools, so they are exported.
#ifndef PSS_SIM_CXX_API
#define PSS_SIM_CXX_API __attribute__((visibility("default")))
#endif

namespace pss_sim {

// Size of the writer's and reader's I/O buffers. Records larger than this
// are written straight from the caller's memory and read into a buffer
// grown to fit their block.
inline constexpr size_t kContainerBufferSize = size_t{1} << 20;
// What the writer puts into one block of records at most (the records'
// bytes, under one crc); a larger record makes a block of its own. A block
// is built whole in the writer's buffer and checksummed there once it is
// closed, while 32 KiB are still in the first-level cache. Measured on
// 64 MiB of 150-300 byte records (the writer's own work without write(),
// and a whole-file read of a mapped file): blocks of 8 and 16 KiB cost the
// writer about 10 % more than 32 KiB, 64 and 128 KiB were no faster either
// way.
inline constexpr size_t kContainerBlockTarget = size_t{32} << 10;

enum class FileKind : uint32_t {
    Database = 1,  // nonvolatile PSS database
    FlatFile = 2,  // flat file of one database; uris[0] names its volatile target
    LsdbFlat = 3,  // a whole LSDB (base, special view, tokens)
    Mksdb = 4,     // type-7 snapshot written by mksdb_write_snapshot
};

static_assert(static_cast<uint32_t>(FileKind::Database) == format::kKindDatabase &&
              static_cast<uint32_t>(FileKind::FlatFile) == format::kKindFlatFile &&
              static_cast<uint32_t>(FileKind::Mksdb) == format::kKindMksdb);

constexpr uint32_t kind_bit(FileKind k) {
    return 1u << static_cast<uint32_t>(k);
}

struct FileHeader {
    FileKind kind = FileKind::Database;
    uint32_t raw_type = 0;
    uint32_t uuid = 0;
    pss2_params_t params = PSS2_PARAMS_DEFAULT_INIT;
    std::vector<std::string> uris;  // e.g. a flat file's volatile target, a view's base
};

// One record as delivered by the reader; the views stay valid until the
// next call on the reader. tag distinguishes record families inside one
// file (0 for plain database entries).
struct Record {
    uint8_t tag = 0;
    std::string_view key;
    std::string_view val;
};

// When a writer's fresh file takes the name it is written for.
enum class Replace {
    AtCreate,  // at once: the path names the fresh, incomplete file from create on
    AtFinish,  // once it is complete and synced: the old file stays whole until then
};

// deferred_sync_mark() taken when the writer is created.
inline constexpr uint64_t kMarkAtCreate = UINT64_MAX;

struct WriterOptions {
    Replace replace = Replace::AtCreate;
    // deferred_sync_mark() when the file was opened (kMarkAtCreate: when the
    // writer is created). Files finished with a deferred sync after it are
    // synced before this file gets its end mark (see finish).
    uint64_t open_mark = kMarkAtCreate;
};

class PSS_SIM_CXX_API ContainerWriter {
public:
    // Makes a fresh file for path (see the top of this header) and writes
    // the header. *out receives the writer on success. Statuses:
    // PSS2_ERR_IO (also for a symbolic link, a directory or a FIFO at the
    // path), PSS2_ERR_NOT_FOUND (missing directory), PSS2_ERR_NO_SPACE,
    // PSS2_ERR_NOMEM; on failure the path is as it was.
    static uint32_t create(const std::string &path, const FileHeader &hdr,
                           std::unique_ptr<ContainerWriter> *out);
    static uint32_t create(const std::string &path, const FileHeader &hdr, const WriterOptions &opt,
                           std::unique_ptr<ContainerWriter> *out);
    virtual ~ContainerWriter() = default;
    // Appends one record.
    virtual uint32_t append(uint8_t tag, std::string_view key, std::string_view val) = 0;
    // Writes the end mark and closes the file. defer_sync: the data is
    // synced later by sync_deferred_files() instead of an fsync now, unless
    // files were finished with a deferred sync while this one was open and
    // are not synced yet: then those are synced first (sync_deferred_files),
    // the end mark is written, and this file and its directory are synced
    // before finish returns. Write failures of a full device, a full quota
    // or the file-size limit answer PSS2_ERR_NO_SPACE, others PSS2_ERR_IO.
    virtual uint32_t finish(bool defer_sync) = 0;
    // Destroying an unfinished writer closes the file without its end mark,
    // so it is refused when next opened (one still under its temporary name
    // is removed, leaving the path as it was).
};

class PSS_SIM_CXX_API ContainerReader {
public:
    // Opens path and reads its header. PSS2_ERR_NOT_FOUND when it does not
    // exist, PSS2_ERR_DAMAGED for a bad header, PSS2_ERR_IO otherwise.
    static uint32_t open(const std::string &path, std::unique_ptr<ContainerReader> *out);
    // As open, but the whole file goes into one buffer the size of the
    // file, read in pieces as the walk needs them (a file of 2 MiB or more
    // is mapped instead, read-only): the views of every record stay valid
    // for the reader's life, and take_image() hands the buffer over once
    // the walk has ended well.
    static uint32_t open_whole(const std::string &path, std::unique_ptr<ContainerReader> *out);
    // As open_whole for a file whose kind is among kinds (bits of
    // kind_bit); a container of another kind is passed over after one read
    // of its first piece, with no buffer: 0 and *out left empty. For a scan
    // that looks for a few kinds among many files.
    static uint32_t open_whole_of_kinds(const std::string &path, uint32_t kinds,
                                        std::unique_ptr<ContainerReader> *out);
    virtual ~ContainerReader() = default;
    virtual const FileHeader &header() const = 0;
    // Next record: 0 with *rec filled; PSS2_ITER_END once the end mark was
    // read and checked (record count and checksums); PSS2_ERR_DAMAGED or
    // PSS2_ERR_IO otherwise. A caller that loads a database discards what
    // it loaded when the walk does not end with PSS2_ITER_END.
    virtual uint32_t next(Record *rec) = 0;
    // A reader of open_whole, after next() answered PSS2_ITER_END: the
    // file's bytes, which the records' views point into, and their size
    // (image_free(bytes, size) releases them). nullptr otherwise, or when
    // already taken.
    virtual unsigned char *take_image(size_t *size) = 0;
    // Whether that image is a read-only mapping of the file rather than
    // memory of image_alloc; release_image frees either.
    virtual bool image_mapped() const = 0;
};

// Memory for a whole-file image that is read rather than mapped: an image
// of 2 MiB or more in a mapping of its own (small pages), smaller ones cut
// from shared chunks of 16 MiB, each chunk
// unmapped when its last image is freed. nullptr when out of memory.
PSS_SIM_CXX_API unsigned char *image_alloc(size_t size);
PSS_SIM_CXX_API void image_free(unsigned char *bytes, size_t size);
// Frees an image handed over by take_image: unmapped when mapped, else
// image_free.
PSS_SIM_CXX_API void release_image(unsigned char *bytes, size_t size, bool mapped);

// Reads only the header of path (its body stays unread and unchecked):
// the statuses of ContainerReader::open. For a quick look at what a file
// is before deciding whether to load it.
PSS_SIM_CXX_API uint32_t read_header_only(const std::string &path, FileHeader *hdr);

// Reads a whole file and checks it without keeping it: 0 when intact (with
// the number of records), else the reader's status.
PSS_SIM_CXX_API uint32_t verify_file(const std::string &path, uint64_t *records);
// verify_file, and for a table's file (a nonvolatile database, flat file or
// type-7 file) also the rule its loads keep (format::entry_fits_table): a
// file is intact only when a load would take it.
PSS_SIM_CXX_API uint32_t verify_loadable_file(const std::string &path, uint64_t *records);

// Syncs every file finished with defer_sync since the last call (one
// syncfs per file system), then forgets them.
PSS_SIM_CXX_API uint32_t sync_deferred_files();
// The number of files finished with a deferred sync so far.
PSS_SIM_CXX_API uint64_t deferred_sync_mark();

// Whether writers sync what they write (on unless switched off): off, no
// fsync, directory sync or syncfs is made, for measuring the work without
// the disk's share.
PSS_SIM_CXX_API void set_disk_sync(bool on);

// What the writers asked of the disk since the last disk_log_reset.
struct DiskStats {
    uint64_t syncfs_calls = 0;  // by sync_deferred_files, one per file system
    uint64_t file_syncs = 0;    // fsync of a finished file
    uint64_t dir_syncs = 0;     // fsync of a directory
    uint64_t deferred = 0;      // files whose sync was deferred
};
PSS_SIM_CXX_API DiskStats disk_stats();
// The disk log: one line per step in the order taken, "end mark <path>",
// "defer <path>", "fsync <path>", "fsync dir <dir>", "syncfs <n> files".
// Recorded while enabled; a reset empties it and the counters.
PSS_SIM_CXX_API void disk_log_reset(bool enabled);
PSS_SIM_CXX_API void disk_log_enable(bool on);
PSS_SIM_CXX_API size_t disk_log_count();
PSS_SIM_CXX_API bool disk_log_entry(size_t i, std::string *out);

// Version comparison of software version texts such as "8.1(0)",
// "7.0(3)I7(5)" or "10.2(3)F": part by part, numbers as numbers. Negative
// when a is older than b, 0 equal, positive newer; *err non-zero when a
// text cannot be read (the result is then 0).
PSS_SIM_CXX_API int32_t compare_versions(const char *a, const char *b, uint32_t *err);

}  // namespace pss_sim
