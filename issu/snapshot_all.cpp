// Snapshot of every volatile database into one snapshot directory: the
// driver that the upgrade framework calls before the upgrade, the per-type
// dispatch of one database, and the LSDB writer.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "infra/pss/shared/sdb_gsync.h"
#include "handle_guard.h"
#include "issu/issu_internal.h"
#include "issu/snapshot_lock.h"
#include "issu/snapshot_mark.h"
#include "issu/snapshot_names.h"
#include "snapshot_file_names.h"
#include "arg_check.h"
#include "trace.h"

using namespace rerido::issu;
using rerido::kFileNameBuf;

namespace {

constexpr const char kDriver[] = "pss2_snapshot_all_kernel2file";
constexpr const char kWriteSnapshot[] = "write_snapshot_to_file";
constexpr const char kWriteLsdb[] = "write_lsdb_snapshot";

constexpr uint32_t kBulkSysctlSetting = 1;
constexpr uint32_t kBulkSysctlValue = 0x80000003;

// The store's bulk settings for the duration of the snapshot, in the order
// the store expects them.
void enter_bulk_settings() {
    pss_set_pages(3);
    pss_disable_buffer_checks();
    pss_set_pages(1);
    pss_disable_buffer_checks();
    pss_sysctl_set(kBulkSysctlSetting, kBulkSysctlValue);
    pss_enable_pss1optimizations();
}

// Puts the store back; the sysctl value stays. Leaving bulk mode syncs the
// files whose sync the store deferred, so its failure means the snapshot is
// not on disk: that status is returned.
uint32_t leave_bulk_settings() {
    pss_set_pages(1);
    pss_enable_buffer_checks();
    return pss_disable_pss1optimizations();
}

// Filter mode 1 leaves out, mode 2 keeps only, the URIs that begin with the
// pattern; every other mode, and no pattern, keeps all.
bool passes_filter(const char *uri, const char *pattern, int32_t mode) {
    if (pattern == nullptr) return true;
    const bool begins = std::strncmp(uri, pattern, std::strlen(pattern)) == 0;
    if (mode == 1) return !begins;
    if (mode == 2) return begins;
    return true;
}

uint32_t write_snapshot_as(const struct uriinfo *info, const char *dir, const char *stem);

// Views, exclusive databases and LSDBs write files named after the last
// path component of their URI. An empty component, "." or ".." would name
// the snapshot directory itself or its parent, so such a database is
// refused by name before anything of it is written.
uint32_t refuse_unnamable(const struct uriinfo &info) {
    if (rerido::has_skeyview(info.uri)) return PSS2_OK;
    switch (__pss2_get_psstype(info.type)) {
        case PSS2_TYPE_VIEW:
        case PSS2_TYPE_EXCL:
        case PSS2_TYPE_LSDB: break;
        default: return PSS2_OK;
    }
    const char *name = last_component(info.uri);
    if (std::strcmp(name, "") != 0 && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
        return PSS2_OK;
    MLOG("%s: %s refused: its last path component \"%s\" cannot name a file. ec 0x%x\n", kDriver,
         info.uri, name, SDB_ERR_REJECTED);
    return SDB_ERR_REJECTED;
}

// One database of the walk that passes the filter: its files claimed,
// written, and recorded in the metatable, adding one to *n. *mark names it
// while it is in progress.
uint32_t snapshot_listed(struct uriinfo &info, const char *uri, const char *dir, pss2_db_t *mt,
                         SnapshotNames &names, uint32_t *n, rerido::FailureMark *mark) {
    set_in_progress(*mark, uri, info.type);
    char stem[kFileNameBuf] = "";
    uint32_t st = info.uri != nullptr ? refuse_unnamable(info) : PSS2_OK;
    if (st == PSS2_OK && info.uri != nullptr) st = claim_files_of(names, kDriver, info, dir, stem);
    if (st != PSS2_OK) return st;
    st = write_snapshot_as(&info, dir, stem);
    if (st != PSS2_OK) {
        MLOG("%s: write snapshot of %s type %x failed. ec 0x%x\n", kDriver, uri, info.type, st);
        return st;
    }
    info.filekind = PSS2_FILEKIND_NONVOL;
    if (is_uriinfo_in_metatable_required(__pss2_get_psstype(info.type))) {
        st = add_uriinfo_to_metatable(mt, &info);
        if (st != PSS2_OK) {
            MLOG("%s: save %s info in metatable failed. 0x%x\n", kDriver, uri, st);
            return st;
        }
        ++*n;
    }
    clear_in_progress(*mark);
    return PSS2_OK;
}

// The walk over the volatile store; returns its result and leaves the
// count in *n. *walked tells whether the walk started; *mark names the
// database in progress when the walk stops at one.
uint32_t snapshot_store(const char *dir, const char *pattern, int32_t mode, pss2_db_t *mt,
                        SnapshotNames &names, uint32_t *n, bool *walked,
                        rerido::FailureMark *mark) {
    rerido::StoreIteratorGuard it;
    pss2_iter_t *raw = nullptr;
    uint32_t st = pss2_iterator_init(&raw);
    it.adopt(raw, st);
    if (st != PSS2_OK) return st;
    *walked = true;

    struct uriinfo info;
    std::memset(&info, 0, sizeof info);
    uint32_t wst = pss2_iterator_get_first(it.get(), &info);
    while (wst == PSS2_OK) {
        const char *uri = info.uri != nullptr ? info.uri : "";
        MLOG("%s: uri %s uuid %d size %d nrkeys %d\n", kDriver, uri, info.uuid, info.size,
             info.nrkeys);
        if (passes_filter(uri, pattern, mode)) {
            st = snapshot_listed(info, uri, dir, mt, names, n, mark);
            if (st != PSS2_OK) return st;
        }
        wst = pss2_iterator_get_next(it.get(), &info);
    }
    return wst == PSS2_ITER_END ? PSS2_OK : wst;
}

// The driver's answer on every path: its last line, with the count, ends
// the module log.
uint32_t driver_result(uint32_t st, uint32_t n) {
    MLOG("%s: ec 0x%x count %d\n", kDriver, st, n);
    rerido::trace::module_log_close();
    return st;
}

// Everything between creating and closing the metatable. names receives
// every file the snapshot writes, the metatable first.
uint32_t snapshot_into(const char *dirarg, const char *dir, uint32_t *count, const char *pattern,
                       int32_t mode, const uint32_t *verinfo, pss2_db_t *mt, uint32_t *n,
                       rerido::FailureMark *mark, SnapshotNames &names) {
    char mturi[kUriBuf];
    format_metatable_uri(mturi, dir);
    uint32_t st = claim_file(names, kDriver, mturi, path_of(mturi));
    if (st != PSS2_OK) return st;

    const uint32_t version_source = verinfo[0];
    st = lpss_snapshot_all_to_pss(dir, n, mt, version_source, &names);
    if (st != PSS2_OK) {
        MLOG("failed to snapshot all lpss databases under %s (%d done)\n", dirarg, *n);
        return st;
    }

    bool walked = false;
    st = snapshot_store(dir, pattern, mode, mt, names, n, &walked, mark);
    if (walked && count != nullptr) *count = *n;
    return st;
}

// A close of the metatable that failed persisted none of its entries, so
// the metatable written again for the mark names none of the files this
// run wrote: they are removed, or a later snapshot into the directory would
// leave them there and the restore's flat-file conversion rebuild them.
void remove_unnamed_files(const SnapshotNames &names, const char *dir) {
    char mturi[kUriBuf];
    format_metatable_uri(mturi, dir);
    names.for_each([&](const char *path, const char *uri) {
        if (std::strcmp(path, path_of(mturi)) == 0) return;
        if (unlink(path) != 0 && errno != ENOENT)
            MLOG(
                "%s: cannot remove %s, written for %s, which the failed metatable no longer "
                "names: %s\n",
                kDriver, path, uri, strerror(errno));
    });
}

}  // namespace

extern "C" {

RERIDO_API uint32_t pss2_snapshot_all_kernel2file(const char *dirarg, uint32_t *count,
                                                  const char *pattern, int32_t mode,
                                                  const uint32_t *verinfo) {
    RERIDO_ASSERT_ARG_WITH(dirarg != nullptr && verinfo != nullptr,
                           driver_result(SDB_ERR_REJECTED, 0), MLOG,
                           "%s: rejected null argument (dir %s, verinfo %s)\n", kDriver,
                           dirarg == nullptr ? "null" : "set", verinfo == nullptr ? "null" : "set");
    const char *dir = dir_from_arg(dirarg);
    // No directory at all would make every name a path of the file
    // system's root.
    RERIDO_ASSERT_ARG_WITH(dir[0] != '\0', driver_result(SDB_ERR_REJECTED, 0), MLOG,
                           "%s: rejected directory argument \"%s\": it names no directory\n",
                           kDriver, dirarg);
    uint32_t n = 0;
    // Taken before anything is written and held to the end: a second
    // snapshot into the same directory is refused at once, untouched.
    SnapshotLock lock;
    uint32_t result = lock.acquire(kDriver, dir);
    if (result != PSS2_OK) return driver_result(result, n);
    enter_bulk_settings();

    // A snapshot that answers non-zero leaves the failure mark in its
    // metatable, since the metatable is closed, and so complete, on every
    // path. The mark is stored before the close; a failure found only by
    // the close or by leaving bulk mode reopens the metatable for it.
    rerido::FailureMark mark;
    SnapshotNames names;
    rerido::DbGuard mt;
    result = clear_earlier_snapshot(dir);
    if (result == PSS2_OK) {
        pss2_db_t *created = nullptr;
        result = create_nonvol_metatable(dir, &created);
        mt.adopt(created, result);
    }
    if (result == PSS2_OK) {
        result =
            snapshot_into(dirarg, dir, count, pattern, mode, verinfo, mt.get(), &n, &mark, names);
        if (result != PSS2_OK) {
            mark.status = result;
            mark_metatable(kDriver, mt.get(), mark);
        }
        uint32_t cst = mt.close();
        if (cst != PSS2_OK) {
            MLOG("%s: close of metatable failed. ec 0x%x\n", kDriver, cst);
            if (result == PSS2_OK) result = cst;
            mark.status = result;
            remove_unnamed_files(names, dir);
            mark_closed_metatable(kDriver, dir, mark);
        }
    }

    uint32_t sst = leave_bulk_settings();
    if (sst != PSS2_OK) {
        MLOG("%s: leaving bulk mode failed. ec 0x%x\n", kDriver, sst);
        // A snapshot that had failed before is marked already; one that had
        // not has its metatable closed and complete.
        if (result == PSS2_OK) {
            result = sst;
            clear_in_progress(mark);
            mark.status = result;
            mark_closed_metatable(kDriver, dir, mark);
        }
    }
    return driver_result(result, n);
}

RERIDO_API uint32_t write_snapshot_to_file(const struct uriinfo *info, const char *dir) {
    return write_snapshot_as(info, dir, nullptr);
}

RERIDO_API uint32_t write_lsdb_snapshot(const struct uriinfo *info, const char *dir) {
    return write_lsdb_snapshot_as(info, dir, nullptr);
}

}  // extern "C"

namespace {

// write_snapshot_to_file with the stem that claim_files_of gave the files
// of a view, exclusive database or LSDB (nullptr or "": the plain name).
uint32_t write_snapshot_as(const struct uriinfo *info, const char *dir, const char *stem) {
    RERIDO_ASSERT_ARG(info != nullptr && info->uri != nullptr && dir != nullptr, kWriteSnapshot);
    if (rerido::has_skeyview(info->uri)) return PSS2_OK;

    const uint32_t type = __pss2_get_psstype(info->type);
    MLOG("%s: uri %s 0x%x type %d\n", kWriteSnapshot, info->uri, info->type, type);
    switch (type) {
        case PSS2_TYPE_VIEW:
        case PSS2_TYPE_EXCL: return write_excl_pss_or_view_as(info, dir, stem);
        case PSS2_TYPE_LSDB: return write_lsdb_snapshot_as(info, dir, stem);
        case PSS2_TYPE_GSDB: return write_gsdb_snapshot(info, dir);
        case PSS2_TYPE_OPAQUE6: return PSS2_OK;
        case PSS2_TYPE_MKSDB: {
            char src[kUriBuf];
            char dest[kUriBuf];
            if (const uint32_t refused = volatile_name_or_refuse(kWriteSnapshot, src, info->uri))
                return refused;
            if (const uint32_t refused = nonvolatile_dir_or_refuse(kWriteSnapshot, dest, dir))
                return refused;
            MLOG("%s: src [%s] dest [%s] uuid %d\n", kWriteSnapshot, src, dest, info->uuid);
            SDB_TRACE("%s: src [%s] dest [%s] uuid %d\n", kWriteSnapshot, src, dest, info->uuid);
            return mksdb_write_snapshot(src, dest, info->uuid);
        }
        default: return SDB_ERR_NO_WRITER;
    }
}

}  // namespace

uint32_t rerido::issu::write_lsdb_snapshot_as(const struct uriinfo *info, const char *dir,
                                              const char *stem) {
    RERIDO_ASSERT_ARG(info != nullptr && info->uri != nullptr && dir != nullptr, kWriteLsdb);
    char src[kUriBuf];
    char dest[kUriBuf];
    format_name(src, kUriBound, "volatile:%s", info->uri);
    format_name(dest, kUriBound, "nonvolatile:%s", dir);
    MLOG("%s: uri [%s] dir [%s] uuid %d\n", kWriteLsdb, src, dest, info->uuid);
    // The restore creates an LSDB with pss2_sdb_create, which takes no type
    // word: flags other than the global one (which the engine refuses with
    // its own line) would come back cleared, so the LSDB is refused here.
    const uint32_t flags = info->type & ~0xffffu & ~PSS2_TYPE_GLOBAL_FLAG;
    if (flags != 0) {
        MLOG("%s: LSDB %s has type word 0x%x; its flags cannot be restored. ec 0x%x\n", kWriteLsdb,
             info->uri, info->type, SDB_ERR_REJECTED);
        return SDB_ERR_REJECTED;
    }
    if (stem == nullptr || stem[0] == '\0') return sdb_write_snapshot(src, dest, info->uuid);
    return rerido::sdb::write_snapshot_as(src, dest, info->uuid, stem);
}
