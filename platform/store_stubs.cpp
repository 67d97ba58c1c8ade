// Placeholder definitions so everything links while the stand-in is built.
// Each function answers PSS2_ERR_INVAL until its real implementation
// replaces it (delete it from here then).
#include "pss_store.h"
#include "pss_sim.h"

extern "C" {
PSS_PLATFORM_API int libpss2_debugs_enabled = 0;
PSS_PLATFORM_API int libpss2_debugs_unformat = 0;
PSS_PLATFORM_API FILE *libpss2_dbg_fp = 0;
PSS_PLATFORM_API pss2_db_t * pss2_open(const char */*uri*/, uint32_t /*mode*/, uint32_t /*uuid*/, const char */*baseuri*/, const pss2_params_t */*params*/, uint32_t *st) { if (st) *st = PSS2_ERR_INVAL; return nullptr; }
PSS_PLATFORM_API uint32_t pss2_close(pss2_db_t */*h*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss2_get_params(pss2_db_t */*h*/, pss2_params_t */*params*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss2_snapshot(pss2_db_t */*src*/, pss2_db_t */*dst*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API pss2_datum_t pss2_fetch(pss2_db_t */*h*/, const pss2_datum_t */*key*/, uint32_t *st) { if (st) *st = PSS2_ERR_INVAL; return pss2_datum_t{nullptr, 0}; }
PSS_PLATFORM_API uint32_t pss2_store(pss2_db_t */*h*/, const pss2_datum_t */*key*/, const pss2_datum_t */*val*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss2_delete(pss2_db_t */*h*/, const pss2_datum_t */*key*/, uint32_t /*flag*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss2_move2location(pss2_db_t **/*hlist*/, uint32_t /*count*/, uint32_t /*position*/, uint32_t */*pos_status*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API pss2_datum_t pss2_getkey(pss2_db_t */*h*/, uint32_t *st) { if (st) *st = PSS2_ERR_INVAL; return pss2_datum_t{nullptr, 0}; }
PSS_PLATFORM_API pss2_datum_t pss2_getvalue(pss2_db_t */*h*/, uint32_t *st) { if (st) *st = PSS2_ERR_INVAL; return pss2_datum_t{nullptr, 0}; }
PSS_PLATFORM_API uint32_t pss2_iterator_init(pss2_iter_t **/*it*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss2_iterator_get_first(pss2_iter_t */*it*/, struct uriinfo */*info*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss2_iterator_get_next(pss2_iter_t */*it*/, struct uriinfo */*info*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API void pss2_iterator_free(pss2_iter_t **/*it*/) {  }
PSS_PLATFORM_API uint32_t pss2_get_psstype(const char */*uri*/, uint32_t */*uuid*/, uint32_t *st) { if (st) *st = PSS2_ERR_INVAL; return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t __pss2_get_psstype(uint32_t /*raw_type*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API const char * pss2_type2str(uint32_t /*type*/) { return nullptr; }
PSS_PLATFORM_API const char * syserr2str(uint32_t /*status*/) { return nullptr; }
PSS_PLATFORM_API int is_pss_open_in_write_mode(const char */*uri*/, uint32_t *st) { if (st) *st = PSS2_ERR_INVAL; return 0; }
PSS_PLATFORM_API pss2_ops_t * pss2_ops_init(void */*buf*/, uint32_t /*size*/, uint32_t *st) { if (st) *st = PSS2_ERR_INVAL; return nullptr; }
PSS_PLATFORM_API uint32_t pss2_ops_add_db(pss2_ops_t */*tx*/, pss2_db_t */*sdb*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss2_ops_add(pss2_ops_t */*tx*/, uint32_t /*op*/, const pss2_datum_t */*key*/, const pss2_datum_t */*val*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss2_ops_exec(pss2_ops_t */*tx*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss2_ops_geterr(pss2_ops_t */*tx*/, pss2_db_t */*sdb*/, uint32_t *st) { if (st) *st = PSS2_ERR_INVAL; return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss2_sdb_ops_get_token(pss2_ops_t */*tx*/, pss2_db_t */*sdb*/, uint32_t */*token*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API pss2_db_t * pss2_sdb_open(const char */*uri*/, uint32_t /*arg1*/, uint32_t /*arg2*/, uint32_t /*arg3*/, uint32_t */*curr_token*/, uint32_t */*last_commit*/, uint32_t *st) { if (st) *st = PSS2_ERR_INVAL; return nullptr; }
PSS_PLATFORM_API uint32_t pss2_set_view_scope(pss2_db_t */*sdb*/, uint32_t /*scope*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t lsdb_view_ver_move2loc(pss2_db_t */*sdb*/, uint32_t /*position*/, const pss2_datum_t */*key*/, uint32_t */*version*/, pss2_datum_t */*val*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API pss2_db_t * pss2_sdb_create(const char */*uri*/, const char */*baseuri*/, uint32_t /*uuid*/, uint32_t /*flag*/, uint32_t *st) { if (st) *st = PSS2_ERR_INVAL; return nullptr; }
PSS_PLATFORM_API uint32_t lsdb_set_curr_token(pss2_db_t */*sdb*/, uint32_t /*curr_token*/, uint32_t /*last_commit*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss2_sdb_write_done(pss2_db_t */*sdb*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss2_sdb_snapshot_to_flatfile(const char */*src*/, const char */*dst*/, uint32_t /*uuid*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss2_sdb_flatfile_to_pss2(const char */*dst*/, const char */*src*/, uint32_t /*uuid*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t mksdb_write_snapshot(const char */*src*/, const char */*dst*/, uint32_t /*uuid*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t mksdb_read_snapshot(const char */*dst*/, const char */*src*/, uint32_t /*uuid*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss2_all_ff2volatile(const char */*dir*/, int32_t */*count*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss_set_pages(uint32_t /*pages*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss_disable_buffer_checks(void) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss_enable_buffer_checks(void) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss_enable_pss1optimizations(void) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss_disable_pss1optimizations(void) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t pss_sysctl_set(uint32_t /*setting*/, uint32_t /*value*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API lpss_reg_t * lpss_open(const char */*name*/, uint32_t /*arg1*/, uint32_t /*arg2*/, uint32_t /*arg3*/, uint32_t *st) { if (st) *st = PSS2_ERR_INVAL; return nullptr; }
PSS_PLATFORM_API uint32_t lpss_iterate(lpss_reg_t */*reg*/, pss2_datum_t */*key*/, pss2_datum_t */*val*/, lpss_cursor_t */*cursor*/, uint32_t /*start*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t lpss_lookup(lpss_reg_t */*reg*/, const pss2_datum_t */*key*/, pss2_datum_t */*val*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t lpss_close(lpss_reg_t */*reg*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t lpss_uri2dbname(const char */*uri*/, char */*buf*/, uint32_t /*cap*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API const char * srg_sw_ver_file_get(uint32_t /*source*/) { return nullptr; }
PSS_PLATFORM_API uint32_t zor_db_snapshot(const char */*src*/, const char */*dst*/, uint32_t /*owner*/, const uint32_t */*type*/) { return PSS2_ERR_INVAL; }
PSS_PLATFORM_API uint32_t zor_db_restore(const char */*src*/, const char */*dst*/, uint32_t /*uuid*/, const uint32_t */*rec*/) { return PSS2_ERR_INVAL; }
PSS_SIM_API void pss_sim_reset(void) {  }
PSS_SIM_API uint32_t pss_sim_create(const char */*uri*/, uint32_t /*raw_type*/, uint32_t /*uuid*/, const char */*baseuri*/, const pss2_params_t */*params*/) { return PSS2_ERR_INVAL; }
PSS_SIM_API uint32_t pss_sim_lpss_register(const char */*registry*/, const char */*lpss_uri*/, uint32_t /*flags*/, uint32_t /*owner*/) { return PSS2_ERR_INVAL; }
PSS_SIM_API void pss_sim_set_version(uint32_t /*source*/, const char */*text*/) {  }
PSS_SIM_API void pss_sim_fail(const char */*call*/, uint32_t /*nth*/, uint32_t /*status*/) {  }
PSS_SIM_API int pss_sim_open_handles(void) { return 0; }
PSS_SIM_API uint32_t pss_sim_dump(const char */*path*/) { return PSS2_ERR_INVAL; }
PSS_SIM_API size_t pss_sim_log_count(void) { return 0; }
PSS_SIM_API const char * pss_sim_log_entry(size_t /*i*/) { return nullptr; }
PSS_SIM_API void pss_sim_log_clear(void) {  }
PSS_SIM_API void pss_sim_get_settings(struct pss_sim_settings */*out*/) {  }
PSS_SIM_API uint32_t pss_sim_put(const char */*uri*/, const void */*key*/, uint32_t /*klen*/, const void */*val*/, uint32_t /*vlen*/) { return PSS2_ERR_INVAL; }
PSS_SIM_API uint32_t pss_sim_lsdb_add_version(const char */*uri*/, const void */*key*/, uint32_t /*klen*/, uint32_t /*version*/, int /*deleted*/, const void */*val*/, uint32_t /*vlen*/) { return PSS2_ERR_INVAL; }
PSS_SIM_API uint32_t pss_sim_lsdb_set_tokens(const char */*uri*/, uint32_t /*curr_token*/, uint32_t /*last_commit*/) { return PSS2_ERR_INVAL; }
PSS_SIM_API int pss_sim_exists(const char */*uri*/) { return 0; }
PSS_SIM_API uint32_t pss_sim_verify_file(const char */*path*/, uint64_t */*records*/) { return PSS2_ERR_INVAL; }
}
