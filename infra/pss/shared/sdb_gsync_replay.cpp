// LSDB view replay: creates an LSDB over its restored base database and
// rebuilds its special view from a view snapshot, one transaction per run
// of view records of the same version, then restores its two tokens.
//
// The view snapshot is only read: its special records stay in place and the
// walk passes over them, so a restore that failed part way can run again.
#include <cstring>

#include "byte_order.h"
#include "infra/pss/shared/sdb_gsync.h"
#include "arg_check.h"
#include "trace.h"

namespace rerido::sdb {
namespace {

constexpr const char kReplay[] = "gsync_read_lsdb_view";
constexpr const char kReadSpecialKey[] = "read_special_key";

// State of one replay. The two handles are borrowed: the guards of
// replay_lsdb_view own them.
struct Replay {
    pss2_db_t *sdb = nullptr;
    pss2_db_t *view = nullptr;
    const char *lsdb = nullptr;
    const char *view_name = nullptr;
    uint32_t curr = 0, last = 0, n = 0;
    lsdb_op *list = nullptr;
    uint32_t cap = 0;  // records of the list
};

// Submits the first k records of the list as version v and marks them
// written. A transaction takes the version after the current token, so
// where v is not that one (a gap in the saved versions, or versions at or
// below the last commit token) the current token is first set to v - 1;
// *next is the version the store gives the next transaction.
uint32_t submit_batch(Replay &r, uint32_t k, uint32_t v, uint32_t *next) {
    if (v != *next) {
        uint32_t st = lsdb_set_curr_token(r.sdb, v - 1, r.last);
        if (st != 0) {
            SDB_TRACE("%s: setting the current token of %s to %u failed. err %s\n", kReplay, r.lsdb,
                      v - 1, status_text(st));
            return st;
        }
    }
    uint32_t st = lsdb_list_ops(r.sdb, r.list, k, nullptr);
    if (st == 0) {
        pss2_sdb_write_done(r.sdb);
        *next = v + 1;
    }
    return st;
}

// Walks the view records and applies them batch by batch, then sets the
// final tokens. Any failure ends the replay with its own status: the
// pending batch is not submitted and the tokens are not set.
uint32_t replay_records(Replay &r) {
    uint32_t iter_st = 0, k = 0, v = 0, seen = 0;
    // Version of the batch before (0 before the first) and the version the
    // store gives the next transaction, after the token setting of the
    // caller.
    uint32_t prev = 0, next = r.last + 1;
    uint32_t st = pss2_move2location(&r.view, 1, PSS2_POS_FIRST, &iter_st);
    while (st == 0) {
        pss2_datum_t key = pss2_getkey(r.view, &st);
        if (st != 0) {
            SDB_TRACE("%s: pss2_getkey failed. %s\n", kReplay, status_text(st));
            return st;
        }
        if (is_special_record(key)) {
            st = pss2_move2location(&r.view, 1, PSS2_POS_NEXT, &iter_st);
            continue;
        }
        pss2_datum_t val = pss2_getvalue(r.view, &st);
        if (st != 0) {
            SDB_TRACE("%s: pss2_getvalue failed. %s\n", kReplay, status_text(st));
            return st;
        }
        SDB_CHECKPOINT(890);
        if (key.data == nullptr || key.len < kRecordHeader) {
            SDB_TRACE("%s: view record of %u bytes is shorter than its header\n", kReplay, key.len);
            return SDB_ERR_REJECTED;
        }
        if (seen >= r.n) {
            SDB_TRACE("%s: view snapshot %s holds more than %u view records\n", kReplay,
                      r.view_name, r.n);
            return SDB_ERR_REJECTED;
        }
        ++seen;
        uint32_t version = get_be32(key.data);
        if (k == 0) v = version;
        SDB_TRACE("%s: lastver %u currver %u opcount %d\n", kReplay, v, version,
                  static_cast<int>(k));
        if (version != v) {
            SDB_TRACE("%s: store %d keys of version %d\n", kReplay, static_cast<int>(k),
                      static_cast<int>(v));
            st = submit_batch(r, k, v, &next);
            if (st != 0) return st;
            prev = v;
            v = version;
            k = 0;
        }
        // Each batch commits with its own version, so versions must rise
        // from batch to batch; the writer never saves version 0. Anything
        // else would be rebuilt under other numbers.
        if (k == 0 && v <= prev) {
            SDB_TRACE(
                "%s: view snapshot %s holds version %u after version %u, which cannot be "
                "replayed\n",
                kReplay, r.view_name, v, prev);
            return SDB_ERR_REJECTED;
        }
        if (k == r.cap) {
            // The list is full with one more record than a submission may
            // carry: the submission refuses the batch.
            st = lsdb_list_ops(r.sdb, r.list, k, nullptr);
            return st != 0 ? st : SDB_ERR_TOO_MANY_OPS;
        }
        st = lsdb_add2ops(r.list, k, &key, &val);
        if (st != 0) {
            SDB_TRACE("%s: pss2_store to uri %s failed. %s\n", kReplay, r.view_name,
                      status_text(st));
            return st;
        }
        ++k;
        SDB_CHECKPOINT(913);
        SDB_TRACE("%s: %d ops added\n", kReplay, static_cast<int>(k));
        st = pss2_move2location(&r.view, 1, PSS2_POS_NEXT, &iter_st);
    }
    if (st != PSS2_ITER_END) return st;

    if (k > 0) {
        st = submit_batch(r, k, v, &next);
        if (st != 0) return st;
    }
    return lsdb_set_curr_token(r.sdb, r.curr, r.last);
}

// Everything after the view snapshot was opened.
uint32_t replay_view(Replay &r) {
    uint32_t st = read_special_key(r.view, kCurrTokenKey, &r.curr);
    if (st == 0) st = read_special_key(r.view, kLastCommitKey, &r.last);
    if (st == 0) st = read_special_key(r.view, kNrKeysKey, &r.n);
    if (st != 0) {
        SDB_TRACE("%s: failed to read curr_token from %s. err %s\n", kReplay, r.lsdb,
                  status_text(st));
        return st;
    }
    SDB_TRACE("%s: uri %s curr %u last %u max %u\n", kReplay, r.lsdb, r.curr, r.last, r.n);
    if (r.n == 0) {
        SDB_TRACE("%s: no keys in special view of %s\n", kReplay, r.lsdb);
        // No list: the walk only confirms that the snapshot holds no view
        // record, then sets the tokens.
        return replay_records(r);
    }
    // n comes from the file: the list never grows past what one batch can
    // legally need plus the one record that shows a batch is too large.
    r.cap = r.n < kMaxListRecords ? r.n : kMaxListRecords;
    r.list = alloc_mem_for_ops(r.cap);
    if (r.list == nullptr) return SDB_ERR_NOMEM;
    // Each batch gets the version after the current token, so the batches
    // are numbered from the last commit token only once it is set; replaying
    // after a failed setting would store every version under a wrong number.
    st = lsdb_set_curr_token(r.sdb, r.last, r.last);
    if (st != 0) {
        SDB_TRACE("%s: setting the tokens of %s to %u failed. err %s\n", kReplay, r.lsdb, r.last,
                  status_text(st));
    } else {
        st = replay_records(r);
    }
    free_mem_for_ops(r.list, r.cap);
    r.list = nullptr;
    return st;
}

}  // namespace

uint32_t read_special_key(pss2_db_t *h, const char *key, uint32_t *value) {
    pss2_datum_t k{const_cast<char *>(key), static_cast<uint32_t>(std::strlen(key) + 1)};
    uint32_t st = 0;
    pss2_datum_t v = pss2_fetch(h, &k, &st);
    if (st != 0) return st;
    SDB_CHECKPOINT(442);
    if (v.data == nullptr || v.len < 4) {
        SDB_TRACE("%s: value of key %s holds %u bytes, not 4\n", kReadSpecialKey, key, v.len);
        return SDB_ERR_REJECTED;
    }
    *value = get_be32(v.data);
    SDB_TRACE("%s: value read: %u for key %s\n", kReadSpecialKey, *value, key);
    return 0;
}

uint32_t replay_lsdb_view(const char *lsdb, const char *dir, uint32_t uuid, bool view_required,
                          const char *stem) {
    RERIDO_ASSERT_ARG_WITH(lsdb != nullptr && dir != nullptr && std::strchr(lsdb, ':') != nullptr,
                           SDB_ERR_REJECTED, SDB_TRACE, "%s: invalid arguments\n", kReplay);
    char base_db[kNameBuf], view_name[kNameBuf];
    bool fits = format_name(base_db, kNameBuf, "%s_LSDB_", lsdb);
    const char *bn = stem != nullptr ? stem : base_name(lsdb);
    SDB_CHECKPOINT(822);
    fits = format_name(view_name, kNameBuf, "%s/%s", dir, bn) && fits;
    if (!fits) {
        // A cut name would create the LSDB over another database or read
        // another snapshot.
        SDB_TRACE("%s: snapshot names of uri %s in %s exceed %d characters\n", kReplay, lsdb, dir,
                  static_cast<int>(kNameBuf - 1));
        return SDB_ERR_REJECTED;
    }

    uint32_t st = 0;
    DbGuard sdb;
    sdb.adopt(pss2_sdb_create(lsdb, base_db, uuid, 1, &st), st);
    if (st != 0) {
        SDB_TRACE("%s: failed to open %s for write. err %s\n", kReplay, base_db, status_text(st));
        return st;
    }
    DbGuard view;
    view.adopt(pss2_open(view_name, PSS2_OPEN_READ, 0, nullptr, nullptr, &st), st);
    if (st != 0) {
        SDB_TRACE("%s: failed to open %s for read. err %s\n", kReplay, lsdb, status_text(st));
        // No view snapshot: the LSDB had no special view to save; unless
        // the caller knows the writer made one.
        if (st == PSS2_ERR_NOT_FOUND && view_required)
            SDB_TRACE("%s: view snapshot %s is missing beside its base snapshot\n", kReplay,
                      view_name);
        else if (st == PSS2_ERR_NOT_FOUND)
            st = 0;
    } else {
        Replay r;
        r.sdb = sdb.get();
        r.view = view.get();
        r.lsdb = lsdb;
        r.view_name = view_name;
        st = replay_view(r);
    }
    SDB_TRACE("done with %s of uri %s to %s. %s\n", kReplay, view_name, lsdb, status_text(st));
    // The LSDB is released before the view snapshot it was rebuilt from.
    sdb.close();
    view.close();
    return st;
}

}  // namespace rerido::sdb

using namespace rerido::sdb;

extern "C" {

RERIDO_API uint32_t gsync_read_lsdb_view(const char *lsdb, const char *dir, uint32_t uuid) {
    return replay_lsdb_view(lsdb, dir, uuid, false);
}

}  // extern "C"
