// The store iterator over the volatile store, type words and the
// write-mode question.
#include <cstdio>
#include <limits>

#include "sim_log.h"
#include "sim_state.h"

using namespace pss_sim;

namespace {

// Returns null both for a pointer that is no live handle and for a live handle of another kind, so
// callers turn either into PSS2_ERR_INVAL before the cast is used.
IterHandle *find_iter(const void *p) {
    Handle *h = find_handle(p);
    return h && h->kind == HandleKind::Iter ? static_cast<IterHandle *>(h) : nullptr;
}

// Fills the caller's record from db as it is now, not as it was when the iterator was made. The
// two name pointers lead into strings owned by the iterator, so they hold only until the next step
// on the same iterator overwrites them; a caller that needs them longer must copy them.
void fill_info(IterHandle &it, const Db &db, struct uriinfo *info) {
    it.uri_text = db.uri;
    it.base_text = db.has_base ? db.base : std::string();
    // An LSDB holds no entries of its own: its size is its base database's.
    const Store *s = &db.store;
    // Declared outside the if so that the base database stays referenced while s points into it.
    // When no base is found, s stays on the LSDB's own store.
    std::shared_ptr<Db> base;
    if (db.lsdb) {
        base = find_db(db.uri + "_LSDB_");
        if (base) s = &base->store;
    }
    // Both counts are 64-bit here and the record's fields are 32-bit, so larger values are pinned
    // to the maximum instead of wrapping: 5000000000 bytes are reported as 4294967295.
    uint64_t bytes = s->table->bytes;
    uint64_t keys = s->table->size();
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    info->uri = it.uri_text.c_str();
    info->baseuri = it.base_text.c_str();
    info->uuid = db.uuid;
    info->unused = 0;
    info->size = static_cast<uint32_t>(bytes < kMax ? bytes : kMax);
    info->nrkeys = static_cast<uint32_t>(keys < kMax ? keys : kMax);
    info->type = db.raw_type;
    info->filekind = 0;
}

// pos is the index of the next database to report. With two databases the calls report index 0,
// then 1, and then return PSS2_ITER_END; pos stays at 2, so further calls keep returning the end
// until a restart sets it to 0. An empty list ends at the first call.
uint32_t iter_step(pss2_iter_t *it, struct uriinfo *info, bool restart) {
    IterHandle *h = find_iter(it);
    if (h == nullptr || info == nullptr) return PSS2_ERR_INVAL;
    if (restart) h->pos = 0;
    if (h->pos == h->dbs.size()) return PSS2_ITER_END;
    fill_info(*h, *h->dbs[h->pos++], info);
    return PSS2_OK;
}

}  // namespace

extern "C" {

PSS_PLATFORM_API uint32_t pss2_iterator_init(pss2_iter_t **it) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_iterator_init");
        c.out(it);
        uint32_t r = c.start();
        pss2_iter_t *made = nullptr;
        if (r == PSS2_OK && it == nullptr) r = PSS2_ERR_INVAL;
        if (r == PSS2_OK) {
            r = guarded([&] {
                auto h = std::make_unique<IterHandle>();
                // The list is fixed here: a database created later is not visited by this
                // iterator, and a new one must be made to see it.
                for (const auto &[name, db] : state().dbs) {
                    if (!hidden_from_iterator(*db)) h->dbs.push_back(db);
                }
                made = reinterpret_cast<pss2_iter_t *>(add_handle(std::move(h)));
                return PSS2_OK;
            });
        }
        // Written only on success, so a failed call does not hand the caller a handle here.
        if (r == PSS2_OK) *it = made;
        c.handle_result(made, r);
        return r;
    });
}

PSS_PLATFORM_API uint32_t pss2_iterator_get_first(pss2_iter_t *it, struct uriinfo *info) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_iterator_get_first");
        c.handle(it).out(info);
        uint32_t r = c.start();
        // When start() reports a failure the step is skipped, so the position does not move.
        if (r == PSS2_OK) r = iter_step(it, info, true);
        c.status(r);
        return r;
    });
}

PSS_PLATFORM_API uint32_t pss2_iterator_get_next(pss2_iter_t *it, struct uriinfo *info) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_iterator_get_next");
        c.handle(it).out(info);
        uint32_t r = c.start();
        if (r == PSS2_OK) r = iter_step(it, info, false);
        c.status(r);
        return r;
    });
}

PSS_PLATFORM_API void pss2_iterator_free(pss2_iter_t **it) {
    guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_iterator_free");
        c.handle(it ? static_cast<const void *>(*it) : nullptr);
        // A fault armed here is spent without effect: freeing cannot fail.
        c.start();
        // A pointer that is not a live iterator is not dropped, but the caller's variable is still
        // cleared, so it cannot be used again by mistake.
        if (it != nullptr) {
            if (IterHandle *h = find_iter(*it)) drop_handle(h);
            *it = nullptr;
        }
        c.text("void");
        return PSS2_OK;
    });
}

PSS_PLATFORM_API uint32_t pss2_get_psstype(const char *uri, uint32_t *uuid, uint32_t *st) {
    uint32_t type = 0;
    uint32_t r = guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_get_psstype");
        c.str(uri).out(uuid).out(st);
        uint32_t r = c.start();
        if (r == PSS2_OK) {
            Uri u;
            r = parse_uri(uri, &u);
            // Only volatile databases have a type word to look up here; a file URI that parses is
            // still refused.
            if (r == PSS2_OK && u.scheme != Scheme::Volatile) r = PSS2_ERR_INVAL;
            if (r == PSS2_OK) {
                auto db = find_db(u.path);
                if (db) {
                    type = db->raw_type;
                } else {
                    r = PSS2_ERR_NOT_FOUND;
                }
            }
        }
        if (r != PSS2_OK) type = 0;
        // The longest text is two 8-digit numbers with their prefixes, 24 characters and the
        // terminator, so 32 bytes are enough.
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%x st=0x%x", type, r);
        c.text(buf);
        return r;
    });
    // Repeated outside the lambda so that a failure status from guarded itself also comes with
    // type 0.
    if (r != PSS2_OK) type = 0;
    if (st) *st = r;
    return type;
}

PSS_PLATFORM_API int is_pss_open_in_write_mode(const char *uri, uint32_t *st) {
    int n = 0;
    uint32_t r = guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("is_pss_open_in_write_mode");
        c.str(uri).out(st);
        uint32_t r = c.start();
        if (r == PSS2_OK) {
            Uri u;
            r = parse_uri(uri, &u);
            if (r == PSS2_OK) {
                // The holders are counted before the database is looked up, so a URI held for
                // writing answers 1 in any scheme. With no holder, a volatile name must exist or
                // the call fails with PSS2_ERR_NOT_FOUND, while a file URI gives 0 with PSS2_OK.
                n = write_holders(uri);
                if (n == 0 && u.scheme == Scheme::Volatile && !find_db(u.path))
                    r = PSS2_ERR_NOT_FOUND;
            }
        }
        if (r != PSS2_OK) n = 0;
        c.text(std::to_string(n ? 1 : 0) + " st=0x" + [&] {
            char b[16];
            std::snprintf(b, sizeof b, "%x", r);
            return std::string(b);
        }());
        return r;
    });
    if (r != PSS2_OK) n = 0;
    if (st) *st = r;
    // The count is reduced to 0 or 1. A 0 can mean no writer or a failed call; only the status
    // tells them apart.
    return n ? 1 : 0;
}

}  // extern "C"
