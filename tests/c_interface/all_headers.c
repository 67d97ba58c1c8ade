/* Every installed header together, in an order that differs from the one a
 * consumer would normally pick, so no header relies on another coming first. */
#include <rerido2vore/pss_sim.h>
#include <rerido2vore/pss_store.h>
#include <rerido2vore/types.h>
#include <rerido2vore/status.h>
#include <rerido2vore/rerido2vore.h>
#include <rerido2vore/rerido2vore.h>
#include <rerido2vore/pss_store.h>

int c_header_all(void) {
    return LSDB_OPS_MAX == 8192u && SDB_ERR_TOO_MANY_OPS == 0x811a0016u;
}
