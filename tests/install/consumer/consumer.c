/*
 * A complete small program against an installed rerido2vore and its
 * stand-in store: populates the volatile store with an exclusive database
 * and a view over it, snapshots every volatile database into the directory
 * given as argument, empties the store as the new software would find it,
 * restores the directory and reads the entries back through the store.
 * Exit status 0 when every check holds.
 *
 *   cc -std=c99 consumer.c $(pkg-config --cflags --libs rerido2vore) -o consumer
 *   mkdir /tmp/snap && LD_LIBRARY_PATH=<prefix>/lib ./consumer /tmp/snap
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>

#include <rerido2vore/rerido2vore.h>
#include <rerido2vore/pss_sim.h>
#include <rerido2vore/pss_store.h>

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

static pss2_datum_t text(const char *s) {
    pss2_datum_t d;
    d.data = (void *)s;
    d.len = (uint32_t)strlen(s);
    return d;
}

/* Creates a database through the store (a view when base is not NULL) and
 * stores one entry into it. */
static uint32_t create_with(const char *uri, const char *base, const char *key, const char *val) {
    uint32_t st = 0, close_st;
    pss2_datum_t k = text(key), v = text(val);
    pss2_db_t *h = pss2_open(uri, PSS2_OPEN_CREATE, 120, base, NULL, &st);
    if (h == NULL) return st;
    st = pss2_store(h, &k, &v);
    close_st = pss2_close(h);
    return st != 0 ? st : close_st;
}

/* 1 when uri, read through the store, gives want for key. */
static int reads_back(const char *uri, const char *key, const char *want) {
    uint32_t st = 0;
    int ok;
    pss2_datum_t k = text(key), v;
    pss2_db_t *h = pss2_open(uri, PSS2_OPEN_READ, 0, NULL, NULL, &st);
    if (h == NULL) return 0;
    v = pss2_fetch(h, &k, &st);
    ok = st == 0 && v.len == strlen(want) && memcmp(v.data, want, v.len) == 0;
    pss2_close(h);
    return ok;
}

int main(int argc, char **argv) {
    static const uint32_t no_target_version[1] = {0};
    char log[512], trace[512], metatable[512];
    uint32_t count = 99, st;
    int32_t restored = -1;
    uint64_t records = 99;
    FILE *trace_fp;

    if (argc != 2) {
        fprintf(stderr, "usage: consumer DIR\n");
        return 2;
    }
    snprintf(log, sizeof log, "%s/module.log", argv[1]);
    snprintf(trace, sizeof trace, "%s/sdb.trace", argv[1]);
    snprintf(metatable, sizeof metatable, "%s/pss2_metatable", argv[1]);

    /* The old software: two databases in the volatile store. */
    pss_sim_reset();
    check(create_with("volatile:app/config", NULL, "mtu", "9216") == PSS2_OK,
          "create the exclusive database");
    check(create_with("volatile:app/config_override", "volatile:app/config", "mtu", "1500") ==
              PSS2_OK,
          "create the view");

    /* The snapshot, with the module log and the SDB trace switched on. */
    check(issu_module_log_open(log) == PSS2_OK, "issu_module_log_open");
    trace_fp = fopen(trace, "w");
    check(trace_fp != NULL, "open the trace file");
    if (trace_fp == NULL) return 1;
    sdb_debug_fp = trace_fp;
    sdb_debug_unformat = 0;
    sdb_debug_enabled_by_app = 1;

    st = pss2_snapshot_all_kernel2file(argv[1], &count, NULL, 0, no_target_version);
    check(st == PSS2_OK, "pss2_snapshot_all_kernel2file status 0");
    check(count == 2, "both databases recorded");
    check(pss_sim_verify_file(metatable, &records) == PSS2_OK && records == 2,
          "an intact metatable of two entries");
    check(file_contains(log, "pss2_snapshot_all_kernel2file: ec 0x0 count 2"),
          "the driver's last line in the module log");
    check(is_global_pss("volatile:app/config", NULL) == -1, "is_global_pss of a local database");

    sdb_debug_enabled_by_app = 0;
    sdb_debug_fp = NULL;
    fclose(trace_fp);
    check(file_contains(trace, "is_global_pss: pss volatile:app/config"), "the SDB trace line");

    /* The new software: an empty store, rebuilt from the directory. */
    pss_sim_reset();
    st = pss2_snapshot_all_file2kernel(argv[1], &restored);
    check(st == PSS2_OK, "pss2_snapshot_all_file2kernel status 0");
    check(restored == 2, "both databases restored");
    check(reads_back("volatile:app/config", "mtu", "9216"), "the exclusive database's entry");
    check(reads_back("volatile:app/config_override", "mtu", "1500"), "the view's own entry");
    check(pss_sim_open_handles() == 0, "no handle left open");

    if (failures != 0) return 1;
    printf("consumer: snapshot of 2 databases: status 0x%x, count %u; restored %d, read back\n",
           (unsigned)st, (unsigned)count, (int)restored);
    return 0;
}
