// Operation lists: arrays of store and delete operations on the keys of one
// LSDB, applied by the store library as one transaction.
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "infra/pss/shared/sdb_gsync.h"
#include "arg_check.h"
#include "trace.h"

namespace rerido::sdb {
namespace {

// Turns view records into operations the store can apply together. A list owns two datum structs
// per record and, once a record is filled, heap copies of its key and value bytes, so the batch
// does not depend on how long the store keeps its own datums valid. Submission only reads the list
// and builds the transaction in a buffer that lives for that one call. The same list can therefore
// be refilled from index 0 for the next batch, and is released once at the end.
constexpr const char kAllocOps[] = "alloc_mem_for_ops";
constexpr const char kAddToOps[] = "lsdb_add2ops";
constexpr const char kFreeOps[] = "free_mem_for_ops";
constexpr const char kSubmitOps[] = "_lsdb_list_ops";
constexpr const char kListOps[] = "lsdb_list_ops";

}  // namespace

// Returns either a complete list or null. Each record starts as a store with empty key and value,
// a state that can be filled or freed without further setup.
lsdb_op *alloc_mem_for_ops(uint32_t n) {
    // At least one byte, so that a list of 0 records is still a list.
    size_t bytes = n != 0 ? static_cast<size_t>(n) * sizeof(lsdb_op) : 1;
    auto *list = static_cast<lsdb_op *>(sdb_malloc(bytes));
    if (list == nullptr) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        auto *key = static_cast<pss2_datum_t *>(sdb_malloc(sizeof(pss2_datum_t)));
        auto *val = key != nullptr ? static_cast<pss2_datum_t *>(sdb_malloc(sizeof(pss2_datum_t)))
                                   : nullptr;
        // A failed key allocation also leaves val null, so this one test covers both cases. Record
        // i is not in the list yet, hence its key is freed here and the loop below stops before i.
        if (val == nullptr) {
            free(key);
            for (uint32_t j = 0; j < i; ++j) {
                free(list[j].key);
                free(list[j].val);
            }
            free(list);
            return nullptr;
        }
        *key = pss2_datum_t{nullptr, 0};
        *val = pss2_datum_t{nullptr, 0};
        list[i].op = LSDB_OP_STORE;
        list[i].key = key;
        list[i].val = val;
    }
    SDB_TRACE("%s: opcount %d\n", kAllocOps, static_cast<int>(n));
    return list;
}

// Splits a view key into header and LSDB key: with the 8-byte header, a 13-byte key yields a
// 5-byte one. The index is not checked, so the caller keeps it below the allocated count.
uint32_t lsdb_add2ops(lsdb_op *list, uint32_t index, const pss2_datum_t *key,
                      const pss2_datum_t *val) {
    // The replay checks the header length before; refusing here keeps the
    // step from reading past a short key whoever calls it.
    if (list == nullptr || key == nullptr || val == nullptr || key->data == nullptr ||
        key->len < kRecordHeader || (val->data == nullptr && val->len != 0))
        return SDB_ERR_REJECTED;
    const auto *kbytes = static_cast<const unsigned char *>(key->data);
    uint32_t klen = key->len - kRecordHeader;
    uint32_t version = get_be32(kbytes);
    bool deleted = (get_be32(kbytes + 4) & kDeletedFlag) != 0;
    SDB_TRACE("%s: version %u keysiz %d del? %d\n", kAddToOps, version, static_cast<int>(klen),
              deleted ? 1 : 0);

    // The record may still hold copies from an earlier batch. Pointers are cleared as soon as they
    // are freed, so a failed allocation further down leaves nothing that free_mem_for_ops would
    // free twice.
    lsdb_op &rec = list[index];
    free(rec.key->data);
    rec.key->data = nullptr;
    rec.key->len = 0;
    free(rec.val->data);
    rec.val->data = nullptr;
    rec.val->len = 0;

    void *kb = sdb_malloc(klen);
    // malloc may return null for a size of 0, so null counts as a failure only when bytes were
    // requested.
    if (kb == nullptr && klen != 0) return SDB_ERR_NOMEM;
    if (klen != 0) std::memcpy(kb, kbytes + kRecordHeader, klen);
    SDB_TRACE("%s: keybuf %p siz %d\n", kAddToOps, kb, static_cast<int>(klen));
    rec.key->data = kb;
    rec.key->len = klen;

    if (deleted) {
        rec.op = LSDB_OP_DELETE;
        return 0;
    }
    SDB_CHECKPOINT(406);
    void *vb = sdb_malloc(val->len);
    if (vb == nullptr && val->len != 0) {
        free(kb);
        rec.key->data = nullptr;
        rec.key->len = 0;
        return SDB_ERR_NOMEM;
    }
    if (val->len != 0) std::memcpy(vb, val->data, val->len);
    rec.val->data = vb;
    rec.val->len = val->len;
    SDB_TRACE("%s: valbuf %p siz %d\n", kAddToOps, vb, static_cast<int>(val->len));
    rec.op = LSDB_OP_STORE;
    return 0;
}

// Here n is the count given to alloc_mem_for_ops, not the number of records filled, or the rest
// would leak. Unfilled records have null data and are passed over.
void free_mem_for_ops(lsdb_op *list, uint32_t n) {
    if (list == nullptr) return;
    SDB_TRACE("%s: opcount %d\n", kFreeOps, static_cast<int>(n));
    for (uint32_t i = n; i-- > 0;) {
        pss2_datum_t *key = list[i].key;
        if (key != nullptr) {
            SDB_TRACE("%s: loc %d key %p siz\n", kFreeOps, static_cast<int>(i),
                      static_cast<void *>(key));
            if (key->data != nullptr) {
                SDB_TRACE("%s: %p siz %d\n", kFreeOps, key->data, static_cast<int>(key->len));
                free(key->data);
            }
            free(key);
        }
        pss2_datum_t *val = list[i].val;
        if (val != nullptr) {
            SDB_TRACE("%s: loc %d val %p \n", kFreeOps, static_cast<int>(i),
                      static_cast<void *>(val));
            if (val->data != nullptr) {
                SDB_TRACE("%s: val %p siz %d\n", kFreeOps, val->data, static_cast<int>(val->len));
                free(val->data);
            }
            free(val);
        }
    }
    free(list);
}

}  // namespace rerido::sdb

using namespace rerido::sdb;

extern "C" {

RERIDO_API uint32_t _lsdb_list_ops(pss2_db_t *sdb, const lsdb_op *ops, uint32_t count,
                                   uint32_t *token) {
    if (count > LSDB_OPS_MAX) {
        SDB_TRACE("%s: count %d\n", kSubmitOps, static_cast<int>(count));
        return SDB_ERR_TOO_MANY_OPS;
    }
    RERIDO_ASSERT_ARG_WITH(sdb != nullptr && (ops != nullptr || count == 0), SDB_ERR_REJECTED,
                           SDB_TRACE, "%s: invalid arguments\n", kSubmitOps);
    // The count limit above keeps this product within 32 bits: 8192 operations give 163880 bytes,
    // and an empty list still gets 40.
    uint32_t size = count * 20u + 40u;
    void *buf = sdb_malloc(size);
    if (buf == nullptr) return SDB_ERR_NOMEM;

    uint32_t st = 0;
    pss2_ops_t *tx = pss2_ops_init(buf, size, &st);
    if (st == 0) st = pss2_ops_add_db(tx, sdb);
    // The first failing step ends the loop, and since execution needs a status of 0, a list with
    // one bad record is not applied in part.
    for (uint32_t i = 0; st == 0 && i < count; ++i) {
        const lsdb_op &rec = ops[i];
        if (rec.op == LSDB_OP_STORE) {
            st = pss2_ops_add(tx, LSDB_OP_STORE, rec.key, rec.val);
        } else if (rec.op == LSDB_OP_DELETE) {
            st = pss2_ops_add(tx, LSDB_OP_DELETE, rec.key, nullptr);
        } else {
            SDB_TRACE("%s.%d: invalid operation %d in list\n", __FILE__, __LINE__,
                      static_cast<int>(rec.op));
            st = SDB_ERR_REJECTED;
        }
    }
    if (st == 0) {
        st = pss2_ops_exec(tx);
        if (st != 0) {
            // The store's account of the failure replaces the exec status;
            // a report of 0 would turn a refused transaction into success.
            uint32_t exec_st = st;
            pss2_ops_geterr(tx, sdb, &st);
            if (st == 0) st = exec_st;
        } else if (token != nullptr) {
            st = pss2_sdb_ops_get_token(tx, sdb, token);
            SDB_TRACE("%s.%s: write token returned %u\n", __FILE__, kSubmitOps, *token);
        }
    }
    SDB_TRACE("%s: count %d returning %d (%s)\n", kSubmitOps, static_cast<int>(count),
              static_cast<int>(st), status_text(st));
    // The transaction keeps its state in this buffer, so it is freed only after the error report
    // and the token have been read.
    free(buf);
    return st;
}

// Passes the submission's status on unchanged. The trace prints the token whatever the outcome, so
// a caller that passes one sets it beforehand.
RERIDO_API uint32_t lsdb_list_ops(pss2_db_t *sdb, const lsdb_op *ops, uint32_t count,
                                  uint32_t *token) {
    uint32_t st = _lsdb_list_ops(sdb, ops, count, token);
    SDB_TRACE("%s: count %d token 0x%x err 0x%x\n", kListOps, static_cast<int>(count),
              token != nullptr ? *token : 0u, st);
    return st;
}

}  // extern "C"
