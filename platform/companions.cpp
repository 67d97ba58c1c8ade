// Companion services: the registered software versions, their comparison,
// and one LPSS database to and from a file.
#include "sim_entry.h"
#include "sim_log.h"
#include "sim_state.h"

using namespace pss_sim;

namespace {

// Every refusal comes before write_table_file, so a rejected call never reaches the destination
// file. The owner argument ends up as the uuid in the file's header.
uint32_t zor_snapshot_impl(const char *src, const char *dst, uint32_t owner, const uint32_t *type) {
    Uri s, d;
    uint32_t st = parse_uri(src, &s);
    if (st == PSS2_OK) st = parse_uri(dst, &d);
    if (st != PSS2_OK) return st;
    // The source must be volatile and the destination must not be: volatile to volatile is refused
    // just as file to file is.
    if (s.scheme != Scheme::Volatile || d.scheme == Scheme::Volatile) return PSS2_ERR_INVAL;
    if (type != nullptr && type_code(*type) != PSS2_TYPE_LPSS) return PSS2_ERR_INVAL;
    auto db = find_db(s.path);
    if (!db) return PSS2_ERR_NOT_FOUND;
    // Checked even when type is null, since the caller's word says nothing about what the database
    // really holds.
    if (type_code(db->raw_type) != PSS2_TYPE_LPSS) return PSS2_ERR_INVAL;
    FileHeader hdr;
    hdr.kind = d.scheme == Scheme::Flatfile ? FileKind::FlatFile : FileKind::Database;
    hdr.raw_type = db->raw_type;
    hdr.uuid = owner;
    hdr.params = db->store.params;
    hdr.uris = {db->uri};  // the volatile target of a flat file
    // The entries stream from the database's own table into the file.
    return write_table_file(d.path, hdr, *db->store.table);
}

// The file is loaded in full before install_table runs, so a failed load leaves an existing
// database as it was. The new uuid is the caller's; the one in the file's header is not used.
uint32_t zor_restore_impl(const char *src, const char *dst, uint32_t uuid, const uint32_t *rec) {
    Uri s, d;
    uint32_t st = parse_uri(src, &s);
    if (st == PSS2_OK) st = parse_uri(dst, &d);
    if (st != PSS2_OK) return st;
    if (s.scheme == Scheme::Volatile || d.scheme != Scheme::Volatile) return PSS2_ERR_INVAL;
    if (rec != nullptr && type_code(rec[0]) != PSS2_TYPE_LPSS) return PSS2_ERR_INVAL;
    auto existing = find_db(d.path);
    // A database of another type under the target name is refused before the file is opened.
    if (existing && type_code(existing->raw_type) != PSS2_TYPE_LPSS) return PSS2_ERR_EXISTS;
    FileHeader hdr;
    std::shared_ptr<Table> t;
    st = load_table_file(s.path, &hdr, &t);
    if (st != PSS2_OK) return st;
    // The kind is known only once the file is loaded; a Mksdb file, for one, is turned away here
    // and its table dropped.
    if (hdr.kind != FileKind::FlatFile && hdr.kind != FileKind::Database) return PSS2_ERR_INVAL;
    // The file knows the database's own type word (9 or a variant of it);
    // the caller's record only says that an LPSS database is wanted.
    uint32_t raw = type_code(hdr.raw_type) == PSS2_TYPE_LPSS
                       ? hdr.raw_type
                       : (rec ? rec[0] : uint32_t{PSS2_TYPE_LPSS});
    // Restoring over an existing LPSS database replaces its entries.
    return install_table(existing, d.path, raw, uuid, hdr.params, std::move(t));
}

}  // namespace

extern "C" {

// The result points into the string held in state().versions, not at a copy: the caller must not
// free it, and it lasts only as long as that entry stays unchanged.
PSS_PLATFORM_API const char *srg_sw_ver_file_get(uint32_t source) {
    try {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("srg_sw_ver_file_get");
        c.num(source);
        const char *text = nullptr;
        // A fault armed here makes the call find no version.
        if (c.start() == PSS2_OK) {
            auto &v = state().versions;
            auto it = v.find(source);
            if (it != v.end()) text = it->second.c_str();
        }
        if (text) {
            std::string r("\"");
            // Escaping affects the logged text only; the caller gets the stored bytes.
            escape_bytes(&r, text, std::char_traits<char>::length(text));
            c.text(r + "\"");
        } else {
            c.text("NULL");
        }
        return text;
    } catch (...) {
        // No exception may cross the C boundary, so a failure while logging also reads as "no
        // version".
        return nullptr;
    }
}

// A result of 0 means equal versions or a failure; only *err tells them apart.
PSS_PLATFORM_API int32_t infraconvert_compare_versions(const char *a, const char *b,
                                                       uint32_t *err) {
    int32_t result = 0;
    uint32_t e = 0;
    uint32_t r = guarded([&] {
        std::lock_guard<std::mutex> lock(state().mu);
        Call c("infraconvert_compare_versions");
        c.str(a).str(b).out(err);
        e = c.start();
        if (e == PSS2_OK) {
            if (a == nullptr || b == nullptr) {
                e = PSS2_ERR_INVAL;
            } else {
                result = compare_versions(a, b, &e);
            }
        }
        // Cleared before formatting, so the log shows the result the caller receives.
        if (e != PSS2_OK) result = 0;
        char buf[48];
        // The longest text, "-2147483648 err=0xffffffff", takes 26 characters and its terminator,
        // well within 48.
        std::snprintf(buf, sizeof buf, "%d err=0x%x", result, e);
        c.text(buf);
        return PSS2_OK;
    });
    // The lambda itself returns PSS2_OK and carries its status in e, so another value of r comes
    // from guarded and takes precedence.
    if (r != PSS2_OK) e = r;
    if (e != PSS2_OK) result = 0;
    if (err) *err = e;
    return result;
}

PSS_PLATFORM_API uint32_t zor_db_snapshot(const char *src, const char *dst, uint32_t owner,
                                          const uint32_t *type) {
    return logged_call(
        "zor_db_snapshot", [&](Call &c) { c.str(src).str(dst).num(owner).words(type, 1); },
        [&] { return zor_snapshot_impl(src, dst, owner, type); });
}

PSS_PLATFORM_API uint32_t zor_db_restore(const char *src, const char *dst, uint32_t uuid,
                                         const uint32_t *rec) {
    // The log is given rec with a count of 5, while the restore itself reads only rec[0].
    return logged_call(
        "zor_db_restore", [&](Call &c) { c.str(src).str(dst).num(uuid).words(rec, 5); },
        [&] { return zor_restore_impl(src, dst, uuid, rec); });
}

}  // extern "C"
