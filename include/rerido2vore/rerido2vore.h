/*
 * rerido2vore: carries the volatile PSS databases of a system across an
 * in-service software upgrade.
 *
 * Conventions for every function below:
 *  - the result is a 32-bit status, 0 on success (see status.h); statuses
 *    of the store library are passed up unchanged;
 *  - every handle and buffer a call obtains is released before it returns;
 *    strings and datums returned by the store stay the store's;
 *  - nothing is kept between calls; a process runs one snapshot-all or
 *    restore-all at a time; the snapshot-all driver holds an exclusive lock
 *    on its directory (SDB_ERR_DIR_BUSY for a second snapshot into it);
 *  - "store status" below means any status of the store library, passed up
 *    unchanged; every entry also answers SDB_ERR_REJECTED for a null
 *    pointer argument that must not be null.
 * Names of databases are URIs "scheme:path"; schemes volatile:,
 * nonvolatile:, flatfile:. Names of the upgrade side are built in 256-byte
 * buffers (at most 254 characters); only the file names of views and
 * exclusive databases are cut there, the same way on both sides, and any
 * other name that would be cut (a "volatile:" name, the metatable's name,
 * an LPSS destination over 219 characters) is refused with
 * SDB_ERR_REJECTED, as are LPSS registry keys over 219 bytes; a metatable
 * key over 254 characters is refused by the store with PSS2_ERR_KEY_SIZE.
 * Names of the shared-database engine are never cut: a source or
 * destination over 248 characters, or a derived name over 253 (so an LSDB
 * URI of 248 characters, whose base "<uri>_LSDB_" needs more), is refused
 * with SDB_ERR_REJECTED. The full reference is docs/reference.md.
 */
#ifndef RERIDO2VORE_H
#define RERIDO2VORE_H

#include <stdint.h>
#include <stdio.h>

#include "status.h"
#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(RERIDO2VORE_BUILDING)
#define RERIDO_API __attribute__((visibility("default")))
#else
#define RERIDO_API
#endif

/* ---- Version ----
 * The version these headers belong to, MAJOR.MINOR.PATCH. The major
 * number is the one of the library's SONAME (librerido2vore.so.1): it
 * changes only when the interface changes incompatibly. */
#define RERIDO2VORE_VERSION_MAJOR           1
#define RERIDO2VORE_VERSION_MINOR           0
#define RERIDO2VORE_VERSION_PATCH           0
#define RERIDO2VORE_VERSION                 "1.0.0"

/* The snapshot format this library writes: what a snapshot directory holds
 * and means (docs/format.md). Stored in no file. Directories of earlier
 * formats keep restoring. */
#define RERIDO2VORE_SNAPSHOT_FORMAT_VERSION 2

/* The version of the library loaded at run time, as RERIDO2VORE_VERSION
 * writes it; a static string. Unlike every other function it returns no
 * status. */
RERIDO_API const char *rerido2vore_version(void);

/* ---- Trace switches (set by the application, never by the library) ---- */

/* Non-zero: SDB trace lines are written to sdb_debug_fp. */
RERIDO_API extern int sdb_debug_enabled_by_app;
/* Non-zero: raw "sec:usec" timestamps; zero: calendar timestamps. */
RERIDO_API extern int sdb_debug_unformat;
/* Stream receiving SDB trace lines; must be set before the switch is on. */
RERIDO_API extern FILE *sdb_debug_fp;
/* Number of the last checkpoint the engine passed (breadcrumb). */
RERIDO_API extern int sdb_assert_line;
/* Exported only; never read or written by the library. */
RERIDO_API extern uint32_t pss_psa_log;
RERIDO_API extern uint32_t infraconvert_mts_q;

/* ---- Module log stream of the upgrade snapshot and restore ----
 * Absent at load. Both drivers close it as their very last step, so open it
 * (again) before each driver call. */

/* Opens path for appending as the module log stream, replacing (and
 * closing) a stream already set. Returns 0, SDB_ERR_REJECTED for a null or
 * empty path, or PSS2_ERR_IO when the file cannot be opened (the previous
 * stream is then kept). */
RERIDO_API uint32_t issu_module_log_open(const char *path);
/* Hands stream to the library as the module log stream (NULL unsets it).
 * The library takes ownership: a driver fclose()s it at its end. A stream
 * already set is closed first, unless it is the same stream. Returns 0. */
RERIDO_API uint32_t issu_module_log_set(FILE *stream);

/* ---- Upgrade snapshot ---- */

/* Snapshots every volatile database into the directory dirarg ("/snap" or
 * "nonvolatile:/snap"): metatable, LPSS step, then one writer per database
 * passing the filter (mode 0 all; 1 those not beginning with pattern; 2 only
 * those beginning with it; NULL pattern: all). verinfo points to a record
 * whose first word is the target-version source (0: unknown); it must be
 * valid. *count (may be NULL) receives the number of recorded databases
 * once the store walk has started; it is untouched on earlier failures.
 * Statuses: PSS2_OK; SDB_ERR_REJECTED (null dirarg or verinfo, a dirarg
 * that names no directory: "" or a scheme alone, a last URI
 * component empty, "." or "..", a registry key over 219 bytes, an LSDB
 * history no replay can rebuild); SDB_ERR_NO_WRITER (types 0, 1, 8 and
 * above); PSS2_ERR_EXISTS (a file of fixed name already taken);
 * SDB_ERR_TOO_MANY_OPS (an LSDB version of more than 8192 writes);
 * SDB_ERR_DIR_BUSY and SDB_ERR_DIR_DAMAGED (nothing written); SDB_ERR_NOMEM;
 * the LPSS step's, a writer's or a store status. Every failure but a
 * refused argument, SDB_ERR_DIR_BUSY, SDB_ERR_DIR_DAMAGED and a failed
 * creation of the metatable leaves the failure mark in the metatable. */
RERIDO_API uint32_t pss2_snapshot_all_kernel2file(const char *dirarg, uint32_t *count,
                                                  const char *pattern, int32_t mode,
                                                  const uint32_t *verinfo);
/* Writes one database by its store type into dir (a path without scheme).
 * Statuses: the writer's; PSS2_OK for skipped types (5, 6, "_SKEYVIEW_");
 * SDB_ERR_NO_WRITER for types 0, 1 and 8 and above; SDB_ERR_REJECTED. */
RERIDO_API uint32_t write_snapshot_to_file(const struct uriinfo *info, const char *dir);
/* Writes one LSDB through sdb_write_snapshot. Statuses: those of
 * sdb_write_snapshot; SDB_ERR_REJECTED. */
RERIDO_API uint32_t write_lsdb_snapshot(const struct uriinfo *info, const char *dir);
/* GSDBs are not written: returns PSS2_OK. */
RERIDO_API uint32_t write_gsdb_snapshot(const struct uriinfo *info, const char *dir);
/* Copies one exclusive database or view into nonvolatile:dir/<last
 * component of uri>, limits maxkeysz 2048, maxvalsz 65000, maxndkey 26.
 * Statuses: PSS2_OK; SDB_ERR_REJECTED; the store status of the failing step
 * (open, parameters, create, copy). */
RERIDO_API uint32_t write_excl_pss_or_view(const struct uriinfo *info, const char *dir);
/* Creates nonvolatile:dir/pss2_metatable; *handle is written only on
 * success and the caller closes it with pss2_close. Statuses: PSS2_OK;
 * SDB_ERR_REJECTED; the store status of pss2_open. */
RERIDO_API uint32_t create_nonvol_metatable(const char *dir, pss2_db_t **handle);
/* Stores the 268-byte record of info under its uri (NUL included).
 * Statuses: PSS2_OK; SDB_ERR_REJECTED; the store status of pss2_store (for
 * instance PSS2_ERR_KEY_SIZE for a URI over 254 characters). */
RERIDO_API uint32_t add_uriinfo_to_metatable(pss2_db_t *handle, const struct uriinfo *info);
/* 1 when a database of this translated store type is recorded (all but 5). */
RERIDO_API int is_uriinfo_in_metatable_required(uint32_t type);
/* Compares the target version of source with "8.1(0)"; *result (must not
 * be NULL) receives the comparison, negative when older. Returns the
 * comparison's error status, or SDB_ERR_REJECTED when result is NULL or
 * no version text is registered for source. */
RERIDO_API uint32_t lpss_snapshot_version_compare(int32_t *result, uint32_t source);
/* Fast list of LPSS databases snapshotted as flat files (writable). */
RERIDO_API extern struct lpss_fast_snapshot_entry
    fast_snapshot_for_lpss_uri_table[LPSS_FAST_TABLE_ENTRIES];

/* ---- Upgrade restore ---- */

/* Rebuilds every volatile database recorded in dirarg's metatable (first
 * pass all but views, then views), then the directory's flat files. *count
 * (may be NULL) always receives the final counter. Statuses: PSS2_OK;
 * SDB_ERR_REJECTED (null dirarg or one that names no directory, a
 * malformed metatable entry, two entries
 * naming one file);
 * SDB_ERR_SNAPSHOT_FAILED (the metatable carries the failure mark: nothing
 * rebuilt); PSS2_ERR_NOT_FOUND (a view whose base never appears, an LSDB's
 * view snapshot missing); PSS2_ERR_DAMAGED or another store status of
 * opening the metatable; a pass's status; the status of the store's flat
 * file conversion. Databases rebuilt before a failure stay. */
RERIDO_API uint32_t pss2_snapshot_all_file2kernel(const char *dirarg, int32_t *count);
/* Walks the open metatable; flag 1 rebuilds all but views, other flags
 * only views. *count (may be NULL) grows by one per handled entry. rec
 * arguments below point to the 268-byte metatable record. Statuses:
 * PSS2_OK at the end of the metatable; SDB_ERR_REJECTED (null argument,
 * malformed entry); SDB_ERR_SNAPSHOT_FAILED (the failure mark); the first
 * failing step's status, unchanged. */
RERIDO_API uint32_t read_pss_file2kernel(pss2_db_t *metatable, const char *dir, int32_t flag,
                                         int32_t *count);
/* Rebuilds an LSDB through sdb_read_snapshot. Statuses: those of
 * sdb_read_snapshot; SDB_ERR_REJECTED. */
RERIDO_API uint32_t create_lsdb(const char *uri, const uint8_t *rec, const char *dir);
/* GSDBs are not rebuilt: one store-library trace line, returns PSS2_OK;
 * SDB_ERR_REJECTED for a null uri. */
RERIDO_API uint32_t create_gsdb(const char *uri, const char *baseuri, const uint8_t *rec,
                                const char *dir);
/* Kept for callers; do nothing and return 0. */
RERIDO_API uint32_t create_view(void);
RERIDO_API uint32_t create_views(void);
/* Rebuilds volatile:uri (over volatile:baseuri when baseuri is given) from
 * nonvolatile:dir/<last component of uri>. Statuses: PSS2_OK;
 * SDB_ERR_REJECTED; the store status of the failing step (for instance
 * PSS2_ERR_NOT_FOUND or PSS2_ERR_DAMAGED opening the file); when the
 * destination is open for writing elsewhere, what is_pss_open_in_write_mode
 * left (nothing copied, one system-log alert). */
RERIDO_API uint32_t create_excl_pss(const char *uri, const char *baseuri, const uint8_t *rec,
                                    const char *dir);

/* ---- Shared-database engine ---- */

/* Applies the first count operations of ops to the LSDB sdb as one
 * transaction; *token (may be NULL) receives the write token. More than
 * 8192 operations: SDB_ERR_TOO_MANY_OPS. Statuses: PSS2_OK;
 * SDB_ERR_TOO_MANY_OPS; SDB_ERR_REJECTED (null sdb, null ops with a count,
 * an op neither 0 nor 1); SDB_ERR_NOMEM; the store status of the
 * transaction's steps. Nothing is applied on failure, but for one case:
 * when token is given and the query of the write token fails after the
 * transaction committed, that status is returned with the change applied
 * (the current token has moved; a retry would commit it again). */
RERIDO_API uint32_t _lsdb_list_ops(pss2_db_t *sdb, const lsdb_op *ops, uint32_t count,
                                   uint32_t *token);
/* As _lsdb_list_ops, with one trace line of the outcome. */
RERIDO_API uint32_t lsdb_list_ops(pss2_db_t *sdb, const lsdb_op *ops, uint32_t count,
                                  uint32_t *token);
/* 0 when the database is global (GSDB or global flag), -1 otherwise. */
RERIDO_API int32_t is_global_pss(const char *uri, uint32_t *uuid);
/* Always 0. */
RERIDO_API uint32_t is_gsync_reqd(void);
/* Saves the LSDB src ("volatile:...", at most 247 characters, so that
 * "<src>_LSDB_" fits 253) into the directory URI dst: view snapshot
 * dst/<base> and base snapshot dst/<base>_LSDB_; a "flatfile:" dst is
 * handed to the store. Statuses:
 * PSS2_OK; SDB_ERR_REJECTED (bad or global src, bad dst, a name over 253
 * characters, an LPSS src, a history with a version 0 or falling versions);
 * SDB_ERR_TOO_MANY_OPS (more than 8192 writes of one version);
 * SDB_ERR_NOMEM; the store status of the failing step (the type query of
 * src among them: its scope is then unknown, and nothing is written). */
RERIDO_API uint32_t _sdb_write_snapshot(const char *src, const char *dst, uint32_t uuid);
RERIDO_API uint32_t sdb_write_snapshot(const char *src, const char *dst, uint32_t uuid);
/* Rebuilds the LSDB dst from the snapshot directory URI src. Statuses:
 * PSS2_OK; SDB_ERR_REJECTED (bad or global dst, bad src, a name over 253
 * characters); PSS2_ERR_NOT_FOUND (no base or no view snapshot); the store
 * status of the failing step; those of gsync_read_lsdb_view. */
RERIDO_API uint32_t sdb_read_snapshot(const char *dst, const char *src, uint32_t uuid);
/* Creates the LSDB lsdb over lsdb_LSDB_ and replays dir/<base> into it.
 * Statuses: PSS2_OK (also without a view snapshot); SDB_ERR_REJECTED (bad
 * argument, a name over 253 characters, a malformed record, more records
 * than the count, versions not rising); SDB_ERR_TOO_MANY_OPS (a version of
 * more than 8192 records); SDB_ERR_NOMEM; the store status of the failing
 * step (for instance PSS2_ERR_EXISTS when the LSDB exists). */
RERIDO_API uint32_t gsync_read_lsdb_view(const char *lsdb, const char *dir, uint32_t uuid);
/* Copies the volatile database src key by key into dstdir/<base>.
 * Statuses: PSS2_OK; SDB_ERR_REJECTED (bad src or dstdir, a name over 253
 * characters); the store status of the failing step. */
RERIDO_API uint32_t sdb_flat_snapshot(const char *src, const char *dstdir, uint32_t uuid);

#ifdef __cplusplus
}
#endif

#endif /* RERIDO2VORE_H */
