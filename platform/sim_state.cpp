// Process-wide state of the stand-in and the helpers every entry point
// shares: URIs, the handle table, volatile databases and whole-file I/O.
#include "sim_state.h"

#include <atomic>
#include <cstring>

#include "prefetch.h"

namespace pss_sim {

// The counter is atomic, so two callers never get the same number even without the state lock. The
// first result is 1, which leaves 0 free as a value no table or view has been given.
uint64_t next_generation() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

// The table's own maxima only serve as a shortcut to success: when one exceeds the limit, or the
// first key is empty, the entries themselves decide. Keys are all checked before any value, so
// with maxkeysz 8 and maxvalsz 16 a table holding a 20-byte value and, later, a 9-byte key gives
// PSS2_ERR_KEY_SIZE.
uint32_t table_fits(const Table &t, const pss2_params_t &params) {
    if (t.max_key <= params.maxkeysz && t.max_val <= params.maxvalsz) {
        // The bounds are exact enough; only an empty key can still break,
        // and a loaded table never holds one.
        if (!t.first_key_empty()) return PSS2_OK;
    }
    uint32_t st = t.for_each([&](std::string_view k, std::string_view) -> uint32_t {
        return k.empty() || k.size() > params.maxkeysz ? PSS2_ERR_KEY_SIZE : PSS2_OK;
    });
    if (st != PSS2_OK) return st;
    return t.for_each([&](std::string_view, std::string_view v) -> uint32_t {
        return v.size() > params.maxvalsz ? PSS2_ERR_VAL_SIZE : PSS2_OK;
    });
}

State &state() {
    static State *s = new State();  // never destroyed: handles may outlive main
    return *s;
}

// Matching is case-sensitive and by prefix: "flatfile:/a/b" gives Flatfile and "/a/b". *out is
// written only on success.
uint32_t parse_uri(const char *uri, Uri *out) {
    if (uri == nullptr) return PSS2_ERR_INVAL;
    std::string_view u(uri);
    struct Known {
        std::string_view prefix;
        bool served;
        Scheme scheme;
    };
    // No prefix here begins another, so the order of the entries does not matter. The scheme of an
    // unserved entry is a filler that is never read, because served is tested first.
    static const Known known[] = {
        {"volatile:", true, Scheme::Volatile},  {"nonvolatile:", true, Scheme::Nonvolatile},
        {"flatfile:", true, Scheme::Flatfile},  {"ramfs:", false, Scheme::Volatile},
        {"readonly:", false, Scheme::Volatile}, {"sync:", false, Scheme::Volatile},
    };
    for (const Known &k : known) {
        if (u.substr(0, k.prefix.size()) == k.prefix) {
            if (!k.served) return PSS2_ERR_INVAL;
            std::string_view path = u.substr(k.prefix.size());
            if (path.empty()) return PSS2_ERR_INVAL;
            out->scheme = k.scheme;
            out->path.assign(path);
            return PSS2_OK;
        }
    }
    return PSS2_ERR_INVAL;
}

uint32_t uri_path(const char *uri, Scheme want, std::string *path) {
    Uri u;
    uint32_t st = parse_uri(uri, &u);
    if (st != PSS2_OK) return st;
    if (u.scheme != want) return PSS2_ERR_INVAL;
    *path = std::move(u.path);
    return PSS2_OK;
}

std::string volatile_uri(std::string_view name) {
    std::string u("volatile:");
    u.append(name);
    return u;
}

DbHandle::~DbHandle() = default;

// p is only compared as a key and never dereferenced, so a stale or foreign pointer simply yields
// null. A later handle made at the same address would match it, though.
Handle *find_handle(const void *p) {
    if (p == nullptr) return nullptr;
    auto &hs = state().handles;
    auto it = hs.find(p);
    return it == hs.end() ? nullptr : it->second.get();
}

// The kind tag stands in for a dynamic_cast, so each handle type has to set its own kind in its
// constructor for this cast to be valid.
DbHandle *find_db_handle(const void *p) {
    Handle *h = find_handle(p);
    return h && h->kind == HandleKind::Db ? static_cast<DbHandle *>(h) : nullptr;
}

SdbHandle *find_sdb_handle(const void *p) {
    Handle *h = find_handle(p);
    return h && h->kind == HandleKind::Sdb ? static_cast<SdbHandle *>(h) : nullptr;
}

// add_handle keys the map by the derived pointer; erasing by the Handle pointer finds the same
// entry because Handle is the sole base. The map owns the object, so h dangles afterwards.
void drop_handle(Handle *h) {
    state().handles.erase(static_cast<const void *>(h));
}

int write_holders(std::string_view uri) {
    int n = 0;
    for (const auto &[p, h] : state().handles) {
        if (h->write_mode && h->uri == uri) ++n;
    }
    return n;
}

std::shared_ptr<Db> find_db(std::string_view name) {
    auto &dbs = state().dbs;
    auto it = dbs.find(name);
    return it == dbs.end() ? nullptr : it->second;
}

bool hidden_from_iterator(const Db &db) {
    if (type_code(db.raw_type) == PSS2_TYPE_LPSS) return true;
    static constexpr std::string_view kSuffix = "_LSDB_";
    const std::string &u = db.uri;
    // For "x_LSDB_" the owner looked up is "x", and the database is hidden only if that owner
    // exists and is an LSDB. An ordinary database that merely ends in the suffix stays visible.
    if (u.size() > kSuffix.size() &&
        u.compare(u.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
        auto owner = find_db(std::string_view(u).substr(0, u.size() - kSuffix.size()));
        if (owner && owner->lsdb) return true;
    }
    return false;
}

// All refusals come before the map is touched. Without params the store is marked as free to adopt
// limits later.
uint32_t create_db(std::string_view name, uint32_t raw_type, uint32_t uuid, const char *base,
                   const pss2_params_t *params, std::shared_ptr<Db> *out) {
    if (name.empty()) return PSS2_ERR_INVAL;
    if (params != nullptr && params->maxkeysz == 0) return PSS2_ERR_INVAL;
    auto &dbs = state().dbs;
    if (dbs.find(name) != dbs.end()) return PSS2_ERR_EXISTS;
    auto db = std::make_shared<Db>();
    db->uri.assign(name);
    db->raw_type = raw_type;
    db->uuid = uuid;
    if (base != nullptr) {
        db->has_base = true;
        db->base = base;
    }
    if (params != nullptr) {
        db->store.params = *params;
    } else {
        db->store.params_adoptable = true;
    }
    if (type_code(raw_type) == PSS2_TYPE_LSDB) db->lsdb = std::make_unique<Lsdb>();
    // The map takes its own reference here, before the local one is moved into *out.
    dbs.emplace(db->uri, db);
    if (out) *out = std::move(db);
    return PSS2_OK;
}

// For an existing database, name, raw_type and uuid are ignored and the object stays the same, so
// handles sharing it see the new entries. The caller vouches that t fits params, as nothing here
// checks it.
uint32_t install_table(const std::shared_ptr<Db> &existing, std::string_view name,
                       uint32_t raw_type, uint32_t uuid, const pss2_params_t &params,
                       std::shared_ptr<Table> t) {
    if (existing) {
        existing->store.replace(std::move(t));
        existing->store.params = params;
        existing->store.params_adoptable = false;
        return PSS2_OK;
    }
    std::shared_ptr<Db> db;
    uint32_t st = create_db(name, raw_type, uuid, nullptr, &params, &db);
    if (st != PSS2_OK) return st;
    db->store.replace(std::move(t));
    return PSS2_OK;
}

bool defer_sync() {
    return state().settings.pss1_optimizations != 0;
}

// Entries are appended as views into the reader's buffer, and ownership of that buffer moves to
// the table at the end. *out is set only after the last step, so a failure leaves it untouched.
uint32_t load_table(ContainerReader &r, std::shared_ptr<Table> *out) {
    const FileHeader &h = r.header();
    auto t = std::make_shared<Table>();
    t->begin_load();
    std::string_view last;
    Record rec;
    for (;;) {
        uint32_t st = r.next(&rec);
        if (st == PSS2_ITER_END) break;
        // The previous key is passed as null for the first record, when there is nothing to
        // compare its order with.
        if (st != PSS2_OK) return st;
        // Records of a database file are its entries, in key order, each
        // within the file's limits; anything else is a damaged file.
        const auto *prev =
            t->empty() ? nullptr : reinterpret_cast<const unsigned char *>(last.data());
        if (!format::entry_fits_table(
                rec.tag, reinterpret_cast<const unsigned char *>(rec.key.data()), rec.key.size(),
                rec.val.size(), h.params.maxkeysz, h.params.maxvalsz, prev, last.size()))
            return PSS2_ERR_DAMAGED;
        // The views stay valid: the reader holds the whole file, and the
        // table takes it over below.
        if (!t->append_loaded(rec.key, rec.val)) return PSS2_ERR_NOMEM;
        last = rec.key;
    }
    size_t image_size = 0;
    // Asked before take_image hands the buffer over, since whoever releases the bytes must know
    // whether they were mapped.
    const bool mapped = r.image_mapped();
    unsigned char *image = r.take_image(&image_size);
    auto owner =
        std::shared_ptr<ImageBytes>(new (std::nothrow) ImageBytes(image, image_size, mapped));
    // The reader has already given the image up and no owner was made, so it has to be released by
    // hand here or it would leak.
    if (!owner) {
        release_image(image, image_size, mapped);
        return PSS2_ERR_NOMEM;
    }
    t->adopt_image(std::move(owner));
    *out = std::move(t);
    return PSS2_OK;
}

// The file is opened with open_whole because load_table keeps views into the complete image. *hdr
// is filled only when the load succeeds.
uint32_t load_table_file(const std::string &path, FileHeader *hdr, std::shared_ptr<Table> *out) {
    prefetch_after(path);
    std::unique_ptr<ContainerReader> r;
    uint32_t st = ContainerReader::open_whole(path, &r);
    if (st != PSS2_OK) return st;
    st = load_table(*r, out);
    if (st == PSS2_OK) *hdr = r->header();
    return st;
}

uint32_t append_table(ContainerWriter &w, const Table &t) {
    return t.for_each([&](std::string_view k, std::string_view v) { return w.append(0, k, v); });
}

// finish is reached only after every entry was appended; an earlier error drops the writer
// unfinished.
uint32_t write_table_file(const std::string &path, const FileHeader &hdr, const Table &t) {
    std::unique_ptr<ContainerWriter> w;
    uint32_t st = ContainerWriter::create(path, hdr, &w);
    if (st != PSS2_OK) return st;
    st = append_table(*w, t);
    if (st != PSS2_OK) return st;
    return w->finish(defer_sync());
}

}  // namespace pss_sim
