// Restore-all driver: rebuilds every volatile database of a snapshot
// directory after an upgrade, from its metatable in two passes (all kinds
// but views, then views), then the directory's flat files.
#include <cstdio>

#include <rerido2vore/rerido2vore.h>

#include "handle_guard.h"
#include "issu/issu_internal.h"
#include "issu/snapshot_mark.h"
#include "pss_store.h"
#include "arg_check.h"
#include "trace.h"

namespace {

constexpr const char kFn[] = "pss2_snapshot_all_file2kernel";

// The store library's bulk-copy settings for the duration of the restore.
void enter_restore_settings() {
    pss_set_pages(3);
    pss_disable_buffer_checks();
    pss_set_pages(10);
    pss_disable_buffer_checks();
}

// Fixed values afterwards, not those in force before the call.
void leave_restore_settings() {
    pss_set_pages(1);
    pss_enable_buffer_checks();
}

// The flat files of the directory are converted after both passes, and also
// when the directory has no metatable at all (not-found in the low 12 bits).
bool flat_files_wanted(uint32_t st) {
    return st == PSS2_OK || (st & 0xfffu) == 2u;
}

// A refused restore counts nothing and ends the module log.
uint32_t refuse_restore(int32_t *count) {
    if (count != nullptr) *count = 0;
    rerido::trace::module_log_close();
    return SDB_ERR_REJECTED;
}

}  // namespace

extern "C" RERIDO_API uint32_t pss2_snapshot_all_file2kernel(const char *dirarg, int32_t *count) {
    using namespace rerido::issu;
    int32_t counter = 0;
    RERIDO_ASSERT_ARG_WITH(dirarg != nullptr, refuse_restore(count), MLOG,
                           "%s: rejected null directory argument\n", kFn);
    const char *dir = dir_from_arg(dirarg);
    // No directory at all would make every name a path of the file
    // system's root.
    RERIDO_ASSERT_ARG_WITH(dir[0] != '\0', refuse_restore(count), MLOG,
                           "%s: rejected directory argument \"%s\": it names no directory\n", kFn,
                           dirarg);

    enter_restore_settings();

    // A directory so long that the metatable's name is cut would be read from
    // another directory.
    char uri[kUriBuf];
    uint32_t st = PSS2_OK;
    bool pass_failed = false;
    if (!format_name(uri, kUriBound, "nonvolatile:%s/%s", dir, kMetatableName)) {
        st = refuse_cut_name(kFn, uri);
    } else {
        rerido::DbGuard metatable;
        metatable.adopt(pss2_open(uri, PSS2_OPEN_READ, 0, nullptr, nullptr, &st), st);
        if (st != PSS2_OK) {
            MLOG("%s: failed to open %s.\n", kFn, uri);
        } else {
            st = read_pss_file2kernel(metatable.get(), dir, 1, &counter);
            if (st == PSS2_OK) st = read_pss_file2kernel(metatable.get(), dir, 2, &counter);
            pass_failed = (st != PSS2_OK);
            // The walk meets the failure mark first, its key sorting before
            // every URI; a step that failed before reaching it must not
            // hide it (a not-found status would still convert the flat
            // files).
            pss2_datum_t mark;
            if (pass_failed && st != SDB_ERR_SNAPSHOT_FAILED &&
                find_failure_mark(metatable.get(), &mark))
                st = refuse_failed_snapshot(kFn, dir, mark);
            metatable.close();
        }
    }

    if (flat_files_wanted(st)) {
        MLOG("call pss2_all_ff2volatile: dir: %s, count: %d\n", dir, counter);
        const uint32_t ff = pss2_all_ff2volatile(dir, &counter);
        // A failed pass stays the result: converting the flat files does
        // not make a partial restore a success.
        if (!pass_failed) st = ff;
    }

    if (count != nullptr) *count = counter;
    MLOG("%s: ec 0x%x count %d\n", kFn, st, counter);
    leave_restore_settings();
    rerido::trace::module_log_close();
    return st;
}
