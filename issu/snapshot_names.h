// File names of one snapshot.
//
// Every writer of the snapshot puts its files into one directory. Two
// databases whose files would get the same path there would overwrite each
// other silently, and one of them would be rebuilt from the other's data
// after the upgrade. The snapshot driver therefore keeps the set of paths
// claimed so far (one set per snapshot-all call) and refuses a database
// whose file is already taken, before anything of it is written.
//
// The helpers below format each name exactly as its writer formats it,
// bounds and cuts included, so that two paths compare equal exactly when
// the writers would create the same file.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rerido2vore/rerido2vore.h>

#include "pss_store.h"

namespace rerido::issu {

// Set of claimed file paths (without scheme), each with the URI of the
// database that claimed it. Memory comes from malloc; nothing throws.
class SnapshotNames {
public:
    SnapshotNames() = default;
    ~SnapshotNames();
    SnapshotNames(const SnapshotNames &) = delete;
    SnapshotNames &operator=(const SnapshotNames &) = delete;

    // URI of the database that claimed path, or nullptr when it is free.
    const char *owner(const char *path) const;
    // True when path is claimed by a view, exclusive database or LSDB,
    // whose files are named after a stem (so a later one may move to its
    // derived stem), false when free or claimed by a file of fixed name.
    bool held_by_stem(const char *path) const;
    // Claims path for uri; by_stem as held_by_stem reports it. A path
    // already claimed keeps its first owner, whose URI *holder (may be
    // nullptr) then receives (else nullptr). Returns 0, or SDB_ERR_NOMEM
    // when memory runs out.
    uint32_t claim(const char *path, const char *uri, bool by_stem = false,
                   const char **holder = nullptr);
    size_t size() const { return used_; }
    // Calls f(path, uri) for every claimed path, in no particular order.
    template <class F>
    void for_each(F &&f) const {
        for (size_t i = 0; i < cap_; ++i)
            if (slots_[i].path != nullptr) f(slots_[i].path, slots_[i].uri);
    }

private:
    struct Slot {
        char *path;  // one malloc block: path '\0' uri '\0'
        const char *uri;
        bool by_stem;
    };
    size_t find_slot(const char *path) const;
    uint32_t grow();

    Slot *slots_ = nullptr;
    size_t cap_ = 0;  // a power of two, or 0
    size_t used_ = 0;
};

// The module-log line and status of a refused duplicate: names the first
// owner, the refused URI and the path. Returns PSS2_ERR_EXISTS.
uint32_t refuse_duplicate(const char *func, const char *first_uri, const char *uri,
                          const char *path);

// Checks path for uri: 0 when free, or the refusal of refuse_duplicate.
uint32_t check_free(const SnapshotNames &names, const char *func, const char *uri,
                    const char *path);

// Claims path for uri: 0 when it was free, the refusal of refuse_duplicate
// when it is taken, or SDB_ERR_NOMEM (with a module-log line naming func)
// when memory runs out.
uint32_t claim_file(SnapshotNames &names, const char *func, const char *uri, const char *path,
                    bool by_stem = false);

// Claims the files that the writer of the database info will create in
// dir, refusing the database (PSS2_ERR_EXISTS, a line naming func) when one
// is taken. Views and exclusive databases write one file, LSDBs two, named
// after the last component of the URI; when an earlier database of these
// kinds holds one of them, they are named after the derived stem of the
// whole URI instead, which stem then receives (kFileNameBuf bytes; "" for
// the plain name). Type 7 claims the store's file; other kinds write none
// here, nor does a "_SKEYVIEW_" database.
uint32_t claim_files_of(SnapshotNames &names, const char *func, const struct uriinfo &info,
                        const char *dir, char *stem);

// The restore's side of claim_files_of: given the metatable entries in
// order, names holds the files of every earlier entry (and the metatable);
// the entry uri of store type type gets the stem the snapshot gave it (stem
// "" for the plain name), and its files are claimed in turn. Entries of
// other kinds claim nothing here. A file that a snapshot would have refused
// to write (one of fixed name, or a derived one, already held by another
// entry) was not written for this entry: the entry is refused with
// SDB_ERR_REJECTED and the line of refuse_shared_file, rather than rebuilt
// from another database's file. Returns 0, that refusal or SDB_ERR_NOMEM.
uint32_t restore_stem_of(SnapshotNames &names, const char *func, const char *uri, uint32_t type,
                         const char *dir, char *stem);

// The restore's claim of a file of fixed name (the metatable, an LPSS or a
// type-7 file) for uri: refused as restore_stem_of refuses when another
// entry holds it. Returns 0, SDB_ERR_REJECTED or SDB_ERR_NOMEM.
uint32_t restore_fixed_file(SnapshotNames &names, const char *func, const char *uri,
                            const char *path);

// The module-log line and status of a metatable whose entries uri and
// first_uri name one file path. Returns SDB_ERR_REJECTED.
uint32_t refuse_shared_file(const char *func, const char *first_uri, const char *uri,
                            const char *path);

// Full path of the type-7 file of uri in dir, as the store names it
// (kMksdbPathBuf bytes).
constexpr size_t kMksdbPathBuf = 512;
void format_mksdb_path(char *buf, const char *dir, const char *uri);

// Every file the metatable mt of dir names, each handed to sink as a path,
// in the order of the metatable, each entry's files found as the restore
// finds them. The failure mark is no entry; the files of the database in
// progress that it names, if any, come last. A sink answering non-zero
// ends the listing with that status. Returns 0, SDB_ERR_REJECTED for a
// malformed entry, SDB_ERR_NOMEM, or the status of the store call that
// failed.
using FileSink = uint32_t (*)(void *ctx, const char *path);
uint32_t list_metatable_files(pss2_db_t *mt, const char *dir, FileSink sink, void *ctx);

// "nonvolatile:<dir>/pss2_metatable" in kUriBuf bytes, bound kUriBound;
// false when it had to be cut.
bool format_metatable_uri(char *buf, const char *dir);

// Destination of an exclusive database or view:
// "nonvolatile:<dir>/<last component of uri>" in kUriBuf bytes, bound
// kUriBound.
void format_excl_destination(char *buf, const char *dir, const char *uri);

// The two files of an LSDB snapshot as the LSDB engine names them, given the
// URI of the database (no scheme) and the snapshot directory: the view
// snapshot "<dst>/<base name of src>" and the base snapshot
// "<dst>/<base name of src_LSDB_>", where src is "volatile:<uri>" and dst
// "nonvolatile:<dir>" as write_lsdb_snapshot formats them. Each buffer has
// kLsdbNameBuf bytes.
constexpr size_t kLsdbNameBuf = 254;
void format_lsdb_names(char *view, char *base, const char *uri, const char *dir);

// Removes the files of an earlier snapshot in dir before a new one is
// written there: when dir holds a metatable, every file it names (those of
// the database in progress of a failed snapshot included) and then the
// metatable itself; files it does not name stay. A directory without a
// metatable is left alone without a store call. Returns 0;
// SDB_ERR_DIR_DAMAGED, with nothing removed, when the metatable cannot be
// read; SDB_ERR_NOMEM or PSS2_ERR_NOMEM when memory ran out; PSS2_ERR_IO
// when a file cannot be removed (the metatable then stays, naming what is
// left). Each refusal writes one module-log line.
uint32_t clear_earlier_snapshot(const char *dir);

// The path part of a formatted URI: the text after its first ':'.
const char *path_of(const char *uri);

}  // namespace rerido::issu
