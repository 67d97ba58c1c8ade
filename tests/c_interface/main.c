/*
 * Calls the library's interface from C99: links the shared library and the
 * stand-in, runs one exclusive database through a whole snapshot and
 * restore, and calls every other exported function once, with the statuses
 * each must give. Exit status 0 when every check holds.
 */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <rerido2vore/rerido2vore.h>
#include <rerido2vore/pss_sim.h>
#include <rerido2vore/pss_store.h>

/* One per header, each in a translation unit that includes only it. */
int c_header_rerido2vore(void);
int c_header_status(void);
int c_header_types(void);
int c_header_pss_store(void);
int c_header_pss_sim(void);
int c_header_all(void);

static int failures;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

#define CHECK_STATUS(call, want)                                                           \
    do {                                                                                   \
        uint32_t got_ = (call);                                                            \
        if (got_ != (uint32_t)(want)) {                                                    \
            fprintf(stderr, "%s:%d: %s gave 0x%x, want 0x%x\n", __FILE__, __LINE__, #call, \
                    (unsigned)got_, (unsigned)(want));                                     \
            ++failures;                                                                    \
        }                                                                                  \
    } while (0)

static void join(char *out, size_t cap, const char *a, const char *b) {
    snprintf(out, cap, "%s%s", a, b);
}

/* Whether the text file at path holds needle. */
static int file_contains(const char *path, const char *needle) {
    char buf[8192];
    size_t n;
    FILE *fp = fopen(path, "r");
    if (fp == NULL) return 0;
    n = fread(buf, 1, sizeof buf - 1, fp);
    fclose(fp);
    buf[n] = '\0';
    return strstr(buf, needle) != NULL;
}

static void remove_tree(const char *dir) {
    char path[512];
    struct dirent *e;
    DIR *d = opendir(dir);
    if (d == NULL) return;
    while ((e = readdir(d)) != NULL) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        unlink(path);
    }
    closedir(d);
    rmdir(dir);
}

static void check_headers(void) {
    CHECK(c_header_rerido2vore() > 0);
    CHECK(c_header_status() == 1);
    CHECK(c_header_types() == 1);
    CHECK(c_header_pss_store() > 0);
    CHECK(c_header_pss_sim() > 0);
    CHECK(c_header_all() == 1);
}

static void check_module_log(const char *log) {
    CHECK_STATUS(issu_module_log_open(NULL), SDB_ERR_REJECTED);
    CHECK_STATUS(issu_module_log_open(""), SDB_ERR_REJECTED);
    CHECK_STATUS(issu_module_log_open(log), PSS2_OK);
    /* Handing the library no stream closes the one it holds. */
    CHECK_STATUS(issu_module_log_set(NULL), PSS2_OK);
}

/* One exclusive database of one key, snapshotted and rebuilt by the two
 * drivers, with the module log on a file for each. */
static void check_round_trip(const char *snap, const char *log) {
    static const uint32_t no_target_version[1] = {0};
    char dirarg[300], metatable[300], file[300];
    uint32_t count = 77, st = 1;
    uint64_t records = 99;
    int32_t restored = 77;
    pss2_datum_t key = {(void *)"k", 2};
    pss2_datum_t val;
    pss2_db_t *h;

    CHECK_STATUS(pss_sim_create("c/excl", 3, 7, NULL, NULL), PSS2_OK);
    CHECK_STATUS(pss_sim_put("c/excl", "k", 2, "value", 6), PSS2_OK);

    join(dirarg, sizeof dirarg, "nonvolatile:", snap);
    CHECK_STATUS(issu_module_log_open(log), PSS2_OK);
    CHECK_STATUS(pss2_snapshot_all_kernel2file(dirarg, &count, NULL, 0, no_target_version),
                 PSS2_OK);
    CHECK(count == 1);
    CHECK(file_contains(log, "pss2_snapshot_all_kernel2file: ec 0x0 count 1"));

    join(metatable, sizeof metatable, snap, "/pss2_metatable");
    CHECK_STATUS(pss_sim_verify_file(metatable, &records), PSS2_OK);
    CHECK(records == 1);
    join(file, sizeof file, snap, "/excl");
    CHECK_STATUS(pss_sim_verify_file(file, &records), PSS2_OK);

    /* As the new software: an empty volatile store, rebuilt from the files. */
    pss_sim_reset();
    CHECK(!pss_sim_exists("c/excl"));
    CHECK_STATUS(issu_module_log_set(fopen(log, "a")), PSS2_OK);
    CHECK_STATUS(pss2_snapshot_all_file2kernel(snap, &restored), PSS2_OK);
    CHECK(restored == 1);
    CHECK(file_contains(log, "pss2_snapshot_all_file2kernel: ec 0x0 count 1"));

    h = pss2_open("volatile:c/excl", PSS2_OPEN_READ, 7, NULL, NULL, &st);
    CHECK_STATUS(st, PSS2_OK);
    if (st == PSS2_OK) {
        st = 1;
        val = pss2_fetch(h, &key, &st);
        CHECK_STATUS(st, PSS2_OK);
        CHECK(st == PSS2_OK && val.len == 6 && memcmp(val.data, "value", 6) == 0);
        CHECK_STATUS(pss2_close(h), PSS2_OK);
    }
}

/* The single-step entry points of the upgrade side, on the snapshot left by
 * the round trip (the volatile store now holds c/excl again). */
static void check_upgrade_steps(const char *snap) {
    uint8_t rec[PSS2_METATABLE_REC_SIZE];
    struct uriinfo info;
    pss2_db_t *mt = NULL;
    char metatable[300];
    uint32_t st = 1;
    int32_t counted = 0, cmp = 99;

    memset(&info, 0, sizeof info);
    info.uri = "c/none";
    info.baseuri = "";
    CHECK_STATUS(write_gsdb_snapshot(&info, snap), PSS2_OK);
    info.type = 0; /* a type without a writer */
    CHECK_STATUS(write_snapshot_to_file(&info, snap), SDB_ERR_NO_WRITER);
    CHECK(is_uriinfo_in_metatable_required(PSS2_TYPE_GSDB) == 0);
    CHECK(is_uriinfo_in_metatable_required(PSS2_TYPE_LSDB) == 1);

    /* An exclusive database snapshotted by itself, then rebuilt over the
     * existing volatile one. */
    info.uri = "c/excl";
    info.uuid = 7;
    info.type = PSS2_TYPE_EXCL;
    CHECK_STATUS(write_excl_pss_or_view(&info, snap), PSS2_OK);
    memset(rec, 0, sizeof rec);
    rec[PSS2_METATABLE_OFF_UUID + 3] = 7;
    CHECK_STATUS(create_excl_pss("c/excl", NULL, rec, snap), PSS2_OK);
    /* No LSDB snapshot in the directory: the reader's open fails. */
    CHECK_STATUS(create_lsdb("c/nolsdb", rec, snap), PSS2_ERR_NOT_FOUND);
    CHECK_STATUS(create_gsdb("c/gsdb", NULL, rec, snap), PSS2_OK);
    CHECK_STATUS(create_view(), PSS2_OK);
    CHECK_STATUS(create_views(), PSS2_OK);

    /* The view pass over the round trip's metatable: it holds no view. */
    join(metatable, sizeof metatable, "nonvolatile:", snap);
    strcat(metatable, "/pss2_metatable");
    mt = pss2_open(metatable, PSS2_OPEN_READ, 0, NULL, NULL, &st);
    CHECK_STATUS(st, PSS2_OK);
    if (st == PSS2_OK) {
        CHECK_STATUS(read_pss_file2kernel(mt, snap, 2, &counted), PSS2_OK);
        CHECK(counted == 0);
        CHECK_STATUS(pss2_close(mt), PSS2_OK);
    }

    /* A fresh metatable of its own, with one record. */
    st = 1;
    CHECK_STATUS(create_nonvol_metatable(snap, &mt), PSS2_OK);
    CHECK_STATUS(add_uriinfo_to_metatable(mt, &info), PSS2_OK);
    CHECK_STATUS(pss2_close(mt), PSS2_OK);

    CHECK(fast_snapshot_for_lpss_uri_table[0].owner == 378);
    CHECK(strcmp(fast_snapshot_for_lpss_uri_table[0].uris[0], "/dev/shm/ipfib_vobj_vdc_1_lpss") ==
          0);
    CHECK(fast_snapshot_for_lpss_uri_table[1].owner == 0);
    pss_sim_set_version(42, "9.2(1)");
    CHECK_STATUS(lpss_snapshot_version_compare(&cmp, 42), PSS2_OK);
    CHECK(cmp > 0);
}

/* The shared-database engine: its argument checks, one replay without a
 * view snapshot, and one operation list applied to the LSDB it made. */
static void check_engine(const char *snap) {
    char dirarg[300];
    uint32_t token = 5, curr = 0, last = 0, st = 1;
    pss2_datum_t key = {(void *)"a", 1}, val = {(void *)"b", 1};
    lsdb_op ops[1];
    pss2_db_t *sdb;

    join(dirarg, sizeof dirarg, "nonvolatile:", snap);
    CHECK(is_gsync_reqd() == 0);
    CHECK(is_global_pss("volatile:c/none", NULL) == -1);
    CHECK_STATUS(_sdb_write_snapshot("VOLATILE:c/l", dirarg, 0), SDB_ERR_REJECTED);
    CHECK_STATUS(sdb_write_snapshot(NULL, dirarg, 0), SDB_ERR_REJECTED);
    CHECK_STATUS(sdb_read_snapshot("volatile:c/l", "ramfs:/x", 0), SDB_ERR_REJECTED);
    CHECK_STATUS(sdb_flat_snapshot("nonvolatile:/x", dirarg, 0), SDB_ERR_REJECTED);

    /* With its base in place and no view snapshot, the replay creates the
     * LSDB and succeeds. */
    CHECK_STATUS(pss_sim_create("c/l_LSDB_", PSS2_TYPE_EXCL, 3, NULL, NULL), PSS2_OK);
    CHECK_STATUS(gsync_read_lsdb_view("volatile:c/l", dirarg, 3), PSS2_OK);
    CHECK(pss_sim_exists("c/l"));

    sdb = pss2_sdb_open("volatile:c/l", 0, 1, 0, &curr, &last, &st);
    CHECK_STATUS(st, PSS2_OK);
    if (st == PSS2_OK) {
        ops[0].op = LSDB_OP_STORE;
        ops[0].key = &key;
        ops[0].val = &val;
        CHECK_STATUS(_lsdb_list_ops(sdb, ops, LSDB_OPS_MAX + 1, &token), SDB_ERR_TOO_MANY_OPS);
        CHECK(token == 5);
        CHECK_STATUS(lsdb_list_ops(sdb, ops, 1, &token), PSS2_OK);
        CHECK(token == curr + 1);
        CHECK_STATUS(pss2_close(sdb), PSS2_OK);
    }

    /* A key-by-key copy of the exclusive database into the directory. */
    CHECK_STATUS(sdb_flat_snapshot("volatile:c/excl", dirarg, 7), PSS2_OK);
}

int main(void) {
    char snap[] = "/tmp/rerido_c_interface_XXXXXX";
    char log[300], trace[300];
    FILE *trace_fp;

    check_headers();
    if (mkdtemp(snap) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    join(log, sizeof log, snap, "/module.log");
    join(trace, sizeof trace, snap, "/sdb.trace");

    pss_sim_reset();
    trace_fp = fopen(trace, "w");
    CHECK(trace_fp != NULL);
    sdb_debug_fp = trace_fp;
    sdb_debug_unformat = 1;
    sdb_debug_enabled_by_app = 1;

    check_module_log(log);
    check_round_trip(snap, log);
    check_upgrade_steps(snap);
    check_engine(snap);

    sdb_debug_enabled_by_app = 0;
    sdb_debug_fp = NULL;
    if (trace_fp != NULL) fclose(trace_fp);
    CHECK(file_contains(trace, "is_global_pss: pss volatile:c/none"));
    CHECK(pss_sim_open_handles() == 0);
    pss_sim_reset();
    issu_module_log_set(NULL);
    remove_tree(snap);

    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("C interface: all checks passed\n");
    return 0;
}
