/*
 * Control API of the platform stand-in, for tests and tools only. The
 * library never calls these.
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
#define PSS_SIM_DEFAULT_PARAMS_INIT { 2048u, 65000u, 30u, 0u, 0u, 2000u }

/* Empties the volatile store and registries; forgets versions, settings,
 * the call log and every armed fault. */
PSS_SIM_API void pss_sim_reset(void);
/* Creates a volatile database of any kind (an LSDB with its empty base
 * database "<uri>_LSDB_"); uri without scheme; baseuri for a view, else
 * NULL; params NULL for the default record. */
PSS_SIM_API uint32_t pss_sim_create(const char *uri, uint32_t raw_type, uint32_t uuid,
                                    const char *baseuri, const pss2_params_t *params);
/* Adds an entry to a registry, creating the registry if needed. */
PSS_SIM_API uint32_t pss_sim_lpss_register(const char *registry, const char *lpss_uri,
                                           uint32_t flags, uint32_t owner);
/* What srg_sw_ver_file_get returns for source (NULL text: none). */
PSS_SIM_API void pss_sim_set_version(uint32_t source, const char *text);
/* The nth call (1 = the next) of platform function call from now returns
 * status (through its out-parameter where it has one), with no effect.
 * "*" counts every platform call. */
PSS_SIM_API void pss_sim_fail(const char *call, uint32_t nth, uint32_t status);
/* Handles of every kind now open. */
PSS_SIM_API int pss_sim_open_handles(void);
/* Canonical text dump of the whole volatile store to path. */
PSS_SIM_API uint32_t pss_sim_dump(const char *path);

/* ---- Call log ----
 * Every platform call that can fail is logged before it runs, as one line
 *   name(arg, arg, ...) -> result
 * strings in double quotes, NULL for an absent pointer, integers in decimal,
 * handles as h<N> (a serial number per handle, in order of opening, so
 * close orders can be checked), statuses as 0x%x; result is the returned
 * status, or "h<N> st=0x%x" for calls that return a handle. The pure
 * translations (__pss2_get_psstype, pss2_type2str, syserr2str) are neither
 * logged nor counted by "*". */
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
PSS_SIM_API uint32_t pss_sim_put(const char *uri, const void *key, uint32_t klen,
                                 const void *val, uint32_t vlen);
/* Appends a version to an LSDB's special view (deleted: val ignored) and
 * sets its tokens. */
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
    uint64_t nrkeys;    /* own entries */
    uint64_t bytes;     /* of own keys and values */
    int is_view;
    char baseuri[256];  /* a view's base, else "" (cut at 255) */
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
 * or PSS2_ERR_IO. When intact, *records (may be NULL) receives its records. */
PSS_SIM_API uint32_t pss_sim_verify_file(const char *path, uint64_t *records);

#ifdef __cplusplus
}
#endif

#endif /* RERIDO2VORE_PSS_SIM_H */
