// Databases through handles: open, close, parameters, whole copies, entry
// access and cursor walks.
#include <cstring>

#include "sim_entry.h"
#include "sim_log.h"
#include "sim_state.h"
#include "store_files.h"

using namespace pss_sim;

namespace {

// lookup counts its steps against this, so even views that named each other in a circle could not
// keep it looping. A handle's own entries are searched first, then at most 16 bases; a key held
// deeper than that counts as missing.
constexpr int kMaxViewDepth = 16;  // a chain of views longer than this stops reading through

// Validates a datum the caller passes in.
bool datum_ok(const pss2_datum_t *d) {
    // A null pointer passes when the length is 0, so empty keys and values get through. The entry
    // calls run this before datum_view, which trusts a non-zero length.
    return d != nullptr && (d->data != nullptr || d->len == 0);
}

std::string_view datum_view(const pss2_datum_t *d) {
    // The view borrows the caller's memory and copies nothing. Length 0 is handled apart because
    // data may then be null.
    return d->len ? std::string_view(static_cast<const char *>(d->data), d->len)
                  : std::string_view();
}

// The result points into s, so it holds until that string is changed or destroyed. Pass a string
// that outlives the call, such as a buffer in the handle, not a local. The const_cast is there to
// fit the C struct.
pss2_datum_t out_datum(const std::string &s) {
    return pss2_datum_t{const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
}

// Fills h.db on success and leaves it empty on every error return. A base URI means two things:
// with PSS2_OPEN_CREATE it makes the new database a view, and with the other modes it is a check
// on an existing one.
uint32_t open_volatile(DbHandle &h, const std::string &name, uint32_t mode, uint32_t uuid,
                       const char *baseuri, const pss2_params_t *params) {
    std::string base;
    bool has_base = false;
    if (baseuri != nullptr) {
        Uri b;
        uint32_t st = parse_uri(baseuri, &b);
        // Whatever parse_uri reports for the base becomes PSS2_ERR_INVAL, unlike the main URI,
        // whose status open_impl hands back as it is.
        if (st != PSS2_OK || b.scheme != Scheme::Volatile) return PSS2_ERR_INVAL;
        base = b.path;
        has_base = true;
    }
    std::shared_ptr<Db> db = find_db(name);
    if (mode == PSS2_OPEN_CREATE) {
        if (db) return PSS2_ERR_EXISTS;
        // The base must exist when the view is made. Afterwards just its name is used: lookup
        // finds it again by name, and a base that is gone by then makes the key count as missing.
        if (has_base && !find_db(base)) return PSS2_ERR_NOT_FOUND;
        uint32_t raw = has_base ? PSS2_TYPE_VIEW : PSS2_TYPE_EXCL;
        uint32_t st = create_db(name, raw, uuid, has_base ? base.c_str() : nullptr, params, &db);
        if (st != PSS2_OK) return st;
    } else {
        // uuid and params go to create_db alone, so they have no effect when an existing database
        // is opened.
        if (!db) return PSS2_ERR_NOT_FOUND;
        // An LSDB is reached through pss2_sdb_open; its entries are its
        // base database and its special view.
        if (db->lsdb) return PSS2_ERR_NOT_PERMITTED;
        // Leaving the base out is accepted for a view. If v was made over a, opening v with no
        // base works, while naming b, or naming a base for a database that has none, gives
        // PSS2_ERR_INVAL.
        if (has_base && (!db->has_base || db->base != base)) return PSS2_ERR_INVAL;
    }
    // The handle becomes a co-owner, so the Db object lives at least as long as the handle.
    h.db = std::move(db);
    return PSS2_OK;
}

uint32_t open_impl(const char *uri, uint32_t mode, uint32_t uuid, const char *baseuri,
                   const pss2_params_t *params, pss2_db_t **out) {
    Uri u;
    uint32_t st = parse_uri(uri, &u);
    if (st != PSS2_OK) return st;
    if (mode != PSS2_OPEN_READ && mode != PSS2_OPEN_WRITE && mode != PSS2_OPEN_CREATE)
        return PSS2_ERR_INVAL;
    auto h = std::make_unique<DbHandle>();
    h->mode = mode;
    h->uri = uri;
    h->write_mode = mode != PSS2_OPEN_READ;
    if (u.scheme == Scheme::Volatile) {
        st = open_volatile(*h, u.path, mode, uuid, baseuri, params);
    } else {
        // Views exist only among volatile databases, so a base with a file URI is refused in all
        // modes, before the file is touched.
        if (baseuri != nullptr) return PSS2_ERR_INVAL;
        st = open_file_handle(*h, u.scheme, u.path, mode, uuid, params);
    }
    // The handle is registered last. On any earlier failure the unique_ptr frees it, no handle is
    // added and *out is left alone.
    if (st != PSS2_OK) return st;
    *out = reinterpret_cast<pss2_db_t *>(add_handle(std::move(h)));
    return PSS2_OK;
}

// Looks key up in the database's own entries, then through a view's base.
bool lookup(DbHandle &h, std::string_view key, std::string_view *val) {
    // Own entries hide those of the base with the same key. The view put in *val points into a
    // store's table, so the caller must copy it before the state lock is released.
    if (h.store().find(key, val)) return true;
    // A handle on a file has no Db and therefore no base to read through.
    if (!h.db) return false;
    const Db *db = h.db.get();
    for (int depth = 0; db->has_base && depth < kMaxViewDepth; ++depth) {
        auto base = find_db(db->base);
        if (!base) return false;
        if (base->store.find(key, val)) return true;
        // db is a plain pointer that outlives this round's shared_ptr, so the walk relies on the
        // Db staying registered while the caller holds the state lock.
        db = base.get();
    }
    return false;
}

// The caller must have checked the kind and the position: anything that is not a Db handle is cast
// to SdbHandle, and any position but PSS2_POS_FIRST is taken as a step forward.
uint32_t move_one(Handle *h, uint32_t position) {
    if (h->kind == HandleKind::Db) {
        auto *d = static_cast<DbHandle *>(h);
        // The walk covers the handle's own table and not a view's base. If a view holds b and its
        // base holds a, pss2_fetch finds both, but the cursor is given the table with b alone.
        Store &s = d->store();
        return position == PSS2_POS_FIRST ? d->cursor.first(*s.table, s.gen)
                                          : d->cursor.next(*s.table, s.gen);
    }
    auto *sd = static_cast<SdbHandle *>(h);
    Lsdb &l = *sd->db->lsdb;
    return position == PSS2_POS_FIRST ? sd->cursor.first(l.view, l.gen)
                                      : sd->cursor.next(l.view, l.gen);
}

uint32_t snapshot_impl(pss2_db_t *src, pss2_db_t *dst) {
    DbHandle *s = find_db_handle(src);
    DbHandle *d = find_db_handle(dst);
    if (s == nullptr || d == nullptr) return PSS2_ERR_INVAL;
    // The s->db test matters: two file handles both have a null db and would otherwise compare
    // equal, turning a copy between two files into a no-op.
    if (s == d || (s->db && s->db == d->db)) return PSS2_OK;
    // For a view this is its own store, so entries that are visible only through its base are not
    // copied.
    Store &from = s->store();
    Store &to = d->store();
    // A destination whose parameters are still adoptable takes the source's; otherwise it keeps
    // its own and the entries must fit them. The fit is tested before anything changes, so a
    // misfit leaves the destination as it was.
    pss2_params_t params = to.params_adoptable ? from.params : to.params;
    uint32_t st = table_fits(*from.table, params);
    if (st != PSS2_OK) return st;
    // The flags of the source's type word (global, variant) go with the
    // copy, so a global database stays global through a file and back.
    const uint32_t flags = (s->db ? s->db->raw_type : s->file->hdr.raw_type) & kTypeFlags;
    // A file destination is finished here. The lines below can use d->db because they are reached
    // only for a volatile one.
    if (d->file) return stream_into_file(*d, from.table, params, s->db.get(), flags);
    // The destination shares the source's table until either changes.
    to.replace(from.table);
    to.params = params;
    // The parameters are settled from now on, so a later snapshot into this database is tested
    // against them instead of replacing them.
    to.params_adoptable = false;
    // The type code stays the destination's own; only the flags come from the source.
    d->db->raw_type = type_code(d->db->raw_type) | flags;
    return PSS2_OK;
}

}  // namespace

extern "C" {

PSS_PLATFORM_API pss2_db_t *pss2_open(const char *uri, uint32_t mode, uint32_t uuid,
                                      const char *baseuri, const pss2_params_t *params,
                                      uint32_t *st) {
    return logged_open<pss2_db_t>(
        "pss2_open", st,
        [&](Call &c) { c.str(uri).num(mode).num(uuid).str(baseuri).params(params).out(st); },
        [&](pss2_db_t **h) { return open_impl(uri, mode, uuid, baseuri, params, h); });
}

PSS_PLATFORM_API uint32_t pss2_close(pss2_db_t *h) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_close");
        c.handle(h);
        uint32_t f = c.start();
        Handle *hd = find_handle(h);
        uint32_t r = PSS2_OK;
        // The handle is checked before the status from c.start(), so a bad handle gives
        // PSS2_ERR_INVAL even when start also failed.
        if (hd == nullptr || (hd->kind != HandleKind::Db && hd->kind != HandleKind::Sdb)) {
            r = PSS2_ERR_INVAL;
        } else {
            // A failed close still releases the handle; nothing is persisted.
            if (f != PSS2_OK) {
                r = f;
            } else if (hd->kind == HandleKind::Db && static_cast<DbHandle *>(hd)->file) {
                // The inner guarded turns an exception from saving into a status, so the handle is
                // still dropped and the result still recorded below.
                r = guarded([&] { return persist_file(*static_cast<DbHandle *>(hd)); });
            }
            // This must follow the save, which reads the handle. It also ends the life of the
            // buffers that pss2_fetch and pss2_getvalue returned pointers into.
            drop_handle(hd);
        }
        c.status(r);
        return r;
    });
}

PSS_PLATFORM_API uint32_t pss2_get_params(pss2_db_t *h, pss2_params_t *params) {
    return logged_call(
        "pss2_get_params", [&](Call &c) { c.handle(h).out(params); },
        [&] {
            Handle *hd = find_handle(h);
            if (hd == nullptr || params == nullptr) return PSS2_ERR_INVAL;
            if (hd->kind == HandleKind::Db) {
                *params = static_cast<DbHandle *>(hd)->store().params;
            } else if (hd->kind == HandleKind::Sdb) {
                *params = static_cast<SdbHandle *>(hd)->db->store.params;
            } else {
                return PSS2_ERR_INVAL;
            }
            return PSS2_OK;
        });
}

PSS_PLATFORM_API uint32_t pss2_snapshot(pss2_db_t *src, pss2_db_t *dst) {
    return logged_call(
        "pss2_snapshot", [&](Call &c) { c.handle(src).handle(dst); },
        [&] { return snapshot_impl(src, dst); });
}

PSS_PLATFORM_API pss2_datum_t pss2_fetch(pss2_db_t *h, const pss2_datum_t *key, uint32_t *st) {
    pss2_datum_t out{nullptr, 0};
    uint32_t r = guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_fetch");
        c.handle(h).datum(key).out(st);
        uint32_t r = c.start();
        if (r == PSS2_OK) {
            Handle *hd = find_handle(h);
            if (hd == nullptr || !datum_ok(key)) {
                r = PSS2_ERR_INVAL;
            } else if (hd->kind != HandleKind::Db) {
                r = hd->kind == HandleKind::Sdb ? PSS2_ERR_NOT_PERMITTED : PSS2_ERR_INVAL;
            } else {
                auto *d = static_cast<DbHandle *>(hd);
                std::string_view v;
                if (!lookup(*d, datum_view(key), &v)) {
                    // A missing key is reported as PSS2_ITER_END. An empty value gives PSS2_OK
                    // with length 0, so callers must tell the two apart by status, not by length.
                    r = PSS2_ITER_END;
                } else {
                    // The value is copied because the store may change once the lock is released.
                    // There is one such buffer per handle, so the next successful fetch on it
                    // overwrites the previous result. pss2_getvalue uses valbuf and does not
                    // disturb it.
                    d->fetchbuf.assign(v.data(), v.size());
                    out = out_datum(d->fetchbuf);
                }
            }
        }
        c.status(r);
        return r;
    });
    // The outer r can differ from the inner one if something throws after out was set, so the
    // datum is cleared again here.
    if (r != PSS2_OK) out = pss2_datum_t{nullptr, 0};
    if (st) *st = r;
    return out;
}

PSS_PLATFORM_API uint32_t pss2_store(pss2_db_t *h, const pss2_datum_t *key,
                                     const pss2_datum_t *val) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_store");
        c.handle(h).datum(key).datum(val);
        uint32_t r = c.start();
        if (r == PSS2_OK) {
            Handle *hd = find_handle(h);
            if (hd == nullptr || !datum_ok(key) || !datum_ok(val)) {
                r = PSS2_ERR_INVAL;
            } else if (hd->kind != HandleKind::Db) {
                r = hd->kind == HandleKind::Sdb ? PSS2_ERR_NOT_PERMITTED : PSS2_ERR_INVAL;
            } else {
                auto *d = static_cast<DbHandle *>(hd);
                Store &s = d->store();
                // The limits are checked before put, so a refused entry leaves the store
                // unchanged.
                r = s.check(datum_view(key), datum_view(val));
                if (r == PSS2_OK) {
                    r = guarded([&] {
                        s.put(datum_view(key), datum_view(val));
                        return PSS2_OK;
                    });
                    // The file is marked as changed only after the put succeeded; the actual
                    // saving is left to pss2_close.
                    if (r == PSS2_OK && d->file) file_changed(*d);
                }
            }
        }
        c.status(r);
        return r;
    });
}

PSS_PLATFORM_API uint32_t pss2_delete(pss2_db_t *h, const pss2_datum_t *key, uint32_t flag) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_delete");
        c.handle(h).datum(key).num(flag);
        uint32_t r = c.start();
        if (r == PSS2_OK) {
            Handle *hd = find_handle(h);
            // 1 is the only flag value accepted.
            if (hd == nullptr || !datum_ok(key) || flag != 1) {
                r = PSS2_ERR_INVAL;
            } else if (hd->kind != HandleKind::Db) {
                r = hd->kind == HandleKind::Sdb ? PSS2_ERR_NOT_PERMITTED : PSS2_ERR_INVAL;
            } else {
                auto *d = static_cast<DbHandle *>(hd);
                // Only the handle's own entries are erased. A key that a view sees through its
                // base gives PSS2_ITER_END and stays readable, and deleting a view's own entry
                // uncovers the base's entry of that key.
                r = guarded(
                    [&] { return d->store().erase(datum_view(key)) ? PSS2_OK : PSS2_ITER_END; });
                if (r == PSS2_OK && d->file) file_changed(*d);
            }
        }
        c.status(r);
        return r;
    });
}

PSS_PLATFORM_API uint32_t pss2_move2location(pss2_db_t **hlist, uint32_t count, uint32_t position,
                                             uint32_t *pos_status) {
    uint32_t r = guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_move2location");
        c.handles(hlist, count).num(count).num(position).out(pos_status);
        uint32_t r = c.start();
        if (r == PSS2_OK) {
            bool ok = hlist != nullptr && count != 0 &&
                      (position == PSS2_POS_FIRST || position == PSS2_POS_NEXT);
            // All handles are checked before any cursor moves, so one bad handle leaves all of
            // them where they were. Starting with ok false also keeps a null hlist from being
            // read.
            for (uint32_t i = 0; ok && i < count; ++i) {
                Handle *hd = find_handle(hlist[i]);
                ok = hd != nullptr && (hd->kind == HandleKind::Db || hd->kind == HandleKind::Sdb);
            }
            if (!ok) {
                r = PSS2_ERR_INVAL;
            } else {
                for (uint32_t i = 0; i < count; ++i) {
                    uint32_t one = move_one(find_handle(hlist[i]), position);
                    // The first status other than PSS2_OK is kept, but the loop goes on: if the
                    // second of three handles fails, the third is still moved. A handle listed
                    // twice is moved twice.
                    if (r == PSS2_OK) r = one;
                }
            }
        }
        c.status(r);
        return r;
    });
    if (pos_status) *pos_status = r;
    return r;
}

PSS_PLATFORM_API pss2_datum_t pss2_getkey(pss2_db_t *h, uint32_t *st) {
    pss2_datum_t out{nullptr, 0};
    uint32_t r = guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_getkey");
        c.handle(h).out(st);
        uint32_t r = c.start();
        if (r == PSS2_OK) {
            Handle *hd = find_handle(h);
            const std::string *key = nullptr;
            // The two handle kinds have separate cursors, so the state is carried as an int, with
            // -1 meaning there is no cursor to ask.
            int state_code = -1;
            if (hd && hd->kind == HandleKind::Db) {
                auto &cur = static_cast<DbHandle *>(hd)->cursor;
                state_code = static_cast<int>(cur.state());
                key = &cur.key();
            } else if (hd && hd->kind == HandleKind::Sdb) {
                auto &cur = static_cast<SdbHandle *>(hd)->cursor;
                state_code = static_cast<int>(cur.state());
                key = &cur.key();
            }
            if (state_code < 0 || state_code == static_cast<int>(CursorState::Unset)) {
                r = PSS2_ERR_INVAL;
            } else if (state_code == static_cast<int>(CursorState::End)) {
                r = PSS2_ITER_END;
            } else {
                // This points at the cursor's own key string without a copy, so it holds only
                // until the cursor moves or the handle is closed. The table is not consulted, so a
                // key can be returned after its entry was deleted.
                out = out_datum(*key);
            }
        }
        c.status(r);
        return r;
    });
    if (r != PSS2_OK) out = pss2_datum_t{nullptr, 0};
    if (st) *st = r;
    return out;
}

PSS_PLATFORM_API pss2_datum_t pss2_getvalue(pss2_db_t *h, uint32_t *st) {
    pss2_datum_t out{nullptr, 0};
    uint32_t r = guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_getvalue");
        c.handle(h).out(st);
        uint32_t r = c.start();
        if (r == PSS2_OK) {
            Handle *hd = find_handle(h);
            if (hd == nullptr || (hd->kind != HandleKind::Db && hd->kind != HandleKind::Sdb)) {
                r = PSS2_ERR_INVAL;
            } else if (hd->kind == HandleKind::Sdb) {
                r = PSS2_ERR_NOT_PERMITTED;  // versions come from lsdb_view_ver_move2loc
            } else {
                auto *d = static_cast<DbHandle *>(hd);
                auto &cur = d->cursor;
                if (cur.state() == CursorState::Unset) {
                    r = PSS2_ERR_INVAL;
                } else if (cur.state() == CursorState::End) {
                    r = PSS2_ITER_END;
                } else {
                    Store &s = d->store();
                    std::string_view k, v;
                    // The value is looked up in the table as it is now, using the cursor's
                    // position, so a change made since the last move is taken into account.
                    if (!cur.current(*s.table, s.gen, &k, &v)) {
                        r = PSS2_ITER_END;  // deleted through another handle
                    } else {
                        d->valbuf.assign(v.data(), v.size());
                        out = out_datum(d->valbuf);
                    }
                }
            }
        }
        c.status(r);
        return r;
    });
    if (r != PSS2_OK) out = pss2_datum_t{nullptr, 0};
    if (st) *st = r;
    return out;
}

}  // extern "C"
