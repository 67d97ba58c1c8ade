// The failure mark of a snapshot directory: stored by the snapshot driver
// before it closes the metatable of a snapshot that answers non-zero, and
// refused by the restore. Everything here works on the stack: the mark must
// still be written when an allocation has just failed.
#include "issu/snapshot_mark.h"

#include <cstring>

#include "handle_guard.h"
#include "issu/issu_internal.h"
#include "issu/snapshot_names.h"
#include "trace.h"

namespace rerido::issu {

void set_in_progress(FailureMark &mark, const char *uri, uint32_t raw_type) {
    std::memset(mark.uri, 0, sizeof mark.uri);
    if (uri != nullptr) std::memcpy(mark.uri, uri, strnlen(uri, sizeof mark.uri - 1));
    mark.raw_type = raw_type;
}

void clear_in_progress(FailureMark &mark) {
    set_in_progress(mark, nullptr, 0);
}

namespace {

uint32_t store_mark(pss2_db_t *mt, const FailureMark &mark) {
    uint8_t value[kFailureMarkValueSize];
    encode_failure_mark(value, mark.status, mark.raw_type, mark.uri);
    pss2_datum_t key{const_cast<char *>(kFailureMarkKey), kFailureMarkKeyLen};
    pss2_datum_t val{value, kFailureMarkValueSize};
    return pss2_store(mt, &key, &val);
}

}  // namespace

uint32_t mark_metatable(const char *func, pss2_db_t *mt, const FailureMark &mark) {
    const uint32_t st = store_mark(mt, mark);
    if (st != PSS2_OK)
        MLOG("%s: storing the failure mark in the metatable failed. ec 0x%x\n", func, st);
    return st;
}

uint32_t mark_closed_metatable(const char *func, const char *dir, const FailureMark &mark) {
    char uri[kUriBuf];
    // The driver created this metatable, so its name was not cut.
    format_metatable_uri(uri, dir);
    uint32_t st = PSS2_OK;
    DbGuard mt;
    mt.adopt(pss2_open(uri, PSS2_OPEN_WRITE, 0, nullptr, nullptr, &st), st);
    if (st == PSS2_ERR_DAMAGED || st == PSS2_ERR_NOT_FOUND) {
        // A close that failed persisted nothing: the entries are lost
        // either way, and a metatable holding only the mark still refuses
        // the directory by name.
        MLOG(
            "%s: metatable %s unreadable after its close (ec 0x%x), rewritten with the "
            "failure mark only\n",
            func, uri, st);
        pss2_db_t *created = nullptr;
        st = create_nonvol_metatable(dir, &created);
        mt.adopt(created, st);
    }
    if (st != PSS2_OK) {
        MLOG("%s: reopening %s for the failure mark failed. ec 0x%x\n", func, uri, st);
        return st;
    }
    st = mark_metatable(func, mt.get(), mark);
    return mt.close_written(st, [&](uint32_t cst) {
        MLOG("%s: close of metatable after the failure mark failed. ec 0x%x\n", func, cst);
    });
}

uint32_t refuse_failed_snapshot(const char *func, const char *dir, const pss2_datum_t &val) {
    FailureMark mark;
    if (!decode_failure_mark(val.data, val.len, &mark)) {
        MLOG(
            "%s: the snapshot into %s failed (its failure mark is unreadable); nothing is "
            "restored. ec 0x%x\n",
            func, dir, SDB_ERR_SNAPSHOT_FAILED);
    } else if (mark.uri[0] != '\0') {
        MLOG(
            "%s: the snapshot into %s failed with ec 0x%x at %s type 0x%x; nothing is "
            "restored. ec 0x%x\n",
            func, dir, mark.status, mark.uri, mark.raw_type, SDB_ERR_SNAPSHOT_FAILED);
    } else {
        MLOG("%s: the snapshot into %s failed with ec 0x%x; nothing is restored. ec 0x%x\n", func,
             dir, mark.status, SDB_ERR_SNAPSHOT_FAILED);
    }
    return SDB_ERR_SNAPSHOT_FAILED;
}

bool find_failure_mark(pss2_db_t *mt, pss2_datum_t *val) {
    pss2_datum_t key{const_cast<char *>(kFailureMarkKey), kFailureMarkKeyLen};
    uint32_t st = PSS2_OK;
    pss2_datum_t v = pss2_fetch(mt, &key, &st);
    if (st != PSS2_OK) return false;
    *val = v;
    return true;
}

}  // namespace rerido::issu
