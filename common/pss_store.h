/*
 * The PSS store library and companion services as rerido2vore calls them.
 * A platform that hosts the library provides exactly these names; the
 * project's stand-in (platform/) implements them for tests and tools.
 *
 * Unless noted, results are 32-bit statuses (status.h), 0 on success. "st"
 * is a status out-parameter that alone decides the outcome of the call,
 * whatever handle or datum is returned.
 */
#ifndef RERIDO2VORE_PSS_STORE_H
#define RERIDO2VORE_PSS_STORE_H

#include <stdint.h>
#include <stdio.h>

#include <rerido2vore/status.h>
#include <rerido2vore/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PSS_PLATFORM_API __attribute__((visibility("default")))

/* ---- Imported trace switches of the store library ---- */
PSS_PLATFORM_API extern int libpss2_debugs_enabled;
PSS_PLATFORM_API extern int libpss2_debugs_unformat;
PSS_PLATFORM_API extern FILE *libpss2_dbg_fp;

/* ---- Databases ---- */

/* The library relies on this about nonvolatile and flat-file URIs: the
 * path after "nonvolatile:" or "flatfile:" is the file on disk that holds
 * the database, one file per URI, so removing that path with unlink(2)
 * removes the database (a snapshot into the directory of an earlier one
 * removes the earlier snapshot's files this way). */

/* Opens uri in mode PSS2_OPEN_READ, _WRITE or _CREATE. baseuri (or NULL)
 * names a view's base; params (or NULL for the default record) is used by
 * _CREATE. */
PSS_PLATFORM_API pss2_db_t *pss2_open(const char *uri, uint32_t mode, uint32_t uuid,
                                      const char *baseuri, const pss2_params_t *params,
                                      uint32_t *st);
/* Persists what the handle changed and releases it (also SDB handles). */
PSS_PLATFORM_API uint32_t pss2_close(pss2_db_t *h);
PSS_PLATFORM_API uint32_t pss2_get_params(pss2_db_t *h, pss2_params_t *params);
/* Replaces dst's entries with a copy of src's own entries. */
PSS_PLATFORM_API uint32_t pss2_snapshot(pss2_db_t *src, pss2_db_t *dst);
/* Value of key; *st is PSS2_ITER_END when the key is not present. */
PSS_PLATFORM_API pss2_datum_t pss2_fetch(pss2_db_t *h, const pss2_datum_t *key, uint32_t *st);
PSS_PLATFORM_API uint32_t pss2_store(pss2_db_t *h, const pss2_datum_t *key,
                                     const pss2_datum_t *val);
/* flag: 1. */
PSS_PLATFORM_API uint32_t pss2_delete(pss2_db_t *h, const pss2_datum_t *key, uint32_t flag);
/* Moves the cursor of each of the count handles in hlist to position
 * PSS2_POS_FIRST or PSS2_POS_NEXT; returns the status it also writes to
 * *pos_status: 0, PSS2_ITER_END past the last entry, or an error. */
PSS_PLATFORM_API uint32_t pss2_move2location(pss2_db_t **hlist, uint32_t count, uint32_t position,
                                             uint32_t *pos_status);
PSS_PLATFORM_API pss2_datum_t pss2_getkey(pss2_db_t *h, uint32_t *st);
PSS_PLATFORM_API pss2_datum_t pss2_getvalue(pss2_db_t *h, uint32_t *st);

/* ---- Store iterator over the volatile store ---- */
PSS_PLATFORM_API uint32_t pss2_iterator_init(pss2_iter_t **it);
PSS_PLATFORM_API uint32_t pss2_iterator_get_first(pss2_iter_t *it, struct uriinfo *info);
PSS_PLATFORM_API uint32_t pss2_iterator_get_next(pss2_iter_t *it, struct uriinfo *info);
PSS_PLATFORM_API void pss2_iterator_free(pss2_iter_t **it);

/* ---- Types and texts ---- */
/* Whole type word of an existing database (0 and *st PSS2_ERR_NOT_FOUND
 * otherwise); never writes through uuid. */
PSS_PLATFORM_API uint32_t pss2_get_psstype(const char *uri, uint32_t *uuid, uint32_t *st);
/* Low 16 bits of a raw type word. */
PSS_PLATFORM_API uint32_t __pss2_get_psstype(uint32_t raw_type);
PSS_PLATFORM_API const char *pss2_type2str(uint32_t type);
/* Short text of a status; "unknown error 0x%x" for others. */
PSS_PLATFORM_API const char *syserr2str(uint32_t status);
/* Non-zero while any handle of this process holds uri in mode 2 or 0x12. */
PSS_PLATFORM_API int is_pss_open_in_write_mode(const char *uri, uint32_t *st);

/* ---- Transactions (state lives in the caller's buffer: 40-byte header,
 * 20 bytes per operation) ---- */
PSS_PLATFORM_API pss2_ops_t *pss2_ops_init(void *buf, uint32_t size, uint32_t *st);
PSS_PLATFORM_API uint32_t pss2_ops_add_db(pss2_ops_t *tx, pss2_db_t *sdb);
/* op LSDB_OP_STORE with val, LSDB_OP_DELETE with val NULL. The datums must
 * stay alive until pss2_ops_exec. */
PSS_PLATFORM_API uint32_t pss2_ops_add(pss2_ops_t *tx, uint32_t op, const pss2_datum_t *key,
                                       const pss2_datum_t *val);
/* Applies all or nothing: version = current token + 1. */
PSS_PLATFORM_API uint32_t pss2_ops_exec(pss2_ops_t *tx);
PSS_PLATFORM_API uint32_t pss2_ops_geterr(pss2_ops_t *tx, pss2_db_t *sdb, uint32_t *st);
PSS_PLATFORM_API uint32_t pss2_sdb_ops_get_token(pss2_ops_t *tx, pss2_db_t *sdb, uint32_t *token);

/* ---- LSDBs ---- */
/* SDB handle on the LSDB uri's special view (arguments 0, 1, 0); reports
 * both tokens. */
PSS_PLATFORM_API pss2_db_t *pss2_sdb_open(const char *uri, uint32_t arg1, uint32_t arg2,
                                          uint32_t arg3, uint32_t *curr_token,
                                          uint32_t *last_commit, uint32_t *st);
PSS_PLATFORM_API uint32_t pss2_set_view_scope(pss2_db_t *sdb, uint32_t scope);
/* Versions of key in the special view: position PSS2_POS_FIRST or _NEXT;
 * val->len has bit 31 set for a deleted version; PSS2_ITER_END after the
 * last one. */
PSS_PLATFORM_API uint32_t lsdb_view_ver_move2loc(pss2_db_t *sdb, uint32_t position,
                                                 const pss2_datum_t *key, uint32_t *version,
                                                 pss2_datum_t *val);
/* Creates the LSDB uri over the existing base database baseuri (flag 1). */
PSS_PLATFORM_API pss2_db_t *pss2_sdb_create(const char *uri, const char *baseuri, uint32_t uuid,
                                            uint32_t flag, uint32_t *st);
PSS_PLATFORM_API uint32_t lsdb_set_curr_token(pss2_db_t *sdb, uint32_t curr_token,
                                              uint32_t last_commit);
PSS_PLATFORM_API uint32_t pss2_sdb_write_done(pss2_db_t *sdb);
/* Whole LSDB (base, special view, tokens) to and from one flat file. */
PSS_PLATFORM_API uint32_t pss2_sdb_snapshot_to_flatfile(const char *src, const char *dst,
                                                        uint32_t uuid);
PSS_PLATFORM_API uint32_t pss2_sdb_flatfile_to_pss2(const char *dst, const char *src,
                                                    uint32_t uuid);
/* Type-7 databases to and from a file of the store's naming in a
 * directory URI. The file's name is part of the store's contract, so that
 * the library can refuse another database whose file would take it:
 * "mksdb." followed by the database name (the URI without scheme) with
 * every byte outside [A-Za-z0-9_-] written as %HH (two upper-case hex
 * digits); when that escaped text is longer than 180 characters it is cut
 * at 180, never inside an escape, and "~" and a 64-bit hash of the whole
 * name as 16 lower-case hex digits are appended: FNV-1a's steps (each byte
 * xored in, then a multiply by 1099511628211, modulo 2^64) from the start
 * value 1469598103934665603, which is not FNV-1a's offset basis
 * (14695981039346656037) but what the names written so far were made
 * with. The name is always one path component
 * (common/snapshot_file_names.h, mksdb_file_name). */
PSS_PLATFORM_API uint32_t mksdb_write_snapshot(const char *src, const char *dst, uint32_t uuid);
PSS_PLATFORM_API uint32_t mksdb_read_snapshot(const char *dst, const char *src, uint32_t uuid);
/* Rebuilds every flat file of dir whose volatile target does not exist yet,
 * adding one to *count for each. */
PSS_PLATFORM_API uint32_t pss2_all_ff2volatile(const char *dir, int32_t *count);

/* ---- Process-wide settings ---- */
PSS_PLATFORM_API uint32_t pss_set_pages(uint32_t pages);
PSS_PLATFORM_API uint32_t pss_disable_buffer_checks(void);
PSS_PLATFORM_API uint32_t pss_enable_buffer_checks(void);
PSS_PLATFORM_API uint32_t pss_enable_pss1optimizations(void);
PSS_PLATFORM_API uint32_t pss_disable_pss1optimizations(void);
PSS_PLATFORM_API uint32_t pss_sysctl_set(uint32_t setting, uint32_t value);

/* ---- LPSS registries ---- */
/* Cursor of lpss_iterate, owned by the caller. */
typedef struct lpss_cursor {
    unsigned char opaque[16];
} lpss_cursor_t;
/* name, 0x8AA45, 0, 4. NULL with *st LPSS_NO_REGISTRY when the registry
 * does not exist. */
PSS_PLATFORM_API lpss_reg_t *lpss_open(const char *name, uint32_t arg1, uint32_t arg2,
                                       uint32_t arg3, uint32_t *st);
/* start 1: cursor before the first entry; start 0: the next entry into
 * key->data / val->data, whose lengths are capacities on entry and the
 * lengths received on return; LPSS_ITER_END after the last;
 * PSS2_ERR_TOO_LARGE when an entry exceeds a capacity (nothing cut). */
PSS_PLATFORM_API uint32_t lpss_iterate(lpss_reg_t *reg, pss2_datum_t *key, pss2_datum_t *val,
                                       lpss_cursor_t *cursor, uint32_t start);
/* 0 when key is listed (value copied into val, capacity in val->len),
 * LPSS_KEY_NOT_LISTED when not. */
PSS_PLATFORM_API uint32_t lpss_lookup(lpss_reg_t *reg, const pss2_datum_t *key, pss2_datum_t *val);
PSS_PLATFORM_API uint32_t lpss_close(lpss_reg_t *reg);
/* Text after the last '/' of uri into buf (capacity cap); "", "." and ".."
 * are refused with PSS2_ERR_INVAL and an empty buffer. */
PSS_PLATFORM_API uint32_t lpss_uri2dbname(const char *uri, char *buf, uint32_t cap);

/* ---- Companion services ---- */
/* Version text registered for source, or NULL. */
PSS_PLATFORM_API const char *srg_sw_ver_file_get(uint32_t source);
/* Negative when a is older than b, 0 equal, positive newer; *err non-zero
 * when a text cannot be read. */
PSS_PLATFORM_API int32_t infraconvert_compare_versions(const char *a, const char *b, uint32_t *err);
/* One LPSS database to a flat or nonvolatile file by dst's scheme;
 * PSS2_ERR_NOT_FOUND when src does not exist. */
PSS_PLATFORM_API uint32_t zor_db_snapshot(const char *src, const char *dst, uint32_t owner,
                                          const uint32_t *type);
/* Rebuilds an LPSS database from src; rec holds five words, the raw type
 * first. */
PSS_PLATFORM_API uint32_t zor_db_restore(const char *src, const char *dst, uint32_t uuid,
                                         const uint32_t *rec);

#ifdef __cplusplus
}
#endif

#endif /* RERIDO2VORE_PSS_STORE_H */
