// Type-7 snapshots in a file of the store's own naming, and the rebuild of
// every flat file of a directory.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim_entry.h"
#include "sim_log.h"
#include "sim_state.h"

using namespace pss_sim;

namespace {

constexpr size_t kMaxEncoded = 180;

// The file name of a type-7 snapshot: "mksdb." and the database name with
// every byte outside [A-Za-z0-9_-] written as %HH, so it is always one safe
// path component (never "." or "..", no '/', no NUL). A name too long for a
// path component is cut and made unique again by a hash of the whole name.
std::string mksdb_file_name(std::string_view name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string enc;
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-') {
            enc.push_back(static_cast<char>(c));
        } else {
            enc.push_back('%');
            enc.push_back(hex[c >> 4]);
            enc.push_back(hex[c & 15]);
        }
    }
    if (enc.size() > kMaxEncoded) {
        // Never cut inside a %HH escape.
        size_t cut = kMaxEncoded;
        if (enc[cut - 1] == '%') {
            cut -= 1;
        } else if (enc[cut - 2] == '%') {
            cut -= 2;
        }
        // FNV-1a's steps over the whole name, from the start value the
        // store's naming states (common/pss_store.h), not FNV-1a's basis.
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
        char tail[24];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
        enc.resize(cut);
        enc.append(tail);
    }
    return "mksdb." + enc;
}

uint32_t mksdb_write_impl(const char *src, const char *dst) {
    std::string name, dir;
    uint32_t st = uri_path(src, Scheme::Volatile, &name);
    if (st == PSS2_OK) st = uri_path(dst, Scheme::Nonvolatile, &dir);
    if (st != PSS2_OK) return st;
    auto db = find_db(name);
    if (!db) return PSS2_ERR_NOT_FOUND;
    if (type_code(db->raw_type) != PSS2_TYPE_MKSDB) return PSS2_ERR_INVAL;
    FileHeader hdr;
    hdr.kind = FileKind::Mksdb;
    hdr.raw_type = db->raw_type;
    hdr.uuid = db->uuid;
    hdr.params = db->store.params;
    hdr.uris = {db->uri};
    return write_table_file(dir + "/" + mksdb_file_name(name), hdr, *db->store.table);
}

uint32_t mksdb_read_impl(const char *dst, const char *src, uint32_t uuid) {
    std::string name, dir;
    uint32_t st = uri_path(dst, Scheme::Volatile, &name);
    if (st == PSS2_OK) st = uri_path(src, Scheme::Nonvolatile, &dir);
    if (st != PSS2_OK) return st;
    auto existing = find_db(name);
    if (existing && type_code(existing->raw_type) != PSS2_TYPE_MKSDB) return PSS2_ERR_EXISTS;
    FileHeader hdr;
    std::shared_ptr<Table> t;
    st = load_table_file(dir + "/" + mksdb_file_name(name), &hdr, &t);
    if (st != PSS2_OK) return st;
    if (hdr.kind != FileKind::Mksdb || type_code(hdr.raw_type) != PSS2_TYPE_MKSDB)
        return PSS2_ERR_INVAL;
    return install_table(existing, name, hdr.raw_type, uuid, hdr.params, std::move(t));
}

// Rebuilds one flat file's database when its target does not exist yet:
// 0 with *made set when it was rebuilt, 0 when passed over, else a status.
// The file is opened once: a file of another kind costs one read of its
// first piece, and the body is read (and checked whole) through the same
// reader only for a file that is rebuilt.
uint32_t rebuild_flat(const std::string &path, bool *made) {
    *made = false;
    // Files that are not containers (logs, traces, anything else in the
    // directory) are not flat files and are passed over; only a lack of
    // memory for a container's image stops the scan.
    std::unique_ptr<ContainerReader> r;
    uint32_t st = ContainerReader::open_whole_of_kinds(
        path, kind_bit(FileKind::FlatFile) | kind_bit(FileKind::LsdbFlat), &r);
    if (st == PSS2_ERR_NOMEM) return st;
    if (st != PSS2_OK || !r) return PSS2_OK;
    const FileHeader &hdr = r->header();
    if (hdr.uris.empty() || hdr.uris[0].empty()) return PSS2_OK;
    const std::string target = hdr.uris[0];
    if (hdr.kind == FileKind::FlatFile) {
        if (find_db(target)) return PSS2_OK;
        std::shared_ptr<Table> t;
        st = load_table(*r, &t);
        if (st != PSS2_OK) return st;
        std::shared_ptr<Db> db;
        st = create_db(target, hdr.raw_type, hdr.uuid, nullptr, &hdr.params, &db);
        if (st != PSS2_OK) return st;
        db->store.replace(std::move(t));
        *made = true;
        return PSS2_OK;
    }
    if (hdr.kind == FileKind::LsdbFlat) {
        if (find_db(target)) return PSS2_OK;
        st = lsdb_from_flatfile(target, *r, hdr.uuid);
        if (st != PSS2_OK) return st;
        *made = true;
    }
    return PSS2_OK;
}

// Whether a directory entry is a regular file, from the entry's own type
// where the file system gives it (no stat), else from lstat.
bool regular_entry(const std::string &path, unsigned char d_type) {
    if (d_type != DT_UNKNOWN) return d_type == DT_REG;
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

uint32_t ff2volatile_impl(const char *dir_arg, int32_t *count) {
    if (dir_arg == nullptr || *dir_arg == '\0') return PSS2_ERR_INVAL;
    std::string_view d(dir_arg);
    for (std::string_view scheme :
         {std::string_view("nonvolatile:"), std::string_view("flatfile:")}) {
        if (d.substr(0, scheme.size()) == scheme) d.remove_prefix(scheme.size());
    }
    std::string dir(d);
    DIR *dp = opendir(dir.c_str());
    if (dp == nullptr)
        return errno == ENOENT || errno == ENOTDIR ? PSS2_ERR_NOT_FOUND : PSS2_ERR_IO;
    std::vector<std::pair<std::string, unsigned char>> names;  // name, d_type
    try {
        while (struct dirent *e = readdir(dp)) {
            if (e->d_name[0] == '.') continue;
            names.emplace_back(e->d_name, e->d_type);
        }
    } catch (...) {
        closedir(dp);
        throw;
    }
    closedir(dp);
    std::sort(names.begin(), names.end());
    for (const auto &[n, type] : names) {
        std::string path = dir + "/" + n;
        if (!regular_entry(path, type)) continue;
        bool made = false;
        uint32_t st = rebuild_flat(path, &made);
        if (st != PSS2_OK) return st;
        if (made && count) ++*count;
    }
    return PSS2_OK;
}

}  // namespace

extern "C" {

PSS_PLATFORM_API uint32_t mksdb_write_snapshot(const char *src, const char *dst, uint32_t uuid) {
    return logged_call(
        "mksdb_write_snapshot", [&](Call &c) { c.str(src).str(dst).num(uuid); },
        [&] { return mksdb_write_impl(src, dst); });
}

PSS_PLATFORM_API uint32_t mksdb_read_snapshot(const char *dst, const char *src, uint32_t uuid) {
    return logged_call(
        "mksdb_read_snapshot", [&](Call &c) { c.str(dst).str(src).num(uuid); },
        [&] { return mksdb_read_impl(dst, src, uuid); });
}

PSS_PLATFORM_API uint32_t pss2_all_ff2volatile(const char *dir, int32_t *count) {
    return logged_call(
        "pss2_all_ff2volatile", [&](Call &c) { c.str(dir).out(count); },
        [&] { return ff2volatile_impl(dir, count); });
}

PSS_SIM_API uint32_t pss_sim_mksdb_file_name(const char *uri, char *buf, uint32_t cap) {
    return guarded([&] {
        if (uri == nullptr || buf == nullptr || cap == 0) return PSS2_ERR_INVAL;
        buf[0] = '\0';
        std::string n = mksdb_file_name(uri);
        if (n.size() + 1 > cap) return PSS2_ERR_TOO_LARGE;
        std::memcpy(buf, n.c_str(), n.size() + 1);
        return PSS2_OK;
    });
}

}  // extern "C"
