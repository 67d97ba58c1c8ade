// LPSS registries: open, iterate with a caller-held cursor, look up, close;
// and the LPSS database name of a URI.
//
// A registry is an LPSS database of the volatile store; its keys are LPSS
// URIs and its values begin with the flags word and the owner, host order.
// The caller's 16-byte cursor holds a mark, the registry handle's serial and
// the number of entries delivered so far; the handle caches the position of
// the cursor it last advanced, so a walk costs O(1) per entry (a cursor the
// cache does not know is replayed from the first entry).
#include <cstring>

#include "sim_entry.h"
#include "sim_log.h"
#include "sim_state.h"

using namespace pss_sim;

namespace {

constexpr uint32_t kCursorMark = 0x4C504352u;  // "LPCR"

RegHandle *find_reg(const void *p) {
    Handle *h = find_handle(p);
    return h && h->kind == HandleKind::Reg ? static_cast<RegHandle *>(h) : nullptr;
}

bool datum_ok(const pss2_datum_t *d) {
    return d != nullptr && (d->data != nullptr || d->len == 0);
}

void write_cursor(lpss_cursor_t *c, uint32_t serial, uint64_t ordinal) {
    std::memcpy(c->opaque, &kCursorMark, 4);
    std::memcpy(c->opaque + 4, &serial, 4);
    std::memcpy(c->opaque + 8, &ordinal, 8);
}

bool read_cursor(const lpss_cursor_t *c, uint32_t serial, uint64_t *ordinal) {
    uint32_t mark, s;
    std::memcpy(&mark, c->opaque, 4);
    std::memcpy(&s, c->opaque + 4, 4);
    std::memcpy(ordinal, c->opaque + 8, 8);
    return mark == kCursorMark && s == serial;
}

uint32_t open_impl(const char *name, lpss_reg_t **out) {
    if (name == nullptr || *name == '\0') return PSS2_ERR_INVAL;
    auto db = find_db(name);
    if (!db) return LPSS_NO_REGISTRY;
    if (type_code(db->raw_type) != PSS2_TYPE_LPSS) return PSS2_ERR_INVAL;
    auto h = std::make_unique<RegHandle>();
    h->db = db;
    h->uri = volatile_uri(name);
    *out = reinterpret_cast<lpss_reg_t *>(add_handle(std::move(h)));
    return PSS2_OK;
}

uint32_t iterate_impl(lpss_reg_t *reg, pss2_datum_t *key, pss2_datum_t *val, lpss_cursor_t *cursor,
                      uint32_t start) {
    RegHandle *h = find_reg(reg);
    if (h == nullptr || cursor == nullptr) return PSS2_ERR_INVAL;
    if (start == 1) {
        write_cursor(cursor, h->serial, 0);
        h->cursor.reset();
        h->cache_valid = true;
        h->cache_ordinal = 0;
        return PSS2_OK;
    }
    if (start != 0) return PSS2_ERR_INVAL;
    uint64_t ordinal;
    if (!read_cursor(cursor, h->serial, &ordinal)) return PSS2_ERR_INVAL;
    if (!datum_ok(key) || !datum_ok(val)) return PSS2_ERR_INVAL;
    const Store &s = h->db->store;
    const Table &m = *s.table;
    TableCursor pos = h->cursor;
    if (!h->cache_valid || h->cache_ordinal != ordinal) {
        // A cursor the cache does not know: stand on entry ordinal - 1 again.
        pos.reset();
        if (ordinal > 0) {
            uint32_t st = pos.first(m, s.gen);
            for (uint64_t i = 1; st == PSS2_OK && i < ordinal; ++i) st = pos.next(m, s.gen);
        }
    }
    uint32_t st = pos.state() == CursorState::Unset ? pos.first(m, s.gen) : pos.next(m, s.gen);
    if (st == PSS2_ITER_END) return LPSS_ITER_END;
    if (st != PSS2_OK) return st;
    std::string_view ek, ev;
    if (!pos.current(m, s.gen, &ek, &ev)) return LPSS_ITER_END;
    // An entry that does not fit is refused whole; the cursor stays, so the
    // caller may ask again with larger buffers.
    if (ek.size() > key->len || ev.size() > val->len) return PSS2_ERR_TOO_LARGE;
    if (!ek.empty()) std::memcpy(key->data, ek.data(), ek.size());
    if (!ev.empty()) std::memcpy(val->data, ev.data(), ev.size());
    key->len = static_cast<uint32_t>(ek.size());
    val->len = static_cast<uint32_t>(ev.size());
    h->cursor = pos;
    h->cache_valid = true;
    h->cache_ordinal = ordinal + 1;
    write_cursor(cursor, h->serial, ordinal + 1);
    return PSS2_OK;
}

uint32_t lookup_impl(lpss_reg_t *reg, const pss2_datum_t *key, pss2_datum_t *val) {
    RegHandle *h = find_reg(reg);
    if (h == nullptr || !datum_ok(key) || !datum_ok(val)) return PSS2_ERR_INVAL;
    std::string_view k = key->len ? std::string_view(static_cast<const char *>(key->data), key->len)
                                  : std::string_view();
    std::string_view v;
    if (!h->db->store.find(k, &v)) return LPSS_KEY_NOT_LISTED;
    if (v.size() > val->len) return PSS2_ERR_TOO_LARGE;
    if (!v.empty()) std::memcpy(val->data, v.data(), v.size());
    val->len = static_cast<uint32_t>(v.size());
    return PSS2_OK;
}

uint32_t uri2dbname_impl(const char *uri, char *buf, uint32_t cap) {
    if (buf == nullptr) return PSS2_ERR_INVAL;
    if (cap > 0) buf[0] = '\0';
    if (uri == nullptr) return PSS2_ERR_INVAL;
    std::string_view u(uri);
    size_t slash = u.rfind('/');
    std::string_view name = slash == std::string_view::npos ? u : u.substr(slash + 1);
    // Only a name that is safe as one path component.
    if (name.empty() || name == "." || name == "..") return PSS2_ERR_INVAL;
    if (name.size() + 1 > cap) return PSS2_ERR_TOO_LARGE;
    std::memcpy(buf, name.data(), name.size());
    buf[name.size()] = '\0';
    return PSS2_OK;
}

}  // namespace

extern "C" {

PSS_PLATFORM_API lpss_reg_t *lpss_open(const char *name, uint32_t arg1, uint32_t arg2,
                                       uint32_t arg3, uint32_t *st) {
    return logged_open<lpss_reg_t>(
        "lpss_open", st, [&](Call &c) { c.str(name).num(arg1).num(arg2).num(arg3).out(st); },
        [&](lpss_reg_t **h) { return open_impl(name, h); });
}

PSS_PLATFORM_API uint32_t lpss_iterate(lpss_reg_t *reg, pss2_datum_t *key, pss2_datum_t *val,
                                       lpss_cursor_t *cursor, uint32_t start) {
    return logged_call(
        "lpss_iterate", [&](Call &c) { c.handle(reg).out(key).out(val).out(cursor).num(start); },
        [&] { return iterate_impl(reg, key, val, cursor, start); });
}

PSS_PLATFORM_API uint32_t lpss_lookup(lpss_reg_t *reg, const pss2_datum_t *key, pss2_datum_t *val) {
    return logged_call(
        "lpss_lookup", [&](Call &c) { c.handle(reg).datum(key).out(val); },
        [&] { return lookup_impl(reg, key, val); });
}

PSS_PLATFORM_API uint32_t lpss_close(lpss_reg_t *reg) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("lpss_close");
        c.handle(reg);
        uint32_t r = c.start();
        // Like pss2_close, a failed close still releases the handle.
        if (RegHandle *h = find_reg(reg)) {
            drop_handle(h);
        } else {
            r = PSS2_ERR_INVAL;
        }
        c.status(r);
        return r;
    });
}

PSS_PLATFORM_API uint32_t lpss_uri2dbname(const char *uri, char *buf, uint32_t cap) {
    return logged_call(
        "lpss_uri2dbname", [&](Call &c) { c.str(uri).out(buf).num(cap); },
        [&] { return uri2dbname_impl(uri, buf, cap); });
}

}  // extern "C"
