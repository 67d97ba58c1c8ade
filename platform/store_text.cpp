// Pure translations of the store: type words and status texts. They are
// neither logged nor counted by faults.
#include <cstdio>

#include "pss_store.h"

extern "C" {

// Keeps the low 16 bits, which hold the type code, and drops the flags above them: 0x10007 gives
// 7.
PSS_PLATFORM_API uint32_t __pss2_get_psstype(uint32_t raw_type) {
    return raw_type & 0xFFFFu;
}

PSS_PLATFORM_API const char *pss2_type2str(uint32_t type) {
    // Both tables are indexed by the same code, so a new type needs its word at the same position
    // in each.
    static const char *const local[] = {"none", "type1", "view",  "exclusive", "lsdb",
                                        "gsdb", "type6", "mksdb", "type8",     "lpss"};
    static const char *const global[] = {
        "global none", "global type1", "global view",  "global exclusive", "global lsdb",
        "global gsdb", "global type6", "global mksdb", "global type8",     "global lpss"};
    uint32_t code = type & 0xFFFFu;
    // Only the size of local is tested, so global must never be shorter. With ten words, code 9 is
    // the last one named and 10 is unknown, flagged global or not.
    if (code >= sizeof local / sizeof local[0]) return "unknown type";
    // The flag is tested on the whole word, since code has lost the upper bits. Code 7 gives
    // "mksdb" or, with the flag, "global mksdb".
    return (type & PSS2_TYPE_GLOBAL_FLAG) ? global[code] : local[code];
}

// Never returns null, and the caller must not free the result. Known statuses give string
// literals, which stay valid for the life of the program.
PSS_PLATFORM_API const char *syserr2str(uint32_t status) {
    switch (status) {
        case PSS2_OK: return "success";
        case PSS2_ITER_END: return "end of iteration";
        case LPSS_NO_REGISTRY: return "lpss registry does not exist";
        case LPSS_KEY_NOT_LISTED: return "key not listed in lpss registry";
        case LPSS_ITER_END: return "end of lpss registry iteration";
        case PSS2_ERR_INVAL: return "invalid argument";
        case PSS2_ERR_NOT_FOUND: return "not found";
        case PSS2_ERR_KEY_SIZE: return "key too large or empty";
        case PSS2_ERR_VAL_SIZE: return "value too large";
        case PSS2_ERR_IO: return "input/output error";
        case PSS2_ERR_DAMAGED: return "damaged or incomplete file";
        case PSS2_ERR_NOMEM: return "out of memory";
        case PSS2_ERR_NOT_PERMITTED: return "not permitted on this handle";
        case PSS2_ERR_EXISTS: return "already exists";
        case PSS2_ERR_TX_FULL: return "transaction full";
        case PSS2_ERR_TOO_LARGE: return "entry larger than the buffer given";
        case PSS2_ERR_NO_SPACE: return "no space left on device";
        case SDB_ERR_NO_WRITER: return "no writer for this store type";
        case SDB_ERR_REJECTED: return "rejected argument";
        // Same text as PSS2_ERR_NOMEM but a separate status, so the text alone does not tell the
        // two apart.
        case SDB_ERR_NOMEM: return "out of memory";
        case SDB_ERR_TOO_MANY_OPS: return "too many operations in one list";
        case SDB_ERR_SNAPSHOT_FAILED: return "snapshot failed";
        case SDB_ERR_DIR_BUSY: return "snapshot directory in use by another snapshot";
        case SDB_ERR_DIR_DAMAGED: return "snapshot directory holds a damaged metatable";
        default: break;
    }
    // Each thread gets its own text, valid until its next call.
    static thread_local char unknown[32];
    // The longest text fits: 16 characters of prefix, 8 hex digits and the NUL take 25 of the 32
    // bytes.
    std::snprintf(unknown, sizeof unknown, "unknown error 0x%x", status);
    return unknown;
}

}  // extern "C"
