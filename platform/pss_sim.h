/*
 * Control API of the platform stand-in, for tests and tools only. The
 * library never calls these.
 *
 * How the stand-in's store behaves where the store interface leaves it open:
 *
 * - Schemes: volatile: (the in-memory store; the path is the name and may
 *   hold '/'), nonvolatile: (a database file), flatfile: (a flat file).
 *   ramfs:, readonly:, sync:, unknown schemes and empty paths are refused
 *   with PSS2_ERR_INVAL. The stand-in never creates directories.
 * - pss2_open: mode 0x12 on a volatile name creates an exclusive database
 *   (raw type 3) or, with a base URI ("volatile:<base>", which must exist),
 *   a view (raw type 2); PSS2_ERR_EXISTS when the name is taken. Modes 1
 *   and 2 need the database (PSS2_ERR_NOT_FOUND); a base URI given with
 *   them must be the view's own base (PSS2_ERR_INVAL). An LSDB is reached
 *   only through pss2_sdb_open (PSS2_ERR_NOT_PERMITTED). On a file, 0x12
 *   replaces the name at once by a fresh, incomplete file (a new inode made
 *   under a temporary name beginning with '.' and renamed over the name, so
 *   whatever was named or hard-linked there is never written through nor
 *   changed; a symbolic link, directory or FIFO at the name is refused with
 *   PSS2_ERR_IO) and writes its end mark at close; modes 1 and 2 load and
 *   check the whole file; a base URI is refused. A flat file filled by
 *   pss2_snapshot from a volatile database names that database (and its
 *   type word) as its volatile target. Every mode allows stores and
 *   deletes; a file handle whose entries changed writes a new file at close
 *   (under a temporary name, renamed over the old one once complete). No
 *   temporary file outlives its handle, on any path. Every file writer
 *   (zor_db_snapshot, mksdb_write_snapshot, the LSDB flat file) makes its
 *   file the same way. Entries loaded from a file of 2 MiB or more are read
 *   from a mapping of the file for as long as a database holds them:
 *   replacing or removing the file (what every writer here does) leaves
 *   them as loaded, but changing or truncating that file in place while
 *   they live is outside the contract.
 * - A view's own entries are what its walk, pss2_snapshot and the iterator
 *   see; pss2_fetch reads a key it lacks through to its base.
 * - pss2_delete takes flag 1 only; a key that is not present answers
 *   PSS2_ITER_END. pss2_move2location moves every handle of the list and
 *   returns the first non-zero status; position 3 before position 1 is
 *   PSS2_ERR_INVAL. A cursor survives changes through other handles.
 * - Datums returned: pss2_getkey's until the cursor moves, pss2_getvalue's
 *   and pss2_fetch's until the next call of the same function on that
 *   handle, lsdb_view_ver_move2loc's until its next call; all until close.
 * - pss2_snapshot replaces the destination's own entries by the source's,
 *   after checking they all fit the destination's limits (nothing changes
 *   otherwise). A destination created by pss2_open without a parameter
 *   record takes the source's record with the copy. The destination's type
 *   word takes the flag bits (0x10000 and above) of the source's, whichever
 *   side is a file: a nonvolatile file records them in its header's type
 *   word (type code 3), a flat file records the source's whole word. Into a
 *   file the entries stream into the file's writer.
 * - pss2_close of a file handle gives the file its end mark; the data is
 *   fsynced then, or, in bulk mode (pss_enable_pss1optimizations), synced
 *   by pss_disable_pss1optimizations before it returns. In bulk mode, a
 *   file that stayed open while other files were finished (and not yet
 *   synced) is closed in this order: one syncfs for those, then its end
 *   mark, then an fsync of it and of its directory; so a metatable open for
 *   the whole run is complete on disk only after every file it names (the
 *   disk log below shows the order). A pss2_close made
 *   to fail (pss_sim_fail) still releases the handle and persists nothing:
 *   a file created with 0x12 is left without its end mark. The same holds
 *   for lpss_close; pss2_iterator_free always frees.
 * - LSDBs: pss2_sdb_create needs baseuri "volatile:<uri>_LSDB_" to exist;
 *   the LSDB takes the base's parameter record. SDB handles walk the keys of
 *   the special view (pss2_move2location, pss2_getkey); pss2_getvalue,
 *   pss2_fetch, pss2_store and pss2_delete on them answer
 *   PSS2_ERR_NOT_PERMITTED. pss2_set_view_scope takes scope 0.
 *   lsdb_view_ver_move2loc: position 1 starts a key's versions, 3 goes on
 *   with the same key; PSS2_ITER_END after the last (and for a key without
 *   versions); a deleted version has length 0x80000000.
 * - Transactions: pss2_ops_init refuses a NULL buffer or one under 40 bytes
 *   (PSS2_ERR_INVAL); pss2_ops_add_db takes one SDB handle; pss2_ops_add
 *   beyond (size - 40) / 20 operations answers PSS2_ERR_TX_FULL. Exec checks
 *   every operation against the LSDB's limits first (nothing applied on
 *   failure), then appends to each key's versions one entry with version =
 *   current token + 1 holding the last operation on that key in the
 *   transaction (replacing a last entry of that same version, if the token
 *   was set back), and advances the current token. An empty transaction
 *   succeeds and creates no version. The outcome (also of an exec made to
 *   fail) is kept for pss2_ops_geterr; pss2_sdb_ops_get_token answers after
 *   a successful exec only.
 * - LPSS: databases of raw type 9 or 0x20009, hidden from the iterator like
 *   LSDB bases. Registry keys are LPSS URIs without a NUL; values begin with
 *   the flags word and the owner, host order. lpss_open opens any LPSS
 *   database by name (LPSS_NO_REGISTRY when missing). lpss_iterate refuses
 *   an entry larger than a capacity with PSS2_ERR_TOO_LARGE without moving;
 *   lpss_lookup likewise. lpss_uri2dbname answers PSS2_ERR_TOO_LARGE (and an
 *   empty buffer) when the name does not fit cap.
 * - zor_db_snapshot writes an LPSS database as a flat file (naming it as
 *   its volatile target) or a nonvolatile file by the destination's scheme.
 *   zor_db_restore and mksdb_read_snapshot give the database the type word
 *   the file recorded and the uuid passed; over an existing database of the
 *   same kind they replace its entries, over another kind PSS2_ERR_EXISTS.
 * - mksdb_write_snapshot writes "<dir>/mksdb.<name, every byte outside
 *   [A-Za-z0-9_-] as %HH>" (pss_sim_mksdb_file_name).
 * - pss2_all_ff2volatile takes a directory path (a nonvolatile: or
 *   flatfile: prefix is dropped), visits its regular files in name order,
 *   passes over files that are not readable containers, and rebuilds each
 *   flat file (and LSDB flat file) whose volatile target does not exist;
 *   a damaged flat file stops it with PSS2_ERR_DAMAGED.
 * - A write or sync that finds the device or the quota full, or the file at
 *   its size limit (ENOSPC, EDQUOT, EFBIG), answers PSS2_ERR_NO_SPACE;
 *   other I/O failures PSS2_ERR_IO. A file whose header, counts or lengths
 *   claim more than the file holds is PSS2_ERR_DAMAGED, checked against the
 *   file's size before anything is allocated for it.
 * - Exceptions never leave the C interface; allocation failure answers
 *   PSS2_ERR_NOMEM. One mutex serialises every call.
 */
#ifndef RERIDO2VORE_PSS_SIM_H
#define RERIDO2VORE_PSS_SIM_H

#include <stddef.h>
#include <stdint.h>

#include <rerido2vore/status.h>
#include <rerido2vore/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PSS_SIM_API __attribute__((visibility("default")))

/* The store's own default parameter record: what a database created
 * without a parameter record (pss_sim_create or pss2_open mode 0x12 with
 * NULL) gets. A database created by pss2_open without a record also takes
 * the record of the first database copied into it with pss2_snapshot. */
#define PSS_SIM_DEFAULT_PARAMS_INIT \
    { 2048u, 65000u, 30u, 0u, 0u, 2000u }

/* Empties the volatile store and registries; forgets versions, settings,
 * the call log and every armed fault. */
PSS_SIM_API void pss_sim_reset(void);
/* Creates a volatile database of any kind (an LSDB with its empty base
 * database "<uri>_LSDB_", exclusive, same uuid and record, unless that base
 * exists already); uri without scheme; baseuri (no scheme, must exist) for
 * a view and only for a view, else NULL; params NULL for
 * PSS_SIM_DEFAULT_PARAMS_INIT. PSS2_ERR_EXISTS when uri is taken. */
PSS_SIM_API uint32_t pss_sim_create(const char *uri, uint32_t raw_type, uint32_t uuid,
                                    const char *baseuri, const pss2_params_t *params);
/* Adds an entry to a registry (an LPSS database of that name), creating
 * it if needed: key lpss_uri without its NUL, value flags and owner as two
 * host-order words. */
PSS_SIM_API uint32_t pss_sim_lpss_register(const char *registry, const char *lpss_uri,
                                           uint32_t flags, uint32_t owner);
/* What srg_sw_ver_file_get returns for source (NULL text: none). */
PSS_SIM_API void pss_sim_set_version(uint32_t source, const char *text);
/* The nth call (1 = the next) of platform function call from now returns
 * status (through its out-parameter where it has one), with no effect.
 * "*" counts every logged platform call. Several faults may be armed at
 * once; each counts the calls it matches, and when more than one reaches
 * its call, the one armed first gives the status and all of them are
 * spent. nth 0 or status 0 arms nothing. Exceptions to "no effect": a
 * failed pss2_close / lpss_close still releases the handle, and a failed
 * pss2_ops_exec leaves its status for pss2_ops_geterr. Calls without a
 * status give: srg_sw_ver_file_get NULL, pss2_iterator_free nothing (the
 * fault is spent), pss2_get_psstype 0 with *st, infraconvert_compare_versions
 * 0 with *err. */
PSS_SIM_API void pss_sim_fail(const char *call, uint32_t nth, uint32_t status);
/* Handles of every kind now open: database and SDB handles, iterators,
 * registry handles (transactions live in the caller's buffer and are not
 * counted). pss_sim_reset releases every open handle. */
PSS_SIM_API int pss_sim_open_handles(void);
/* Canonical text dump of the whole volatile store to path (created or
 * truncated): every database in byte order of its name with its type word,
 * code, uuid, parameter record, base (views), entries in key order, and
 * for LSDBs the tokens and the special view's keys with their versions.
 * Bytes are escaped as in the call log. Equal stores give equal files in
 * any process; what pss2_sdb_write_done marked is not part of it. */
PSS_SIM_API uint32_t pss_sim_dump(const char *path);

/* ---- Call log ----
 * Every platform call except the pure translations (__pss2_get_psstype,
 * pss2_type2str, syserr2str) is logged before it runs, as one line
 *   name(arg, arg, ...) -> result
 * and counted by armed faults. Calls the stand-in makes internally are
 * neither logged nor counted. Arguments, in the function's order:
 *   strings      "text" (bytes outside printable ASCII as \xHH, '"' and
 *                '\' escaped), NULL for an absent pointer
 *   integers     decimal (modes, positions, uuids, sizes, flags, tokens)
 *   handles      h<N>: serial per handle in order of opening (databases,
 *                SDB handles, iterators, registries share the sequence,
 *                restarted by pss_sim_reset); h? for an unknown pointer;
 *                a list of more than one as [h1,h2]
 *   transactions tx<N>: serial given by pss2_ops_init
 *   datums       "bytes" escaped as strings, the first 64 bytes only, then
 *                ...(<len>) when longer; NULL for an absent datum
 *   parameters   {maxkeysz,maxvalsz,maxndkey,field4,field5,field6}
 *   word arrays  [9] (zor_db_snapshot's type), [9,0,0,0,0] (zor_db_restore)
 *   out-params   & (given) or NULL
 * Results:
 *   0x%x                 the returned status (also of datum-returning
 *                        calls: their st)
 *   h<N> st=0x%x         calls that give a handle (pss2_open, pss2_sdb_open,
 *                        pss2_sdb_create, lpss_open, pss2_iterator_init);
 *                        NULL st=0x%x on failure
 *   tx<N> st=0x%x        pss2_ops_init
 *   0x%x st=0x%x         pss2_get_psstype: type word and status
 *   1 st=0x%x / 0 ...    is_pss_open_in_write_mode
 *   <n> err=0x%x         infraconvert_compare_versions
 *   "text" or NULL       srg_sw_ver_file_get
 *   void                 pss2_iterator_free
 * A result given by an armed fault ends with " [fault]". Examples:
 *   pss2_open("nonvolatile:/snap/c", 18, 7, NULL, {2048,65000,26,0,0,2000}, &) -> h3 st=0x0
 *   pss2_store(h3, "db/a\x00", "x") -> 0x0
 *   pss2_close(h3) -> 0x80480006 [fault]
 */
/* Number of platform calls logged since the last reset / clear. */
PSS_SIM_API size_t pss_sim_log_count(void);
/* Entry i as one text line "name(arg, arg, ...) -> result"; NULL past the
 * end. Valid until the next platform or control call. */
PSS_SIM_API const char *pss_sim_log_entry(size_t i);
/* Forgets the call log (faults stay armed). */
PSS_SIM_API void pss_sim_log_clear(void);
/* Switches the call log on (the default, and after a reset) or off; calls
 * are counted against armed faults either way. Long runs such as
 * benchmarks and the tool switch it off. */
PSS_SIM_API void pss_sim_log_enable(int on);
/* Disarms every armed fault. */
PSS_SIM_API void pss_sim_fail_clear(void);

/* ---- What reached the disk ----
 * Beside the call log, the stand-in keeps a disk log of the steps its file
 * writers take, in the order taken, one line each:
 *   end mark <path>     the file's end mark was written (not yet synced)
 *   defer <path>        its sync is deferred to the end of the bulk run
 *   fsync <path>        the file was synced
 *   fsync dir <dir>     its directory was synced
 *   syncfs <n> files    one syncfs covered n files whose sync was deferred
 * and counters of the same. Both are recorded while the call log is
 * enabled (the counters always) and emptied by pss_sim_reset and
 * pss_sim_log_clear. */
struct pss_sim_disk_stats {
    uint64_t syncfs_calls;
    uint64_t file_syncs;
    uint64_t dir_syncs;
    uint64_t deferred; /* files whose sync was deferred */
};
PSS_SIM_API void pss_sim_get_disk_stats(struct pss_sim_disk_stats *out);
/* on 0: nothing written is synced at all (no fsync, no directory sync, no
 * syncfs; the disk log and its counters record none), so a benchmark can
 * measure the work without the disk's share. Files still get their end
 * marks and names as usual. on non-zero (and pss_sim_reset): syncs as
 * described above. */
PSS_SIM_API void pss_sim_set_disk_sync(int on);
PSS_SIM_API size_t pss_sim_disk_log_count(void);
/* Line i of the disk log; NULL past the end. Valid until the next platform
 * or control call. */
PSS_SIM_API const char *pss_sim_disk_log_entry(size_t i);

/* ---- Reading back process-wide settings ---- */
struct pss_sim_settings {
    uint32_t pages;
    int buffer_checks;       /* 1 enabled */
    int pss1_optimizations;  /* 1 enabled (bulk mode) */
    uint32_t sysctl_setting; /* last pss_sysctl_set */
    uint32_t sysctl_value;
};
PSS_SIM_API void pss_sim_get_settings(struct pss_sim_settings *out);

/* ---- Direct access for tests and tools (not logged, no faults) ---- */
/* Stores an entry into a volatile database (no scheme). */
PSS_SIM_API uint32_t pss_sim_put(const char *uri, const void *key, uint32_t klen, const void *val,
                                 uint32_t vlen);
/* Appends a version to an LSDB's special view (deleted: val ignored);
 * the current token becomes version when that is larger. The key and value
 * must fit the LSDB's limits. Unlike a transaction, which keeps one entry
 * per key and version, it appends whatever it is given (a second entry of
 * the same key and version, versions out of order), so tests can build
 * histories that no transaction makes, such as those of older software. */
PSS_SIM_API uint32_t pss_sim_lsdb_add_version(const char *uri, const void *key, uint32_t klen,
                                              uint32_t version, int deleted, const void *val,
                                              uint32_t vlen);
PSS_SIM_API uint32_t pss_sim_lsdb_set_tokens(const char *uri, uint32_t curr_token,
                                             uint32_t last_commit);
/* Copies the value of key in a volatile database (its own entries) into
 * buf: 0; PSS2_ITER_END when the key is not present; PSS2_ERR_TOO_LARGE
 * when cap is too small (nothing copied). *vlen (may be NULL) receives the
 * value's length whenever the key is present. */
PSS_SIM_API uint32_t pss_sim_get(const char *uri, const void *key, uint32_t klen, void *buf,
                                 uint32_t cap, uint32_t *vlen);
/* Description of one volatile database. */
struct pss_sim_db_info {
    uint32_t raw_type;
    uint32_t uuid;
    pss2_params_t params;
    uint64_t nrkeys; /* own entries */
    uint64_t bytes;  /* of own keys and values */
    int is_view;
    char baseuri[256]; /* a view's base, else "" (cut at 255) */
};
PSS_SIM_API uint32_t pss_sim_info(const char *uri, struct pss_sim_db_info *out);
/* An LSDB's tokens and the version last marked by pss2_sdb_write_done
 * (each pointer may be NULL). */
PSS_SIM_API uint32_t pss_sim_lsdb_get_tokens(const char *uri, uint32_t *curr_token,
                                             uint32_t *last_commit, uint32_t *written);
/* The name of the file that mksdb_write_snapshot writes for the volatile
 * database uri (no scheme) in a directory: one safe path component. */
PSS_SIM_API uint32_t pss_sim_mksdb_file_name(const char *uri, char *buf, uint32_t cap);
/* 1 when the volatile database exists. */
PSS_SIM_API int pss_sim_exists(const char *uri);
/* Checks a container file: 0 when intact, PSS2_ERR_DAMAGED, PSS2_ERR_NOT_FOUND
 * or PSS2_ERR_IO. A file of a table (nonvolatile database, flat file, type-7
 * file) is intact only when its entries are as a load takes them: in key
 * order, each within the file's limits. When intact, *records (may be NULL)
 * receives its records. */
PSS_SIM_API uint32_t pss_sim_verify_file(const char *path, uint64_t *records);

/* Where and why a container file is damaged, for tools that report it.
 * The file is walked frame by frame as the reader walks it; the first
 * fault found is described. */
enum pss_sim_damage {
    PSS_SIM_DAMAGE_NONE = 0,      /* intact */
    PSS_SIM_DAMAGE_NOT_CONTAINER, /* magic or format version wrong */
    PSS_SIM_DAMAGE_BAD_HEADER,    /* header lengths or file kind impossible */
    PSS_SIM_DAMAGE_BAD_CHECKSUM,  /* a header, record, block or end-mark crc fails */
    PSS_SIM_DAMAGE_CUT_SHORT,     /* the file ends inside a frame */
    PSS_SIM_DAMAGE_NO_END_MARK,   /* the file ends after a whole frame, without end mark */
    PSS_SIM_DAMAGE_BAD_FRAME,     /* a byte that starts no record, block or end mark */
    PSS_SIM_DAMAGE_BAD_COUNT,     /* the end mark's record count is not the file's */
    PSS_SIM_DAMAGE_TRAILING_DATA, /* bytes after the end mark */
    PSS_SIM_DAMAGE_BAD_BLOCK,     /* a block whose crc holds but whose records do not fill it */
    PSS_SIM_DAMAGE_BAD_ENTRY      /* a table's entry out of key order, empty, or beyond the
                                     file's key or value limit: sound checksums, yet no writer
                                     wrote it, and no load takes it */
};
struct pss_sim_damage_detail {
    uint32_t reason;  /* enum pss_sim_damage */
    uint64_t offset;  /* file offset of the frame where the fault was found */
    uint64_t records; /* intact records before it */
};
/* Checks a container file as pss_sim_verify_file does (same statuses) and
 * fills *out (must not be NULL): for PSS2_ERR_DAMAGED the reason and
 * offset, for 0 PSS_SIM_DAMAGE_NONE with the record count. */
PSS_SIM_API uint32_t pss_sim_verify_file_detail(const char *path,
                                                struct pss_sim_damage_detail *out);
/* A short English phrase for a reason: "bad checksum", "cut short", ... */
PSS_SIM_API const char *pss_sim_damage_text(uint32_t reason);

/* pss_sim_dump, telling cb (may be NULL) after each database: done of the
 * total databases written so far and the bytes of the dump made so far
 * (the last call has done == total; only the closing "end" line follows
 * it). An empty store makes no call. The file is
 * byte for byte what pss_sim_dump writes. cb runs with the store locked
 * and must not call the stand-in. */
PSS_SIM_API uint32_t pss_sim_dump_progress(const char *path,
                                           void (*cb)(void *ctx, uint32_t done, uint32_t total,
                                                      uint64_t bytes),
                                           void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* RERIDO2VORE_PSS_SIM_H */
