/* types.h compiles on its own as C99. */
#include <rerido2vore/types.h>

int c_header_types(void) {
    pss2_params_t params = PSS2_PARAMS_DEFAULT_INIT;
    pss2_datum_t key = {0, 0};
    lsdb_op op;
    /* Excess initializers break a C99 constraint, so the struct must keep room for these eight. */
    struct uriinfo info = {0, 0, 0, 0, 0, 0, 0, 0};
    struct lpss_fast_snapshot_entry entry = {0, {0}};
    op.op = LSDB_OP_DELETE;
    op.key = &key;
    op.val = 0;
    /* Gives 1 only if every comparison holds, the exact value check_headers in main.c requires. */
    return params.maxkeysz == 8u && params.field6 == 2000u && op.key->len == 0u &&
           info.filekind == 0u && entry.owner == 0u && PSS2_METATABLE_REC_SIZE == 268u;
}
