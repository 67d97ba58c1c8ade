// Transactions on an LSDB. All their state lives in the caller's buffer,
// which the caller releases without telling the store, so the store keeps
// nothing of them. Layout (host order, read and written with memcpy since
// the buffer need not be aligned):
//   0 magic | 4 serial | 8 capacity | 12 count | 16 SDB handle (8) |
//   24 last error | 28 token | 32 state | 36 unused
//   40 + 20 i: operation i: op (4) | key datum pointer (8) | value datum pointer (8)
// The operations refer to the caller's datums, which stay alive until
// pss2_ops_exec reads them.
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "sim_log.h"
#include "sim_state.h"

using namespace pss_sim;

namespace {

constexpr uint32_t kMagic = 0x50535458u;  // "PSTX"
constexpr uint32_t kHeader = 40;
constexpr uint32_t kOpSize = 20;
enum : uint32_t { kOpen = 0, kDone = 1, kFailed = 2 };

struct TxHeader {
    uint32_t magic, serial, capacity, count;
    void *sdb;
    uint32_t last_err, token, state, unused;
};
static_assert(sizeof(void *) == 8, "the 20-byte operation layout holds 64-bit pointers");

bool read_header(const void *tx, TxHeader *h) {
    if (tx == nullptr) return false;
    const auto *p = static_cast<const unsigned char *>(tx);
    std::memcpy(&h->magic, p, 4);
    if (h->magic != kMagic) return false;
    std::memcpy(&h->serial, p + 4, 4);
    std::memcpy(&h->capacity, p + 8, 4);
    std::memcpy(&h->count, p + 12, 4);
    std::memcpy(&h->sdb, p + 16, 8);
    std::memcpy(&h->last_err, p + 24, 4);
    std::memcpy(&h->token, p + 28, 4);
    std::memcpy(&h->state, p + 32, 4);
    std::memcpy(&h->unused, p + 36, 4);
    return true;
}

void write_header(void *tx, const TxHeader &h) {
    auto *p = static_cast<unsigned char *>(tx);
    std::memcpy(p, &h.magic, 4);
    std::memcpy(p + 4, &h.serial, 4);
    std::memcpy(p + 8, &h.capacity, 4);
    std::memcpy(p + 12, &h.count, 4);
    std::memcpy(p + 16, &h.sdb, 8);
    std::memcpy(p + 24, &h.last_err, 4);
    std::memcpy(p + 28, &h.token, 4);
    std::memcpy(p + 32, &h.state, 4);
    std::memcpy(p + 36, &h.unused, 4);
}

struct TxOp {
    uint32_t op;
    const pss2_datum_t *key;
    const pss2_datum_t *val;
};

TxOp read_op(const void *tx, uint32_t i) {
    const auto *p = static_cast<const unsigned char *>(tx) + kHeader + size_t{kOpSize} * i;
    TxOp o;
    std::memcpy(&o.op, p, 4);
    std::memcpy(&o.key, p + 4, 8);
    std::memcpy(&o.val, p + 12, 8);
    return o;
}

void write_op(void *tx, uint32_t i, const TxOp &o) {
    auto *p = static_cast<unsigned char *>(tx) + kHeader + size_t{kOpSize} * i;
    std::memcpy(p, &o.op, 4);
    std::memcpy(p + 4, &o.key, 8);
    std::memcpy(p + 12, &o.val, 8);
}

bool datum_ok(const pss2_datum_t *d) {
    return d != nullptr && (d->data != nullptr || d->len == 0);
}
std::string_view datum_view(const pss2_datum_t *d) {
    return d->len ? std::string_view(static_cast<const char *>(d->data), d->len)
                  : std::string_view();
}

uint32_t exec_impl(pss2_ops_t *tx, TxHeader &h) {
    SdbHandle *sdb = find_sdb_handle(h.sdb);
    if (sdb == nullptr) return PSS2_ERR_INVAL;
    Db &db = *sdb->db;
    // Check every operation before applying any.
    for (uint32_t i = 0; i < h.count; ++i) {
        TxOp o = read_op(tx, i);
        if (!datum_ok(o.key) || (o.op == LSDB_OP_STORE && !datum_ok(o.val))) return PSS2_ERR_INVAL;
        std::string_view val = o.op == LSDB_OP_STORE ? datum_view(o.val) : std::string_view();
        uint32_t st = db.store.check(datum_view(o.key), val);
        if (st != PSS2_OK) return st;
    }
    Lsdb &l = *db.lsdb;
    if (h.count == 0) {
        h.token = l.curr_token;
        return PSS2_OK;
    }
    uint32_t version = l.curr_token + 1;
    // Build the new versions aside so an allocation failure changes nothing.
    // One entry per key: a later operation on a key replaces the earlier
    // one, so the committed version shows only the transaction's net effect.
    std::vector<std::pair<std::string, Version>> pending;
    std::unordered_map<std::string_view, size_t> index_of;
    pending.reserve(h.count);
    index_of.reserve(h.count);
    for (uint32_t i = 0; i < h.count; ++i) {
        TxOp o = read_op(tx, i);
        bool del = o.op == LSDB_OP_DELETE;
        Version v{version, del, del ? std::string() : std::string(datum_view(o.val))};
        auto [at, fresh] = index_of.emplace(datum_view(o.key), pending.size());
        if (fresh) {
            pending.emplace_back(std::string(datum_view(o.key)), std::move(v));
        } else {
            pending[at->second].second = std::move(v);
        }
    }
    // Find or make each key's version list and reserve room for its new
    // version; if that fails, lists made here are removed again, so the
    // special view is as it was.
    std::vector<std::vector<Version> *> slots;
    std::vector<VersionMap::iterator> made;
    try {
        slots.reserve(pending.size());
        for (auto &[key, v] : pending) {
            auto it = l.view.find(key);
            if (it == l.view.end()) {
                it = l.view.emplace(key, std::vector<Version>{}).first;
                made.push_back(it);
            }
            slots.push_back(&it->second);
            it->second.reserve(it->second.size() + 1);
        }
    } catch (...) {
        for (auto it : made) l.view.erase(it);
        throw;
    }
    // A key whose list already ends with this version (the current token
    // was set back) gets that entry replaced: still one per key and version.
    for (size_t i = 0; i < pending.size(); ++i) {
        std::vector<Version> &list = *slots[i];
        if (!list.empty() && list.back().ver == version) {
            list.back() = std::move(pending[i].second);
        } else {
            list.push_back(std::move(pending[i].second));
        }
    }
    l.curr_token = version;
    l.touch();
    h.token = version;
    return PSS2_OK;
}

template <class Fn>
uint32_t tx_call(Call &c, pss2_ops_t *tx, Fn &&fn) {
    uint32_t r = c.start();
    if (r == PSS2_OK) {
        TxHeader h;
        if (!read_header(tx, &h)) {
            r = PSS2_ERR_INVAL;
        } else {
            r = fn(h);
        }
    }
    c.status(r);
    return r;
}

}  // namespace

namespace pss_sim {

uint32_t tx_serial(const void *buf) {
    TxHeader h;
    return read_header(buf, &h) ? h.serial : 0;
}

}  // namespace pss_sim

extern "C" {

PSS_PLATFORM_API pss2_ops_t *pss2_ops_init(void *buf, uint32_t size, uint32_t *st) {
    pss2_ops_t *tx = nullptr;
    uint32_t r = guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_ops_init");
        c.out(buf).num(size).out(st);
        uint32_t r = c.start();
        if (r == PSS2_OK && (buf == nullptr || size < kHeader)) r = PSS2_ERR_INVAL;
        if (r == PSS2_OK) {
            TxHeader h{kMagic,
                       state().next_tx_serial++,
                       (size - kHeader) / kOpSize,
                       0,
                       nullptr,
                       0,
                       0,
                       kOpen,
                       0};
            write_header(buf, h);
            tx = static_cast<pss2_ops_t *>(buf);
            c.text("tx" + std::to_string(h.serial) + " st=0x0");
        } else {
            char b[24];
            std::snprintf(b, sizeof b, "NULL st=0x%x", r);
            c.text(b);
        }
        return r;
    });
    if (r != PSS2_OK) tx = nullptr;
    if (st) *st = r;
    return tx;
}

PSS_PLATFORM_API uint32_t pss2_ops_add_db(pss2_ops_t *tx, pss2_db_t *sdb) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_ops_add_db");
        c.tx(tx).handle(sdb);
        return tx_call(c, tx, [&](TxHeader &h) {
            if (h.state != kOpen || find_sdb_handle(sdb) == nullptr) return PSS2_ERR_INVAL;
            if (h.sdb != nullptr && h.sdb != sdb)
                return PSS2_ERR_INVAL;  // one LSDB per transaction
            h.sdb = sdb;
            write_header(tx, h);
            return PSS2_OK;
        });
    });
}

PSS_PLATFORM_API uint32_t pss2_ops_add(pss2_ops_t *tx, uint32_t op, const pss2_datum_t *key,
                                       const pss2_datum_t *val) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_ops_add");
        c.tx(tx).num(op).datum(key).datum(val);
        return tx_call(c, tx, [&](TxHeader &h) {
            if (h.state != kOpen || h.sdb == nullptr || key == nullptr) return PSS2_ERR_INVAL;
            if (op != LSDB_OP_STORE && op != LSDB_OP_DELETE) return PSS2_ERR_INVAL;
            if (op == LSDB_OP_STORE && val == nullptr) return PSS2_ERR_INVAL;
            if (h.count >= h.capacity) return PSS2_ERR_TX_FULL;
            write_op(tx, h.count, TxOp{op, key, op == LSDB_OP_STORE ? val : nullptr});
            ++h.count;
            write_header(tx, h);
            return PSS2_OK;
        });
    });
}

PSS_PLATFORM_API uint32_t pss2_ops_exec(pss2_ops_t *tx) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_ops_exec");
        c.tx(tx);
        uint32_t f = c.start();
        TxHeader h;
        uint32_t r;
        if (!read_header(tx, &h) || h.state != kOpen || h.sdb == nullptr) {
            r = f ? f : PSS2_ERR_INVAL;
        } else {
            r = f ? f : guarded([&] { return exec_impl(tx, h); });
            // The outcome stays in the buffer for pss2_ops_geterr, also
            // when the execution was made to fail.
            h.last_err = r;
            h.state = r == PSS2_OK ? kDone : kFailed;
            write_header(tx, h);
        }
        c.status(r);
        return r;
    });
}

PSS_PLATFORM_API uint32_t pss2_ops_geterr(pss2_ops_t *tx, pss2_db_t *sdb, uint32_t *st) {
    uint32_t out = 0;
    uint32_t r = guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_ops_geterr");
        c.tx(tx).handle(sdb).out(st);
        return tx_call(c, tx, [&](TxHeader &h) {
            if (st == nullptr || sdb == nullptr || h.sdb != sdb) return PSS2_ERR_INVAL;
            out = h.last_err;
            return PSS2_OK;
        });
    });
    if (st) *st = r == PSS2_OK ? out : r;
    return r;
}

PSS_PLATFORM_API uint32_t pss2_sdb_ops_get_token(pss2_ops_t *tx, pss2_db_t *sdb, uint32_t *token) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_sdb_ops_get_token");
        c.tx(tx).handle(sdb).out(token);
        return tx_call(c, tx, [&](TxHeader &h) {
            if (token == nullptr || sdb == nullptr || h.sdb != sdb || h.state != kDone)
                return PSS2_ERR_INVAL;
            *token = h.token;
            return PSS2_OK;
        });
    });
}

}  // extern "C"
