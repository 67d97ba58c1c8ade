/*
 * Consumer of an installed rerido2vore: opens the module log, switches the
 * SDB trace on, snapshots an empty volatile store of the stand-in into the
 * directory given as argument and checks the outcome. Exit status 0 when
 * every check holds.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>

#include <rerido2vore/rerido2vore.h>
#include <rerido2vore/pss_sim.h>

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "consumer: check failed: %s\n", what);
        ++failures;
    }
}

static int file_contains(const char *path, const char *needle) {
    char buf[4096];
    size_t n;
    FILE *fp = fopen(path, "r");
    if (fp == NULL) return 0;
    n = fread(buf, 1, sizeof buf - 1, fp);
    fclose(fp);
    buf[n] = '\0';
    return strstr(buf, needle) != NULL;
}

int main(int argc, char **argv) {
    static const uint32_t no_target_version[1] = {0};
    char log[512], trace[512], metatable[512];
    uint32_t count = 99, st;
    uint64_t records = 99;
    FILE *trace_fp;

    if (argc != 2) {
        fprintf(stderr, "usage: consumer DIR\n");
        return 2;
    }
    snprintf(log, sizeof log, "%s/module.log", argv[1]);
    snprintf(trace, sizeof trace, "%s/sdb.trace", argv[1]);
    snprintf(metatable, sizeof metatable, "%s/pss2_metatable", argv[1]);

    pss_sim_reset();
    check(issu_module_log_open(log) == PSS2_OK, "issu_module_log_open");
    trace_fp = fopen(trace, "w");
    check(trace_fp != NULL, "open the trace file");
    if (trace_fp == NULL) return 1;
    sdb_debug_fp = trace_fp;
    sdb_debug_unformat = 0;
    sdb_debug_enabled_by_app = 1;

    st = pss2_snapshot_all_kernel2file(argv[1], &count, NULL, 0, no_target_version);
    check(st == PSS2_OK, "pss2_snapshot_all_kernel2file status 0");
    check(count == 0, "count 0 for an empty store");
    check(pss_sim_verify_file(metatable, &records) == PSS2_OK && records == 0,
          "an intact, empty metatable");
    check(file_contains(log, "pss2_snapshot_all_kernel2file: ec 0x0 count 0"),
          "the driver's last line in the module log");
    check(is_global_pss("volatile:none", NULL) == -1, "is_global_pss of a missing database");

    sdb_debug_enabled_by_app = 0;
    sdb_debug_fp = NULL;
    fclose(trace_fp);
    check(file_contains(trace, "is_global_pss: pss volatile:none"), "the SDB trace line");
    check(pss_sim_open_handles() == 0, "no handle left open");

    if (failures != 0) return 1;
    printf("consumer: snapshot of an empty store: status 0x%x, count %u\n", (unsigned)st,
           (unsigned)count);
    return 0;
}
