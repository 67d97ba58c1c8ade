// The stand-in's process-wide state: the volatile store, the open handles,
// the settings, the registered versions, the call log and the armed faults,
// all behind one mutex. Every entry point takes the lock for its whole run,
// so the functions declared here expect it held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "container.h"
#include "pss_sim.h"
#include "pss_store.h"
#include "sim_table.h"

namespace pss_sim {

inline uint32_t type_code(uint32_t raw) {
    return raw & 0xFFFFu;
}
// The flag bits of a raw type word (0x10000 global, 0x20000 variant, ...).
inline constexpr uint32_t kTypeFlags = 0xFFFF0000u;

// ---- The volatile store ----

// One version of a key in an LSDB's special view.
struct Version {
    uint32_t ver = 0;
    bool deleted = false;
    std::string value;
};
using VersionMap = std::map<std::string, std::vector<Version>, std::less<>>;

struct Lsdb {
    VersionMap view;
    uint64_t gen = next_generation();
    uint32_t curr_token = 0;
    uint32_t last_commit = 0;
    uint32_t written = 0;  // version marked written by pss2_sdb_write_done
    void touch() { gen = next_generation(); }
};

struct Db {
    std::string uri;  // without scheme
    uint32_t raw_type = 0;
    uint32_t uuid = 0;
    bool has_base = false;  // a view: base names the database it lies over
    std::string base;
    Store store;
    std::unique_ptr<Lsdb> lsdb;  // LSDBs only
};

using DbMap = std::map<std::string, std::shared_ptr<Db>, std::less<>>;

// ---- URIs ----

enum class Scheme { Volatile, Nonvolatile, Flatfile };

struct Uri {
    Scheme scheme = Scheme::Volatile;
    std::string path;
};

// Splits a URI at its scheme. Recognised schemes that the stand-in does not
// serve (ramfs:, readonly:, sync:), unknown ones, a missing scheme and an
// empty path are refused with PSS2_ERR_INVAL.
uint32_t parse_uri(const char *uri, Uri *out);
// The path of a URI that must use the scheme want; any other scheme is
// refused with PSS2_ERR_INVAL, like a URI parse_uri refuses.
uint32_t uri_path(const char *uri, Scheme want, std::string *path);
// The URI of a volatile database of the given name.
std::string volatile_uri(std::string_view name);

// ---- Handles ----

enum class HandleKind { Db, Sdb, Iter, Reg };

struct Handle {
    explicit Handle(HandleKind k) : kind(k) {}
    virtual ~Handle() = default;
    HandleKind kind;
    uint32_t serial = 0;
    std::string uri;          // scheme and path, for the write-mode question
    bool write_mode = false;  // held in mode 2 or 0x12
};

// A nonvolatile database or flat file open through a handle: its entries
// live in the handle; the file is written at close (or streamed into by
// pss2_snapshot).
struct FileState {
    std::string path;
    FileHeader hdr;
    bool create = false;     // opened with 0x12: the name was replaced at open
    bool dirty = false;      // entries changed since open
    uint64_t open_mark = 0;  // deferred_sync_mark() at open
    std::unique_ptr<ContainerWriter> writer;
    bool writer_has_records = false;
    bool content_in_writer = false;  // the writer already holds every entry
};

struct DbHandle : Handle {
    DbHandle() : Handle(HandleKind::Db) {}
    ~DbHandle() override;
    uint32_t mode = 0;
    std::shared_ptr<Db> db;           // volatile databases
    std::unique_ptr<FileState> file;  // files
    Store fstore;                     // a file's entries
    TableCursor cursor;
    std::string valbuf;    // pss2_getvalue's datum
    std::string fetchbuf;  // pss2_fetch's datum
    Store &store() { return db ? db->store : fstore; }
};

struct SdbHandle : Handle {
    SdbHandle() : Handle(HandleKind::Sdb) {}
    std::shared_ptr<Db> db;  // the LSDB
    MapCursor<VersionMap> cursor;
    uint32_t scope = 0;
    // Version walk of lsdb_view_ver_move2loc.
    bool ver_active = false;
    std::string ver_key;
    size_t ver_next = 0;
    std::string verbuf;
};

struct IterHandle : Handle {
    IterHandle() : Handle(HandleKind::Iter) {}
    // The databases at pss2_iterator_init. The store never removes a
    // listed one while the iterator lives (a reset drops the iterator
    // first), so the walk needs no lookup by name.
    std::vector<std::shared_ptr<Db>> dbs;
    size_t pos = 0;
    std::string uri_text, base_text;  // strings of the last uriinfo
};

struct RegHandle : Handle {
    RegHandle() : Handle(HandleKind::Reg) {}
    std::shared_ptr<Db> db;
    // Position cache of lpss_iterate: the cursor the caller holds names an
    // ordinal; when it is the one cached here the walk resumes in O(1).
    bool cache_valid = false;
    uint64_t cache_ordinal = 0;
    TableCursor cursor;
};

// ---- Settings ----

struct Settings {
    uint32_t pages = 0;
    int buffer_checks = 1;
    int pss1_optimizations = 0;
    uint32_t sysctl_setting = 0;
    uint32_t sysctl_value = 0;
};

struct Fault {
    std::string call;
    uint32_t remaining = 0;
    uint32_t status = 0;
};

struct State {
    std::mutex mu;
    DbMap dbs;
    std::unordered_map<const void *, std::unique_ptr<Handle>> handles;
    uint32_t next_serial = 1;
    uint32_t next_tx_serial = 1;
    Settings settings;
    std::map<uint32_t, std::string> versions;
    bool log_enabled = true;
    std::vector<std::string> log;
    std::string log_out;  // the entry handed out by pss_sim_log_entry
    std::vector<Fault> faults;
};

State &state();

// ---- Handle table ----

template <class T>
T *add_handle(std::unique_ptr<T> h) {
    State &s = state();
    h->serial = s.next_serial++;
    T *raw = h.get();
    s.handles.emplace(static_cast<const void *>(raw), std::move(h));
    return raw;
}
Handle *find_handle(const void *p);
DbHandle *find_db_handle(const void *p);
SdbHandle *find_sdb_handle(const void *p);
// Destroys a handle (nothing persisted).
void drop_handle(Handle *h);
// Number of handles holding uri (scheme and path) in write mode.
int write_holders(std::string_view uri);

// ---- Volatile databases ----

std::shared_ptr<Db> find_db(std::string_view name);
// Whether the database is hidden from the store iterator: LPSS databases
// and the base databases of LSDBs.
bool hidden_from_iterator(const Db &db);
// Creates a volatile database; PSS2_ERR_EXISTS when the name is taken.
// An LSDB gets its special view (its base database is made by the caller).
uint32_t create_db(std::string_view name, uint32_t raw_type, uint32_t uuid, const char *base,
                   const pss2_params_t *params, std::shared_ptr<Db> *out);
// Puts a table read from a file in place as the volatile database name: over
// the entries of existing, which takes the file's parameters, when there is
// one, else as a new database of the given type made with them.
uint32_t install_table(const std::shared_ptr<Db> &existing, std::string_view name,
                       uint32_t raw_type, uint32_t uuid, const pss2_params_t &params,
                       std::shared_ptr<Table> t);

// ---- Files ----

// Loads a database file whole (checked: end mark, checksums, key order,
// limits) into a fresh table of the loaded form: the file read once into
// one buffer and indexed; nothing is kept on failure.
uint32_t load_table_file(const std::string &path, FileHeader *hdr, std::shared_ptr<Table> *out);
// The same from a reader of open_whole that has read nothing but the header.
uint32_t load_table(ContainerReader &r, std::shared_ptr<Table> *out);
// Hands each remaining record of r to fn (which returns 0 or a status that
// ends the read); 0 only when the end mark was read and checked.
template <class Fn>
uint32_t read_records(ContainerReader &r, Fn &&fn) {
    Record rec;
    for (;;) {
        uint32_t st = r.next(&rec);
        if (st == PSS2_ITER_END) return PSS2_OK;
        if (st != PSS2_OK) return st;
        st = fn(rec);
        if (st != PSS2_OK) return st;
    }
}
// Reads a whole file, handing each record to fn, as read_records.
template <class Fn>
uint32_t read_container(const std::string &path, FileHeader *hdr, Fn &&fn) {
    std::unique_ptr<ContainerReader> r;
    uint32_t st = ContainerReader::open(path, &r);
    if (st != PSS2_OK) return st;
    *hdr = r->header();
    return read_records(*r, fn);
}
// Writes every entry of t as records of tag 0.
uint32_t append_table(ContainerWriter &w, const Table &t);
// Writes a whole file: header, the entries of t, end mark.
uint32_t write_table_file(const std::string &path, const FileHeader &hdr, const Table &t);
// Rebuilds the LSDB name (and its base) from an LSDB flat file; nothing is
// created unless the whole file was read and checked.
uint32_t lsdb_from_flatfile(const std::string &name, const std::string &path, uint32_t uuid);
// The same from a reader just opened on the file.
uint32_t lsdb_from_flatfile(const std::string &name, ContainerReader &r, uint32_t uuid);
// Whether finished files defer their sync (bulk mode).
bool defer_sync();

// Runs fn, turning an allocation failure into PSS2_ERR_NOMEM so that no
// exception crosses the C interface.
template <class Fn>
uint32_t guarded(Fn &&fn) {
    try {
        return fn();
    } catch (const std::bad_alloc &) {
        return PSS2_ERR_NOMEM;
    } catch (...) {
        return PSS2_ERR_IO;
    }
}

}  // namespace pss_sim
