/* The store-interface declarations compile on their own as C99, included
 * under their installed name. */
#include <rerido2vore/pss_store.h>

int c_header_pss_store(void) {
    pss2_db_t *(*open_fn)(const char *, uint32_t, uint32_t, const char *, const pss2_params_t *,
                          uint32_t *) = 0;
    lpss_cursor_t cursor;
    cursor.opaque[0] = 0;
    return (int)(sizeof(open_fn = pss2_open) + sizeof cursor + cursor.opaque[0]);
}
