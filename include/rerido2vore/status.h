/*
 * rerido2vore status codes.
 *
 * Every operation of the library and of the store it calls returns an
 * unsigned 32-bit status; 0 is success. Statuses of the store library and of
 * the companion services are passed up unchanged, so both families are
 * listed here with their fixed values. syserr2str() (store interface) gives
 * the short text of each.
 */
#ifndef RERIDO2VORE_STATUS_H
#define RERIDO2VORE_STATUS_H

/* Success. */
#define PSS2_OK                 0x00000000u

/* End of a walk (store iteration, cursor moves, version walks); also the
 * answer of pss2_fetch for a key that is not present. */
#define PSS2_ITER_END           0x40480003u

/* LPSS registry does not exist (lpss_open). */
#define LPSS_NO_REGISTRY        0x40480029u
/* Key not listed in an LPSS registry (lpss_lookup). */
#define LPSS_KEY_NOT_LISTED     0x4048003Fu
/* End of an LPSS registry iteration (lpss_iterate). */
#define LPSS_ITER_END           0x40480044u

/* Store: invalid argument (null pointer, malformed or unsupported URI,
 * unknown mode or position, wrong kind of handle). */
#define PSS2_ERR_INVAL          0x80480001u
/* Store: the named database or file does not exist. */
#define PSS2_ERR_NOT_FOUND      0x80480002u
/* Store: key empty or larger than the database's maxkeysz. */
#define PSS2_ERR_KEY_SIZE       0x80480004u
/* Store: value larger than the database's maxvalsz. */
#define PSS2_ERR_VAL_SIZE       0x80480005u
/* Store: input/output error. */
#define PSS2_ERR_IO             0x80480006u
/* Store: damaged or incomplete file. */
#define PSS2_ERR_DAMAGED        0x80480007u
/* Store: out of memory. */
#define PSS2_ERR_NOMEM          0x80480008u
/* Store: not permitted on this handle. */
#define PSS2_ERR_NOT_PERMITTED  0x80480009u
/* Store: pss2_open in mode 0x12 found the database present. */
#define PSS2_ERR_EXISTS         0x80480011u
/* Store: transaction full. */
#define PSS2_ERR_TX_FULL        0x80480012u
/* Store: entry larger than the buffer given. */
#define PSS2_ERR_TOO_LARGE      0x80480013u
/* Store: no space: the device is full or a file would pass its size limit
 * (ENOSPC, EDQUOT, EFBIG); PSS2_ERR_IO stays for other I/O errors. */
#define PSS2_ERR_NO_SPACE       0x80480014u

/* Library: no writer for this store type. */
#define SDB_ERR_NO_WRITER       0x80480016u
/* Library: rejected argument. */
#define SDB_ERR_REJECTED        0x411a0011u
/* Library: out of memory. */
#define SDB_ERR_NOMEM           0x811a000cu
/* Library: too many operations in one list (more than 8192). */
#define SDB_ERR_TOO_MANY_OPS    0x811a0016u
/* Library: the snapshot directory holds a snapshot that failed part way
 * (its metatable carries the failure mark): nothing of it is restored, the
 * directory's flat files are not converted either. */
#define SDB_ERR_SNAPSHOT_FAILED 0x811a0020u
/* Library: another snapshot holds the snapshot directory; nothing was
 * written. */
#define SDB_ERR_DIR_BUSY        0x811a0021u
/* Library: the snapshot directory holds an earlier snapshot whose metatable
 * cannot be read, so its files cannot be told apart from new ones; the
 * directory was refused and nothing was written. */
#define SDB_ERR_DIR_DAMAGED     0x811a0022u

#endif /* RERIDO2VORE_STATUS_H */
