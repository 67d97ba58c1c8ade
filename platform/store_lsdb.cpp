// LSDBs: SDB handles on the special view, the version walk, creation over a
// base database, tokens, and whole-LSDB flat files.
//
// An LSDB flat file (kind LsdbFlat) names the LSDB and its base in uris[0]
// and uris[1] and carries the base's parameter record in its header. Its
// records, integers most significant byte first:
//   tag 0  one per base entry, in key order: key, value
//   tag 1  one per version, keys in order and each key's versions in order:
//          key = view key, value = version (4) | deleted (1) | value
//   tag 2  one record, key "lsdb": current token (4) | last commit (4) |
//          written (4) | base raw type (4) | base uuid (4) | the LSDB's
//          parameter record (20)
#include <cstring>

#include "sim_entry.h"
#include "sim_log.h"
#include "sim_state.h"

using namespace pss_sim;

namespace {

// An LSDB and its base are tied by name alone: the LSDB "a" has the base "a_LSDB_". The iterator's
// size report uses the same suffix, so the two must change together.
constexpr std::string_view kBaseSuffix = "_LSDB_";
// Five 32-bit words and the 20 bytes of put_params, 40 bytes in all. The loader refuses any other
// length.
constexpr size_t kLsdbRecord = 5 * 4 + 20;

// Shifting instead of copying memory makes the bytes the same on every host: 0x01020304 is stored
// as 01 02 03 04.
void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
uint32_t get32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// Fills exactly 20 bytes: 32-bit fields at offsets 0, 4, 12 and 16, and 16-bit fields at 8 and 10.
// get_params must mirror these offsets, or files already written would load with wrong parameters.
// A maxndkey of 300 becomes the bytes 1 and 44, read back as 1 * 256 + 44.
void put_params(unsigned char *p, const pss2_params_t &pr) {
    put32(p, pr.maxkeysz);
    put32(p + 4, pr.maxvalsz);
    p[8] = static_cast<unsigned char>(pr.maxndkey >> 8);
    p[9] = static_cast<unsigned char>(pr.maxndkey);
    p[10] = static_cast<unsigned char>(pr.field4 >> 8);
    p[11] = static_cast<unsigned char>(pr.field4);
    put32(p + 12, pr.field5);
    put32(p + 16, pr.field6);
}
pss2_params_t get_params(const unsigned char *p) {
    pss2_params_t pr;
    pr.maxkeysz = get32(p);
    pr.maxvalsz = get32(p + 4);
    pr.maxndkey = static_cast<uint16_t>((p[8] << 8) | p[9]);
    pr.field4 = static_cast<uint16_t>((p[10] << 8) | p[11]);
    pr.field5 = get32(p + 12);
    pr.field6 = get32(p + 16);
    return pr;
}

// A null data pointer is accepted only with length 0; datum_view then gives an empty view without
// touching the pointer.
bool datum_ok(const pss2_datum_t *d) {
    return d != nullptr && (d->data != nullptr || d->len == 0);
}
std::string_view datum_view(const pss2_datum_t *d) {
    return d->len ? std::string_view(static_cast<const char *>(d->data), d->len)
                  : std::string_view();
}

pss2_db_t *new_sdb_handle(const std::shared_ptr<Db> &db, const char *uri, bool write) {
    auto h = std::make_unique<SdbHandle>();
    h->db = db;
    h->uri = uri;
    h->write_mode = write;
    return reinterpret_cast<pss2_db_t *>(add_handle(std::move(h)));
}

// A database that is not an LSDB is refused, because the calls made on the handle use its lsdb
// without a further test. The two token outputs are optional and are written only on success.
uint32_t sdb_open_impl(const char *uri, uint32_t *curr, uint32_t *last, pss2_db_t **out) {
    std::string name;
    uint32_t st = uri_path(uri, Scheme::Volatile, &name);
    if (st != PSS2_OK) return st;
    auto db = find_db(name);
    if (!db) return PSS2_ERR_NOT_FOUND;
    if (!db->lsdb) return PSS2_ERR_INVAL;
    *out = new_sdb_handle(db, uri, false);
    if (curr) *curr = db->lsdb->curr_token;
    if (last) *last = db->lsdb->last_commit;
    return PSS2_OK;
}

// Creates the LSDB over a base that must already exist under exactly the suffixed name: for "a"
// only "a_LSDB_" is accepted. All checks come before create_db, so a refused call creates nothing.
uint32_t sdb_create_impl(const char *uri, const char *baseuri, uint32_t uuid, pss2_db_t **out) {
    std::string name, base;
    uint32_t st = uri_path(uri, Scheme::Volatile, &name);
    if (st == PSS2_OK) st = uri_path(baseuri, Scheme::Volatile, &base);
    if (st != PSS2_OK) return st;
    if (base != name + std::string(kBaseSuffix)) return PSS2_ERR_INVAL;
    if (find_db(name)) return PSS2_ERR_EXISTS;
    auto b = find_db(base);
    if (!b) return PSS2_ERR_NOT_FOUND;
    // A base must be a plain database, which rules out stacking one LSDB on another.
    if (b->lsdb || b->has_base) return PSS2_ERR_INVAL;
    std::shared_ptr<Db> db;
    // The new LSDB takes over its base's parameter record.
    st = create_db(name, PSS2_TYPE_LSDB, uuid, nullptr, &b->store.params, &db);
    if (st != PSS2_OK) return st;
    *out = new_sdb_handle(db, uri, true);
    return PSS2_OK;
}

// Walks the versions of one view key, one per call, with the state kept in the handle. For a key
// with two versions, PSS2_POS_FIRST gives index 0, PSS2_POS_NEXT gives index 1, and another
// PSS2_POS_NEXT gives PSS2_ITER_END. A handle has one such walk at a time, so a new PSS2_POS_FIRST
// abandons the earlier one.
uint32_t ver_move_impl(pss2_db_t *sdb, uint32_t position, const pss2_datum_t *key,
                       uint32_t *version, pss2_datum_t *val) {
    SdbHandle *h = find_sdb_handle(sdb);
    if (h == nullptr || !datum_ok(key) || version == nullptr || val == nullptr)
        return PSS2_ERR_INVAL;
    std::string_view k = datum_view(key);
    if (position == PSS2_POS_FIRST) {
        h->ver_active = true;
        h->ver_key.assign(k);
        h->ver_next = 0;
    } else if (position == PSS2_POS_NEXT) {
        // Going on needs the key that began the walk; another key is refused and the walk keeps
        // its place.
        if (!h->ver_active || h->ver_key != k) return PSS2_ERR_INVAL;
    } else {
        return PSS2_ERR_INVAL;
    }
    const VersionMap &view = h->db->lsdb->view;
    auto it = view.find(k);
    // The place is an index looked up afresh on each call, not an iterator, so it stays usable if
    // the view changes between calls. A key that is not in the view simply ends the walk.
    if (it == view.end() || h->ver_next >= it->second.size()) return PSS2_ITER_END;
    const Version &v = it->second[h->ver_next++];
    // The value is copied into the handle and the caller gets a pointer to that copy, which holds
    // until the next version is fetched through this handle.
    h->verbuf = v.value;
    *version = v.ver;
    val->data = h->verbuf.data();
    // A deleted version is reported by the length 0x80000000, which is a mark and not a byte
    // count; callers must test for it before reading data.
    val->len = v.deleted ? 0x80000000u : static_cast<uint32_t>(h->verbuf.size());
    return PSS2_OK;
}

// Writes base entries, then versions, then the closing record. This order is part of the format:
// lsdb_from_flatfile refuses a file whose tags go down.
uint32_t to_flatfile_impl(const char *src, const char *dst) {
    std::string name, path;
    uint32_t st = uri_path(src, Scheme::Volatile, &name);
    if (st == PSS2_OK) st = uri_path(dst, Scheme::Flatfile, &path);
    if (st != PSS2_OK) return st;
    auto db = find_db(name);
    if (!db) return PSS2_ERR_NOT_FOUND;
    if (!db->lsdb) return PSS2_ERR_INVAL;
    std::string base_name = name + std::string(kBaseSuffix);
    auto base = find_db(base_name);
    const Lsdb &l = *db->lsdb;
    FileHeader hdr;
    hdr.kind = FileKind::LsdbFlat;
    hdr.raw_type = db->raw_type;
    hdr.uuid = db->uuid;
    // The header carries the base's parameters because the loader checks the base entries against
    // them; the LSDB's own go into the tag 2 record. Without a base, the LSDB's parameters fill
    // both places and no tag 0 records are written.
    hdr.params = base ? base->store.params : db->store.params;
    hdr.uris = {name, base_name};
    std::unique_ptr<ContainerWriter> w;
    st = ContainerWriter::create(path, hdr, &w);
    if (st != PSS2_OK) return st;
    if (base) {
        st = append_table(*w, *base->store.table);
        if (st != PSS2_OK) return st;
    }
    std::string val;
    for (const auto &[k, versions] : l.view) {
        for (const Version &v : versions) {
            // The buffer is reused, so cutting it to 5 bytes drops the previous value. Version 7,
            // not deleted, with the value "ab" becomes 00 00 00 07, 00, 61 62, seven bytes in all.
            val.resize(5);
            put32(reinterpret_cast<unsigned char *>(val.data()), v.ver);
            val[4] = v.deleted ? 1 : 0;
            // A deleted version is stored without its value, so it comes back from the file with
            // an empty one.
            if (!v.deleted) val.append(v.value);
            st = w->append(1, k, val);
            if (st != PSS2_OK) return st;
        }
    }
    unsigned char rec[kLsdbRecord];
    put32(rec, l.curr_token);
    put32(rec + 4, l.last_commit);
    put32(rec + 8, l.written);
    // With no base there is nothing to copy from, so a plain type word and the LSDB's own uuid
    // stand in its place.
    put32(rec + 12, base ? base->raw_type : uint32_t{PSS2_TYPE_EXCL});
    put32(rec + 16, base ? base->uuid : db->uuid);
    put_params(rec + 20, db->store.params);
    st = w->append(2, "lsdb", std::string_view(reinterpret_cast<const char *>(rec), sizeof rec));
    if (st != PSS2_OK) return st;
    return w->finish(defer_sync());
}

uint32_t from_flatfile_impl(const char *dst, const char *src, uint32_t uuid) {
    std::string name, path;
    uint32_t st = uri_path(dst, Scheme::Volatile, &name);
    if (st == PSS2_OK) st = uri_path(src, Scheme::Flatfile, &path);
    if (st != PSS2_OK) return st;
    return lsdb_from_flatfile(name, path, uuid);
}

// Shared frame for short calls on an SDB handle. The caller must already hold the state lock and
// have logged the arguments in c. fn runs only if start() passes and the handle is a live SDB
// handle, and the status is logged in either case.
template <class Fn>
uint32_t sdb_call(Call &c, pss2_db_t *sdb, Fn &&fn) {
    uint32_t r = c.start();
    if (r == PSS2_OK) {
        SdbHandle *h = find_sdb_handle(sdb);
        r = h ? fn(*h) : PSS2_ERR_INVAL;
    }
    c.status(r);
    return r;
}

}  // namespace

uint32_t pss_sim::lsdb_from_flatfile(const std::string &name, const std::string &path,
                                     uint32_t uuid) {
    std::unique_ptr<ContainerReader> r;
    uint32_t st = ContainerReader::open(path, &r);
    if (st != PSS2_OK) return st;
    return lsdb_from_flatfile(name, *r, uuid);
}

// Loads an LSDB and its base as a pair. The records go into a table and an Lsdb that nothing else
// can see yet, and the two databases are created only when the whole file has passed, so a damaged
// file leaves the store as it was.
uint32_t pss_sim::lsdb_from_flatfile(const std::string &name, ContainerReader &reader,
                                     uint32_t uuid) {
    uint32_t st;
    std::string base_name = name + std::string(kBaseSuffix);
    // Both names must be free, since the load creates both databases. This is also what makes the
    // erase further down correct: the base removed there can only be the one just created.
    if (find_db(name) || find_db(base_name)) return PSS2_ERR_EXISTS;

    // Everything is read and checked before anything is created.
    auto base_table = std::make_shared<Table>();
    auto lsdb = std::make_unique<Lsdb>();
    bool have_record = false;
    unsigned char rec[kLsdbRecord] = {};
    const FileHeader &hdr = reader.header();
    int last_tag = 0;
    std::string last_base;
    st = read_records(reader, [&](const Record &r) -> uint32_t {
        // Tested for each record so that a file of another kind fails as invalid at its first
        // record, before its tags could be taken for damage.
        if (hdr.kind != FileKind::LsdbFlat) return PSS2_ERR_INVAL;
        if (r.tag < last_tag || r.tag > 2) return PSS2_ERR_DAMAGED;
        last_tag = r.tag;
        if (r.tag == 0) {
            // Base keys must rise strictly, so "a" followed by "a" is refused as well as "b"
            // followed by "a".
            if (r.key.empty() || (!base_table->empty() && !(last_base < r.key)))
                return PSS2_ERR_DAMAGED;
            base_table->put(r.key, r.val);
            last_base.assign(r.key);
        } else if (r.tag == 1) {
            // The 5 bytes are the version number and the deleted flag; a record of just that
            // length has an empty value.
            if (r.key.empty() || r.val.size() < 5) return PSS2_ERR_DAMAGED;
            const auto *p = reinterpret_cast<const unsigned char *>(r.val.data());
            Version v{get32(p), p[4] != 0, std::string(r.val.substr(5))};
            VersionMap &view = lsdb->view;
            // Keys come in order, so only the last key in the map can match. The same key adds one
            // more version, in file order; a greater key starts a new entry and a smaller one is
            // damage.
            if (!view.empty() && std::prev(view.end())->first == r.key) {
                std::prev(view.end())->second.push_back(std::move(v));
            } else {
                if (!view.empty() && !(std::prev(view.end())->first < r.key))
                    return PSS2_ERR_DAMAGED;
                view.emplace_hint(view.end(), std::string(r.key),
                                  std::vector<Version>{std::move(v)});
            }
        } else {
            // Exactly one closing record is allowed: a second is refused here, and a file without
            // one is refused after the loop.
            if (have_record || r.val.size() != kLsdbRecord) return PSS2_ERR_DAMAGED;
            std::memcpy(rec, r.val.data(), kLsdbRecord);
            have_record = true;
        }
        return PSS2_OK;
    });
    if (st != PSS2_OK) return st;
    // Needed again for a file with no records, for which the test inside the loop never ran.
    if (hdr.kind != FileKind::LsdbFlat) return PSS2_ERR_INVAL;
    if (!have_record) return PSS2_ERR_DAMAGED;
    // Whatever the reason for not fitting, entries that break the file's own parameters are
    // reported as damage.
    if (table_fits(*base_table, hdr.params) != PSS2_OK) return PSS2_ERR_DAMAGED;
    lsdb->curr_token = get32(rec);
    lsdb->last_commit = get32(rec + 4);
    lsdb->written = get32(rec + 8);
    uint32_t base_raw = get32(rec + 12);
    pss2_params_t lsdb_params = get_params(rec + 20);
    if (lsdb_params.maxkeysz == 0 || hdr.params.maxkeysz == 0) return PSS2_ERR_DAMAGED;

    std::shared_ptr<Db> base, db;
    // Both databases get the caller's uuid, not the ones stored in the file. The base comes first
    // and receives its checked table at once.
    st = create_db(base_name, base_raw, uuid, nullptr, &hdr.params, &base);
    if (st != PSS2_OK) return st;
    base->store.replace(std::move(base_table));
    st = create_db(name, hdr.raw_type, uuid, nullptr, &lsdb_params, &db);
    if (st != PSS2_OK) {
        // Takes the base back out when the LSDB cannot be created, so a failed load does not leave
        // half a pair behind.
        state().dbs.erase(base_name);
        return st;
    }
    // Puts the loaded versions and tokens in place as a whole, replacing whatever Lsdb the new
    // database had.
    db->lsdb = std::move(lsdb);
    return PSS2_OK;
}

extern "C" {

PSS_PLATFORM_API pss2_db_t *pss2_sdb_open(const char *uri, uint32_t arg1, uint32_t arg2,
                                          uint32_t arg3, uint32_t *curr_token,
                                          uint32_t *last_commit, uint32_t *st) {
    return logged_open<pss2_db_t>(
        "pss2_sdb_open", st,
        [&](Call &c) {
            c.str(uri).num(arg1).num(arg2).num(arg3).out(curr_token).out(last_commit).out(st);
        },
        [&](pss2_db_t **h) { return sdb_open_impl(uri, curr_token, last_commit, h); });
}

PSS_PLATFORM_API uint32_t pss2_set_view_scope(pss2_db_t *sdb, uint32_t scope) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_set_view_scope");
        c.handle(sdb).num(scope);
        return sdb_call(c, sdb, [&](SdbHandle &h) {
            // Scope 0, every version since the last commit, is the only one.
            if (scope != 0) return PSS2_ERR_INVAL;
            h.scope = scope;
            return PSS2_OK;
        });
    });
}

PSS_PLATFORM_API uint32_t lsdb_view_ver_move2loc(pss2_db_t *sdb, uint32_t position,
                                                 const pss2_datum_t *key, uint32_t *version,
                                                 pss2_datum_t *val) {
    return logged_call(
        "lsdb_view_ver_move2loc",
        [&](Call &c) { c.handle(sdb).num(position).datum(key).out(version).out(val); },
        [&] { return ver_move_impl(sdb, position, key, version, val); });
}

PSS_PLATFORM_API pss2_db_t *pss2_sdb_create(const char *uri, const char *baseuri, uint32_t uuid,
                                            uint32_t flag, uint32_t *st) {
    return logged_open<pss2_db_t>(
        "pss2_sdb_create", st,
        [&](Call &c) { c.str(uri).str(baseuri).num(uuid).num(flag).out(st); },
        [&](pss2_db_t **h) { return sdb_create_impl(uri, baseuri, uuid, h); });
}

PSS_PLATFORM_API uint32_t lsdb_set_curr_token(pss2_db_t *sdb, uint32_t curr_token,
                                              uint32_t last_commit) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("lsdb_set_curr_token");
        c.handle(sdb).num(curr_token).num(last_commit);
        return sdb_call(c, sdb, [&](SdbHandle &h) {
            // Both tokens are stored as given, without being compared with each other or with the
            // old ones; written is left alone until pss2_sdb_write_done.
            h.db->lsdb->curr_token = curr_token;
            h.db->lsdb->last_commit = last_commit;
            return PSS2_OK;
        });
    });
}

PSS_PLATFORM_API uint32_t pss2_sdb_write_done(pss2_db_t *sdb) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("pss2_sdb_write_done");
        c.handle(sdb);
        return sdb_call(c, sdb, [&](SdbHandle &h) {
            // Copies the current token at this moment, so the token must be set first. With the
            // token at 5 this records 5, and a later change to 6 leaves written at 5 until the
            // next call.
            h.db->lsdb->written = h.db->lsdb->curr_token;
            return PSS2_OK;
        });
    });
}

PSS_PLATFORM_API uint32_t pss2_sdb_snapshot_to_flatfile(const char *src, const char *dst,
                                                        uint32_t uuid) {
    return logged_call(
        "pss2_sdb_snapshot_to_flatfile", [&](Call &c) { c.str(src).str(dst).num(uuid); },
        [&] { return to_flatfile_impl(src, dst); });
}

PSS_PLATFORM_API uint32_t pss2_sdb_flatfile_to_pss2(const char *dst, const char *src,
                                                    uint32_t uuid) {
    return logged_call(
        "pss2_sdb_flatfile_to_pss2", [&](Call &c) { c.str(dst).str(src).num(uuid); },
        [&] { return from_flatfile_impl(dst, src, uuid); });
}

}  // extern "C"
