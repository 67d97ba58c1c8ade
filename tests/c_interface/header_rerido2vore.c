/* rerido2vore.h compiles on its own as C99, and its prototypes have the
 * types the reference gives (checked inside sizeof, so nothing is linked). */
#include <rerido2vore/rerido2vore.h>

int c_header_rerido2vore(void) {
    uint32_t (*snapshot_all)(const char *, uint32_t *, const char *, int32_t, const uint32_t *) = 0;
    uint32_t (*restore_all)(const char *, int32_t *) = 0;
    int32_t (*global)(const char *, uint32_t *) = 0;
    uint32_t (*log_set)(FILE *) = 0;
    return (int)(sizeof(snapshot_all = pss2_snapshot_all_kernel2file) +
                 sizeof(restore_all = pss2_snapshot_all_file2kernel) +
                 sizeof(global = is_global_pss) + sizeof(log_set = issu_module_log_set) +
                 sizeof fast_snapshot_for_lpss_uri_table[0].uris[0]);
}
