// Control API of the stand-in for tests and tools: reset, direct access,
// faults, the call log and the canonical dump. Not logged, never faulted.
#include <cstdio>
#include <cstring>

#include "prefetch.h"
#include "sim_log.h"
#include "sim_state.h"

using namespace pss_sim;

namespace {

// Record for a registry that pss_sim_lpss_register has to create itself; a registry that already
// exists keeps the record it has.
constexpr pss2_params_t kRegistryParams = PSS_SIM_DEFAULT_PARAMS_INIT;

// Wraps the caller's bytes without copying them, so the view holds only while that buffer does.
// With n == 0 the pointer is not looked at, which lets callers pass NULL for an empty key or
// value.
std::string_view bytes_view(const void *p, uint32_t n) {
    return n ? std::string_view(static_cast<const char *>(p), n) : std::string_view();
}

// The dump goes to its file as it is made, in pieces of about kDumpPiece
// bytes, so a dump of a large store never holds more than one piece.
constexpr size_t kDumpPiece = size_t{1} << 20;

// Collects the dump's text and writes it to a FILE that the caller opened and must close. Writers
// append straight to text() and call line_done() after each entry line; a last flush() is needed
// to send the remainder and learn whether every write succeeded.
class DumpOut {
public:
    // The size is checked only after a line has been appended, so the buffer passes kDumpPiece by
    // part of that line. The extra 4096 bytes let ordinary lines do so without a reallocation.
    explicit DumpOut(FILE *f) : f_(f) { buf_.reserve(kDumpPiece + 4096); }
    std::string &text() { return buf_; }
    // Called after each line: sends the piece once it is large enough.
    void line_done() {
        if (buf_.size() >= kDumpPiece) flush();
    }
    // A short write clears ok_ for good, so line_done() may ignore the result: the final flush
    // still reports a failure from an earlier piece. The buffer is emptied even after a failure,
    // which keeps memory bounded, and its bytes still count in sent_.
    bool flush() {
        if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size())
            ok_ = false;
        sent_ += buf_.size();
        buf_.clear();
        return ok_;
    }
    // Bytes of the dump made so far, sent or not.
    uint64_t bytes() const { return sent_ + buf_.size(); }

private:
    FILE *f_;
    std::string buf_;
    uint64_t sent_ = 0;
    bool ok_ = true;
};

// Writes b in quotes with its special bytes escaped, so a quote or newline inside a key or value
// cannot be taken for the end of the field or line. A key of the letter a and a zero byte comes
// out as "a\x00".
void dump_bytes(std::string *out, std::string_view b) {
    out->push_back('"');
    escape_bytes(out, b.data(), b.size());
    out->push_back('"');
}

// Appends one database: name, type and parameters, base, own entries, then tokens and versions for
// an LSDB. The caller must hold the store's mutex, as the tables are walked in place.
void dump_db(DumpOut &o, const Db &db) {
    // This pointer stays good across the flushes below, because flush() empties the same string
    // object and never replaces it.
    std::string *out = &o.text();
    char buf[160];
    out->append("database ");
    dump_bytes(out, db.uri);
    const pss2_params_t &p = db.store.params;
    // The braces widen the two fields to the unsigned that %u reads, and would refuse to compile
    // if that lost bits. With every number at its longest, the text is under 130 characters and
    // fits buf.
    std::snprintf(buf, sizeof buf, "\n  type 0x%x code %u uuid %u\n  params %u %u %u %u %u %u\n",
                  db.raw_type, type_code(db.raw_type), db.uuid, p.maxkeysz, p.maxvalsz,
                  unsigned{p.maxndkey}, unsigned{p.field4}, p.field5, p.field6);
    out->append(buf);
    if (db.has_base) {
        out->append("  base ");
        dump_bytes(out, db.base);
        out->push_back('\n');
    }
    const Table &t = *db.store.table;
    std::snprintf(buf, sizeof buf, "  entries %zu bytes %llu\n", t.size(),
                  static_cast<unsigned long long>(t.bytes));
    out->append(buf);
    t.for_each([&](std::string_view k, std::string_view v) -> uint32_t {
        out->append("    ");
        dump_bytes(out, k);
        out->push_back(' ');
        dump_bytes(out, v);
        out->push_back('\n');
        o.line_done();
        return PSS2_OK;
    });
    if (db.lsdb) {
        const Lsdb &l = *db.lsdb;
        std::snprintf(buf, sizeof buf, "  tokens current %u last_commit %u\n  view keys %zu\n",
                      l.curr_token, l.last_commit, l.view.size());
        out->append(buf);
        for (const auto &[k, versions] : l.view) {
            out->append("    ");
            dump_bytes(out, k);
            out->push_back('\n');
            // Versions are written in the order they are stored, not sorted by number, so
            // histories built out of order by pss_sim_lsdb_add_version show up as such.
            for (const Version &v : versions) {
                std::snprintf(buf, sizeof buf, "      version %u ", v.ver);
                out->append(buf);
                // A deleted version gets a bare word without quotes, which keeps it distinct from
                // a version with an empty value, written as "".
                if (v.deleted) {
                    out->append("deleted");
                } else {
                    dump_bytes(out, v.value);
                }
                out->push_back('\n');
                o.line_done();
            }
        }
    }
    o.line_done();
}

// Looks up an LSDB for the calls that work on versions and tokens. *st is set on every path, so a
// caller may leave it uninitialised and return it when the result is null. A database of another
// kind answers PSS2_ERR_INVAL, a missing one PSS2_ERR_NOT_FOUND. The caller holds the store's
// mutex.
std::shared_ptr<Db> lsdb_named(const char *uri, uint32_t *st) {
    if (uri == nullptr) {
        *st = PSS2_ERR_INVAL;
        return nullptr;
    }
    auto db = find_db(uri);
    if (!db) {
        *st = PSS2_ERR_NOT_FOUND;
        return nullptr;
    }
    if (!db->lsdb) {
        *st = PSS2_ERR_INVAL;
        return nullptr;
    }
    *st = PSS2_OK;
    return db;
}

}  // namespace

extern "C" {

PSS_SIM_API void pss_sim_reset(void) {
    guarded([] {
        std::lock_guard<std::mutex> lock(state().mu);
        State &s = state();
        s.handles.clear();
        s.dbs.clear();
        // Serials start again at 1, so the h and tx numbers in the call log are the same for each
        // run that begins with a reset.
        s.next_serial = 1;
        s.next_tx_serial = 1;
        s.settings = Settings{};
        s.versions.clear();
        s.log_enabled = true;
        s.log.clear();
        // clear() alone keeps the vector's capacity; this asks for the memory of a long log to be
        // given back.
        s.log.shrink_to_fit();
        s.faults.clear();
        // Syncing is switched on again before the deferred files are handled, so an earlier
        // pss_sim_set_disk_sync(0) does not carry over into that step. The disk log is reset last,
        // so nothing recorded by these steps remains in it.
        set_disk_sync(true);
        sync_deferred_files();
        prefetch_reset();
        disk_log_reset(true);
        return PSS2_OK;
    });
}

PSS_SIM_API void pss_sim_set_disk_sync(int on) {
    set_disk_sync(on != 0);
}

// All argument checks come before anything is created. A base is required for a view and refused
// for every other type, and it must exist before the new name is looked at.
PSS_SIM_API uint32_t pss_sim_create(const char *uri, uint32_t raw_type, uint32_t uuid,
                                    const char *baseuri, const pss2_params_t *params) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        if (uri == nullptr || *uri == '\0') return PSS2_ERR_INVAL;
        const pss2_params_t defaults = PSS_SIM_DEFAULT_PARAMS_INIT;
        const pss2_params_t *p = params ? params : &defaults;
        uint32_t code = type_code(raw_type);
        if (code == PSS2_TYPE_VIEW) {
            if (baseuri == nullptr) return PSS2_ERR_INVAL;
            if (!find_db(baseuri)) return PSS2_ERR_NOT_FOUND;
        } else if (baseuri != nullptr) {
            return PSS2_ERR_INVAL;
        }
        if (find_db(uri)) return PSS2_ERR_EXISTS;
        if (code == PSS2_TYPE_LSDB) {
            // An LSDB named "x" goes with a base named "x_LSDB_". The base is made first, with the
            // same uuid and record; one that is already there is used as it is, whatever its uuid.
            std::string base = std::string(uri) + "_LSDB_";
            if (!find_db(base)) {
                uint32_t st = create_db(base, PSS2_TYPE_EXCL, uuid, nullptr, p, nullptr);
                if (st != PSS2_OK) return st;
            }
        }
        return create_db(uri, raw_type, uuid, baseuri, p, nullptr);
    });
}

PSS_SIM_API uint32_t pss_sim_lpss_register(const char *registry, const char *lpss_uri,
                                           uint32_t flags, uint32_t owner) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        if (registry == nullptr || *registry == '\0' || lpss_uri == nullptr || *lpss_uri == '\0')
            return PSS2_ERR_INVAL;
        auto db = find_db(registry);
        if (!db) {
            // The new database is handed back through db, so the entry is stored below in the same
            // way for a new registry and an old one.
            uint32_t st = create_db(registry, PSS2_TYPE_LPSS, 0, nullptr, &kRegistryParams, &db);
            if (st != PSS2_OK) return st;
        } else if (type_code(db->raw_type) != PSS2_TYPE_LPSS) {
            return PSS2_ERR_INVAL;
        }
        // The value begins with the flags word and the owner, host order.
        unsigned char val[8];
        // The words are copied in host order: on a little-endian machine, flags 1 and owner 2 give
        // the bytes 01 00 00 00 02 00 00 00.
        std::memcpy(val, &flags, 4);
        std::memcpy(val + 4, &owner, 4);
        std::string_view key(lpss_uri);
        std::string_view v(reinterpret_cast<const char *>(val), sizeof val);
        uint32_t st = db->store.check(key, v);
        if (st != PSS2_OK) return st;
        db->store.put(key, v);
        return PSS2_OK;
    });
}

PSS_SIM_API void pss_sim_set_version(uint32_t source, const char *text) {
    guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        if (text == nullptr) {
            // NULL removes the entry, whereas an empty text stays registered as a version.
            state().versions.erase(source);
        } else {
            state().versions[source] = text;
        }
        return PSS2_OK;
    });
}

PSS_SIM_API void pss_sim_fail(const char *call, uint32_t nth, uint32_t status) {
    guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        // A request that arms nothing is dropped silently, since the function has no status to
        // return.
        if (call == nullptr || nth == 0 || status == PSS2_OK) return PSS2_OK;
        // Appending keeps the faults in the order they were armed, which decides whose status is
        // given when several come due at one call.
        state().faults.push_back(Fault{call, nth, status});
        return PSS2_OK;
    });
}

PSS_SIM_API void pss_sim_fail_clear(void) {
    guarded([] {
        std::lock_guard<std::mutex> lock(state().mu);
        state().faults.clear();
        return PSS2_OK;
    });
}

PSS_SIM_API int pss_sim_open_handles(void) {
    std::lock_guard<std::mutex> lock(state().mu);
    return static_cast<int>(state().handles.size());
}

PSS_SIM_API uint32_t pss_sim_dump(const char *path) {
    return pss_sim_dump_progress(path, nullptr, nullptr);
}

PSS_SIM_API uint32_t pss_sim_dump_progress(const char *path,
                                           void (*cb)(void *ctx, uint32_t done, uint32_t total,
                                                      uint64_t bytes),
                                           void *ctx) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        if (path == nullptr) return PSS2_ERR_INVAL;
        // An existing file is truncated here, before any database has been written, so a dump that
        // fails later leaves a partial file behind.
        FILE *f = std::fopen(path, "w");
        if (f == nullptr) return PSS2_ERR_IO;
        bool ok = false;
        try {
            DumpOut out(f);
            out.text().append("pss_sim dump 1\n");
            const uint32_t total = static_cast<uint32_t>(state().dbs.size());
            uint32_t done = 0;
            for (const auto &[name, db] : state().dbs) {
                dump_db(out, *db);
                if (cb != nullptr) cb(ctx, ++done, total, out.bytes());
            }
            // This closing line is written only after every database, so a dump that was cut short
            // can be told by its absence.
            out.text().append("end\n");
            ok = out.flush();
        } catch (...) {
            // Closes the file before passing the exception on to guarded(), as nothing else owns
            // f.
            std::fclose(f);
            throw;
        }
        // fclose stands first in the condition so that it runs even when a write has failed. Its
        // own result matters too: data still buffered by stdio may fail to reach the file only at
        // this point.
        ok = std::fclose(f) == 0 && ok;
        return ok ? PSS2_OK : PSS2_ERR_IO;
    });
}

PSS_SIM_API size_t pss_sim_log_count(void) {
    std::lock_guard<std::mutex> lock(state().mu);
    return state().log.size();
}

PSS_SIM_API const char *pss_sim_log_entry(size_t i) {
    try {
        std::lock_guard<std::mutex> lock(state().mu);
        State &s = state();
        if (i >= s.log.size()) return nullptr;
        // The line is copied out so that the returned pointer does not depend on the log vector,
        // which may grow or be cleared. pss_sim_disk_log_entry uses the same buffer, so a call of
        // either one replaces the text returned by the other.
        s.log_out = s.log[i];
        return s.log_out.c_str();
    } catch (...) {
        return nullptr;
    }
}

PSS_SIM_API void pss_sim_log_clear(void) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().log.clear();
    // Passes on the present setting, so clearing does not switch a disabled disk log back on;
    // pss_sim_reset, in contrast, passes true.
    disk_log_reset(state().log_enabled);
}

PSS_SIM_API void pss_sim_log_enable(int on) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().log_enabled = on != 0;
    disk_log_enable(on != 0);
}

PSS_SIM_API void pss_sim_get_disk_stats(struct pss_sim_disk_stats *out) {
    if (out == nullptr) return;
    DiskStats d = disk_stats();
    out->syncfs_calls = d.syncfs_calls;
    out->file_syncs = d.file_syncs;
    out->dir_syncs = d.dir_syncs;
    out->deferred = d.deferred;
}

PSS_SIM_API size_t pss_sim_disk_log_count(void) {
    return disk_log_count();
}

PSS_SIM_API const char *pss_sim_disk_log_entry(size_t i) {
    try {
        std::lock_guard<std::mutex> lock(state().mu);
        State &s = state();
        if (!disk_log_entry(i, &s.log_out)) return nullptr;
        return s.log_out.c_str();
    } catch (...) {
        return nullptr;
    }
}

PSS_SIM_API void pss_sim_get_settings(struct pss_sim_settings *out) {
    std::lock_guard<std::mutex> lock(state().mu);
    if (out == nullptr) return;
    const Settings &s = state().settings;
    out->pages = s.pages;
    out->buffer_checks = s.buffer_checks;
    out->pss1_optimizations = s.pss1_optimizations;
    out->sysctl_setting = s.sysctl_setting;
    out->sysctl_value = s.sysctl_value;
}

PSS_SIM_API uint32_t pss_sim_put(const char *uri, const void *key, uint32_t klen, const void *val,
                                 uint32_t vlen) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        if (uri == nullptr || (key == nullptr && klen) || (val == nullptr && vlen))
            return PSS2_ERR_INVAL;
        auto db = find_db(uri);
        if (!db) return PSS2_ERR_NOT_FOUND;
        // An LSDB's contents are versions in its special view, so plain entries are refused here;
        // pss_sim_lsdb_add_version is the way in.
        if (db->lsdb) return PSS2_ERR_NOT_PERMITTED;
        std::string_view k = bytes_view(key, klen), v = bytes_view(val, vlen);
        // The limits are checked before the put, so a refused entry leaves the database unchanged.
        uint32_t st = db->store.check(k, v);
        if (st != PSS2_OK) return st;
        db->store.put(k, v);
        return PSS2_OK;
    });
}

PSS_SIM_API uint32_t pss_sim_get(const char *uri, const void *key, uint32_t klen, void *buf,
                                 uint32_t cap, uint32_t *vlen) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        if (uri == nullptr || (key == nullptr && klen) || (buf == nullptr && cap))
            return PSS2_ERR_INVAL;
        auto db = find_db(uri);
        if (!db) return PSS2_ERR_NOT_FOUND;
        std::string_view v;
        if (!db->store.find(bytes_view(key, klen), &v)) return PSS2_ITER_END;
        // The length is set before the capacity is checked, so a caller can ask for the size
        // first. For a 5-byte value, a NULL buf with cap 0 gives *vlen = 5 and PSS2_ERR_TOO_LARGE;
        // a second call with cap 5 copies it.
        if (vlen) *vlen = static_cast<uint32_t>(v.size());
        if (v.size() > cap) return PSS2_ERR_TOO_LARGE;
        // An empty value may come with a NULL buf, and memcpy must not be given a null pointer
        // even for zero bytes.
        if (!v.empty()) std::memcpy(buf, v.data(), v.size());
        return PSS2_OK;
    });
}

PSS_SIM_API uint32_t pss_sim_info(const char *uri, struct pss_sim_db_info *out) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        if (uri == nullptr || out == nullptr) return PSS2_ERR_INVAL;
        auto db = find_db(uri);
        if (!db) return PSS2_ERR_NOT_FOUND;
        out->raw_type = db->raw_type;
        out->uuid = db->uuid;
        out->params = db->store.params;
        out->nrkeys = db->store.table->size();
        out->bytes = db->store.table->bytes;
        out->is_view = db->has_base ? 1 : 0;
        // snprintf cuts a long name at 255 characters and still ends it with a NUL.
        std::snprintf(out->baseuri, sizeof out->baseuri, "%s", db->base.c_str());
        return PSS2_OK;
    });
}

PSS_SIM_API uint32_t pss_sim_lsdb_add_version(const char *uri, const void *key, uint32_t klen,
                                              uint32_t version, int deleted, const void *val,
                                              uint32_t vlen) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        uint32_t st;
        auto db = lsdb_named(uri, &st);
        if (!db) return st;
        if ((key == nullptr && klen) || (!deleted && val == nullptr && vlen)) return PSS2_ERR_INVAL;
        std::string_view k = bytes_view(key, klen);
        // For a deletion val and vlen are ignored, so only the key counts against the limits and
        // the stored value is empty.
        std::string_view v = deleted ? std::string_view() : bytes_view(val, vlen);
        st = db->store.check(k, v);
        if (st != PSS2_OK) return st;
        Lsdb &l = *db->lsdb;
        auto it = l.view.find(k);
        // The key is copied into a string only when it is new; a known key gets another entry at
        // the end of its list.
        if (it == l.view.end()) it = l.view.emplace(std::string(k), std::vector<Version>{}).first;
        it->second.push_back(Version{version, deleted != 0, std::string(v)});
        // The token only moves up: at 5, adding version 3 leaves it at 5 and adding version 9
        // makes it 9. last_commit is not touched.
        if (version > l.curr_token) l.curr_token = version;
        l.touch();
        return PSS2_OK;
    });
}

PSS_SIM_API uint32_t pss_sim_lsdb_set_tokens(const char *uri, uint32_t curr_token,
                                             uint32_t last_commit) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        uint32_t st;
        auto db = lsdb_named(uri, &st);
        if (!db) return st;
        // Both tokens are set as given, without comparison to the stored versions, so the current
        // token can also be moved back.
        db->lsdb->curr_token = curr_token;
        db->lsdb->last_commit = last_commit;
        return PSS2_OK;
    });
}

PSS_SIM_API uint32_t pss_sim_lsdb_get_tokens(const char *uri, uint32_t *curr_token,
                                             uint32_t *last_commit, uint32_t *written) {
    return guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        uint32_t st;
        auto db = lsdb_named(uri, &st);
        if (!db) return st;
        if (curr_token) *curr_token = db->lsdb->curr_token;
        if (last_commit) *last_commit = db->lsdb->last_commit;
        if (written) *written = db->lsdb->written;
        return PSS2_OK;
    });
}

PSS_SIM_API int pss_sim_exists(const char *uri) {
    std::lock_guard<std::mutex> lock(state().mu);
    // NULL answers 0 without a lookup, because && is evaluated before the conditional.
    return uri != nullptr && find_db(uri) ? 1 : 0;
}

PSS_SIM_API uint32_t pss_sim_verify_file(const char *path, uint64_t *records) {
    return guarded([&] {
        if (path == nullptr) return PSS2_ERR_INVAL;
        std::string_view p(path);
        for (std::string_view scheme :
             {std::string_view("nonvolatile:"), std::string_view("flatfile:")}) {
            // Drops the scheme to leave a plain path: "flatfile:/snap/t" becomes "/snap/t", and a
            // path without a scheme stays as it is. substr yields fewer characters for a short
            // path, so the comparison simply fails.
            if (p.substr(0, scheme.size()) == scheme) p.remove_prefix(scheme.size());
        }
        return verify_loadable_file(std::string(p), records);
    });
}

}  // extern "C"
