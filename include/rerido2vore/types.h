/*
 * rerido2vore shared types: the records that pass between the library, its
 * callers and the store library. Plain C99.
 */
#ifndef RERIDO2VORE_TYPES_H
#define RERIDO2VORE_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of an open database (an SDB handle for an LSDB's special
 * view is the same type). Closed with pss2_close. */
typedef struct pss2_db pss2_db_t;
/* Opaque store iterator over the volatile store (pss2_iterator_*). */
typedef struct pss2_iter pss2_iter_t;
/* Opaque LPSS registry handle (lpss_open / lpss_close). */
typedef struct lpss_reg lpss_reg_t;
/* Opaque transaction handle; all its state lives in the caller's buffer
 * given to pss2_ops_init. */
typedef struct pss2_ops pss2_ops_t;

/* A key or value as it passes to and from the store: a data pointer
 * followed by an unsigned 32-bit length. Datums returned by the store stay
 * the store's and are valid until the next call on that handle. */
typedef struct pss2_datum {
    void *data;
    uint32_t len;
} pss2_datum_t;

/* pss2 parameter record. */
typedef struct pss2_params {
    uint32_t maxkeysz; /* largest key in bytes */
    uint32_t maxvalsz; /* largest value in bytes */
    uint16_t maxndkey;
    uint16_t field4; /* kept and reported back by the store */
    uint32_t field5; /* kept and reported back by the store */
    uint32_t field6; /* kept and reported back by the store */
} pss2_params_t;

/* The default record every record built by the library starts from. */
#define PSS2_PARAMS_DEFAULT_INIT \
    { 8u, 32u, 30u, 0u, 0u, 2000u }

/* Description of one database as the store iterator yields it. Strings are
 * the iterator's and stay valid until the next iterator call. */
struct uriinfo {
    const char *uri;     /* URI without scheme */
    const char *baseuri; /* a view's base database, else "" */
    uint32_t uuid;       /* owning service */
    uint32_t unused;     /* not used by the library */
    uint32_t size;       /* bytes of keys and values */
    uint32_t nrkeys;     /* entries */
    uint32_t type;       /* raw store type word */
    uint32_t filekind;   /* 1 flat file, 2 nonvolatile PSS file */
};

/* Store type codes, as __pss2_get_psstype translates a raw type word. */
#define PSS2_TYPE_VIEW              2u
#define PSS2_TYPE_EXCL              3u
#define PSS2_TYPE_LSDB              4u
#define PSS2_TYPE_GSDB              5u
#define PSS2_TYPE_OPAQUE6           6u
#define PSS2_TYPE_MKSDB             7u
#define PSS2_TYPE_LPSS              9u
#define PSS2_TYPE_GLOBAL_FLAG       0x10000u
#define PSS2_TYPE_LPSS_VARIANT      0x20009u

/* Open modes of pss2_open. */
#define PSS2_OPEN_READ              1u    /* existing database */
#define PSS2_OPEN_WRITE             2u    /* existing database, for writing */
#define PSS2_OPEN_CREATE            0x12u /* create with the given parameters */

/* Positions of pss2_move2location and lsdb_view_ver_move2loc. */
#define PSS2_POS_FIRST              1u
#define PSS2_POS_NEXT               3u

/* File kinds recorded in the metatable. */
#define PSS2_FILEKIND_FLAT          1u
#define PSS2_FILEKIND_NONVOL        2u

/* The metatable entry value: a 268-byte record, integers most significant
 * byte first: type at 0, uuid at 4, baseuri (256 bytes, NUL-filled, last
 * byte always 0) at 8, filekind at 264. */
#define PSS2_METATABLE_REC_SIZE     268u
#define PSS2_METATABLE_OFF_TYPE     0u
#define PSS2_METATABLE_OFF_UUID     4u
#define PSS2_METATABLE_OFF_BASEURI  8u
#define PSS2_METATABLE_BASEURI_SIZE 256u
#define PSS2_METATABLE_OFF_FILEKIND 264u

/* One operation of an operation list. */
typedef struct lsdb_op {
    uint32_t op; /* 0 store, 1 delete; others are refused */
    pss2_datum_t *key;
    pss2_datum_t *val; /* for a delete: not submitted */
} lsdb_op;

#define LSDB_OP_STORE            0u
#define LSDB_OP_DELETE           1u
/* Most operations one submission may carry. */
#define LSDB_OPS_MAX             8192u

/* One entry of fast_snapshot_for_lpss_uri_table: the owning service and up
 * to nine LPSS URIs; a null pointer ends the list before the ninth. An
 * owner of 0 ends the table. */
#define LPSS_FAST_URIS_PER_ENTRY 9
#define LPSS_FAST_TABLE_ENTRIES  2
struct lpss_fast_snapshot_entry {
    uint32_t owner;
    const char *uris[LPSS_FAST_URIS_PER_ENTRY];
};

#ifdef __cplusplus
}
#endif

#endif /* RERIDO2VORE_TYPES_H */
