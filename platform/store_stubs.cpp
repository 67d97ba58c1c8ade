// Placeholder definitions so everything links while the stand-in is built.
// Each function answers PSS2_ERR_INVAL until its real implementation
// replaces it (delete it from here then).
#include "pss_store.h"
#include "pss_sim.h"

extern "C" {
PSS_PLATFORM_API uint32_t mksdb_write_snapshot(const char */*src*/, const char */*dst*/, uint32_t /*uuid*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t mksdb_read_snapshot(const char */*dst*/, const char */*src*/, uint32_t /*uuid*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss2_all_ff2volatile(const char */*dir*/, int32_t */*count*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API lpss_reg_t * lpss_open(const char */*name*/, uint32_t /*arg1*/, uint32_t /*arg2*/, uint32_t /*arg3*/, uint32_t *st) { if (st) *st = PSS2_ERR_INVAL; return nullptr; }
PSS_PLATFORM_API uint32_t lpss_iterate(lpss_reg_t */*reg*/, pss2_datum_t */*key*/, pss2_datum_t */*val*/, lpss_cursor_t */*cursor*/, uint32_t /*start*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t lpss_lookup(lpss_reg_t */*reg*/, const pss2_datum_t */*key*/, pss2_datum_t */*val*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t lpss_close(lpss_reg_t */*reg*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t lpss_uri2dbname(const char */*uri*/, char */*buf*/, uint32_t /*cap*/) { return PSS2_ERR_INVAL; }
}
