// The oracle of the restore harness: after a restore that answered 0, the
// volatile store must hold exactly what the snapshot directory's files
// describe, entry by entry. Every file is read back through the stand-in's
// own store (pss2_open on the file, the LSDB special view through an SDB
// handle), never through the library, and compared with the rebuilt
// database.
//
// The oracle judges only what the restore's rules fix whatever the input:
//   - an exclusive database (store type 3) is the file named after the last
//     component of its URI, with that file's parameter record unless the
//     database was there before the restore;
//   - a view (2) is the same, over the base its record names;
//   - an LPSS database (raw type 9 or 0x20009) is its flat file (filekind 1)
//     or nonvolatile file, named by lpss_uri2dbname, with the file's type word;
//   - a type-7 database is the file of the store's naming
//     (pss_sim_mksdb_file_name);
//   - an LSDB (4) has the base snapshot's entries in its base database, the
//     saved tokens, and for each key the view snapshot's versions in order
//     (the last record of one key and version is the one kept);
//   - a flat file whose volatile target no entry rebuilt and that did not
//     exist before is rebuilt from that file.
// It passes over what the rules leave to other judgement: malformed
// entries, names holding "_SKEYVIEW_", entries whose file name another
// entry also needs (the restore derives other names for those), names near
// the cut bounds, and view snapshots that are not well formed.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness_common.h"
#include "store_walk.h"
#include "view_snapshot_layout.h"

namespace rerido::fuzz {

using Table = std::map<std::string, std::string>;

// Every entry of a database or file (any scheme pss2_open reads in mode
// 1) and its parameter record; false when it cannot be read whole.
inline bool read_table(const std::string &uri, Table *out, pss2_params_t *params = nullptr) {
    return store_walk::read_entries(uri, out, params) == 0;
}

// One version of a key in an LSDB's special view.
struct ViewVersion {
    bool deleted;
    std::string value;
    bool operator==(const ViewVersion &o) const {
        return deleted == o.deleted && (deleted || value == o.value);
    }
};
using SpecialView = std::map<std::string, std::vector<ViewVersion>>;

// An LSDB's special view and tokens, as the store holds them.
inline bool read_special_view(const std::string &uri, SpecialView *view, uint32_t *curr,
                              uint32_t *last) {
    uint32_t st = 0;
    pss2_db_t *sdb = pss2_sdb_open(uri.c_str(), 0, 1, 0, curr, last, &st);
    if (st != 0) return false;
    uint32_t pos = 0;
    pss2_move2location(&sdb, 1, PSS2_POS_FIRST, &pos);
    while (pos == 0) {
        uint32_t s = 0;
        pss2_datum_t k = pss2_getkey(sdb, &s);
        if (s != 0) break;
        std::string key(static_cast<const char *>(k.data), k.len & 0x7fffffffu);
        pss2_datum_t kd{key.data(), static_cast<uint32_t>(key.size())};
        uint32_t ver = 0;
        pss2_datum_t val{nullptr, 0};
        std::vector<ViewVersion> &vers = (*view)[key];
        for (uint32_t r = lsdb_view_ver_move2loc(sdb, PSS2_POS_FIRST, &kd, &ver, &val); r == 0;
             r = lsdb_view_ver_move2loc(sdb, PSS2_POS_NEXT, &kd, &ver, &val)) {
            const bool del = (val.len & 0x80000000u) != 0;
            vers.push_back({del, del ? std::string()
                                     : std::string(static_cast<const char *>(val.data),
                                                   val.len & 0x7fffffffu)});
        }
        pss2_move2location(&sdb, 1, PSS2_POS_NEXT, &pos);
    }
    pss2_close(sdb);
    return pos == PSS2_ITER_END;
}

inline uint32_t get_be32(const std::string &s, size_t off) {
    auto b = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(s[off + i]));
    };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// What a view snapshot file describes: the tokens and, per key, its
// versions in order. False when it is not well formed (a special record
// missing or not 4 bytes, a record shorter than its header, a flags word
// other than 0 or 1, a count that differs from the records), where the
// reader's answer is its own to choose.
inline bool describe_view_snapshot(const Table &file, SpecialView *view, uint32_t *curr,
                                   uint32_t *last) {
    namespace vs = rerido::view_snapshot;
    const std::string kCurr(vs::kCurrTokenKey, sizeof vs::kCurrTokenKey),
        kLast(vs::kLastCommitKey, sizeof vs::kLastCommitKey),
        kCount(vs::kNrKeysKey, sizeof vs::kNrKeysKey);
    for (const std::string *k : {&kCurr, &kLast, &kCount}) {
        auto it = file.find(*k);
        if (it == file.end() || it->second.size() != 4) return false;
    }
    *curr = get_be32(file.at(kCurr), 0);
    *last = get_be32(file.at(kLast), 0);
    const uint32_t n = get_be32(file.at(kCount), 0);
    uint32_t records = 0;
    // Records come in the store's key order: by version, then flags, then
    // key. One key and version keeps the last record of that order.
    std::map<std::string, std::map<uint32_t, ViewVersion>> by_key;
    for (const auto &[k, v] : file) {
        if (k == kCurr || k == kLast || k == kCount) continue;
        if (k.size() <= vs::kRecordHeader) return false;
        const uint32_t flags = get_be32(k, 4);
        if (flags > vs::kDeletedFlag) return false;
        by_key[k.substr(vs::kRecordHeader)][get_be32(k, 0)] =
            ViewVersion{flags == vs::kDeletedFlag, v};
        ++records;
    }
    if (records != n) return false;
    for (const auto &[key, vers] : by_key)
        for (const auto &[ver, vv] : vers) (*view)[key].push_back(vv);
    return true;
}

// The restore's files and destinations, and whether they are unambiguous.
struct OracleEntry {
    std::string uri;  // the key up to its NUL
    uint32_t raw = 0;
    uint32_t type = 0;  // store type as the restore works it out
    uint32_t filekind = 0;
    std::string baseuri;
    std::vector<std::string> files;  // names in the directory it reads
};

inline std::string last_component_of(const std::string &uri) {
    const size_t slash = uri.rfind('/');
    return slash == std::string::npos ? uri : uri.substr(slash + 1);
}

class RestoreOracle {
public:
    // dir: the snapshot directory; pre_existing: the volatile database that
    // existed before the restore, or empty.
    RestoreOracle(std::string dir, std::string pre_existing)
        : dir_(std::move(dir)), pre_existing_(std::move(pre_existing)) {}

    // The first mismatch found, or "" when the store holds what the files
    // describe.
    std::string check(bool has_metatable, const std::vector<std::string> &flat_targets) {
        std::vector<OracleEntry> entries;
        if (has_metatable && !read_entries(&entries)) return "";
        std::map<std::string, int> users;  // file names and destinations
        for (const OracleEntry &e : entries) {
            for (const std::string &f : e.files) ++users[f];
            ++users["volatile:" + e.uri];
            if (e.type == PSS2_TYPE_LSDB) ++users["volatile:" + e.uri + "_LSDB_"];
        }
        std::set<std::string> rebuilt;
        for (const OracleEntry &e : entries) {
            rebuilt.insert(e.uri);
            bool shared = users["volatile:" + e.uri] > 1;
            for (const std::string &f : e.files) shared = shared || users[f] > 1;
            if (e.type == PSS2_TYPE_LSDB)
                shared = shared || users["volatile:" + e.uri + "_LSDB_"] > 1;
            if (shared || e.files.empty()) continue;
            std::string m = check_entry(e);
            if (!m.empty()) return m;
        }
        for (const std::string &target : flat_targets) {
            if (rebuilt.count(target) != 0 || target == pre_existing_) continue;
            std::string m = same_table(
                target, "flatfile:" + dir_ + "/" + safe_name(last_component_of(target)), false);
            if (!m.empty()) return "flat file target " + m;
        }
        return "";
    }

private:
    // The metatable read back through the store, each entry with the files
    // its restore step reads. False when the metatable cannot be read.
    bool read_entries(std::vector<OracleEntry> *out) {
        Table meta;
        if (!read_table("nonvolatile:" + dir_ + "/pss2_metatable", &meta)) return false;
        for (const auto &[k, v] : meta) {
            if (k.empty() || k.back() != '\0' || v.size() < PSS2_METATABLE_REC_SIZE) continue;
            OracleEntry e;
            e.uri = std::string(k.c_str());
            e.raw = get_be32(v, 0);
            e.type = (e.raw == PSS2_TYPE_LPSS || e.raw == PSS2_TYPE_LPSS_VARIANT)
                         ? e.raw
                         : __pss2_get_psstype(e.raw);
            e.baseuri = std::string(v.c_str() + 8, strnlen(v.data() + 8, 255));
            e.filekind = get_be32(v, 8 + PSS2_METATABLE_BASEURI_SIZE);
            // Names near the bounds are cut or refused by rules of their own.
            if (e.uri.empty() || e.uri.size() + dir_.size() > 200 || e.baseuri.size() > 200 ||
                e.uri.find("_SKEYVIEW_") != std::string::npos)
                continue;
            const std::string lc = last_component_of(e.uri);
            switch (e.type) {
                case PSS2_TYPE_VIEW:
                case PSS2_TYPE_EXCL: e.files = {lc}; break;
                case PSS2_TYPE_LSDB: e.files = {lc, lc + "_LSDB_"}; break;
                case PSS2_TYPE_LPSS:
                case PSS2_TYPE_LPSS_VARIANT: e.files = {lc}; break;
                case PSS2_TYPE_MKSDB: {
                    char name[256];
                    if (pss_sim_mksdb_file_name(e.uri.c_str(), name, sizeof name) == 0)
                        e.files = {name};
                    break;
                }
                default: break;
            }
            if (!lc.empty() && lc != "." && lc != "..") out->push_back(std::move(e));
        }
        return true;
    }

    // The volatile database uri (no scheme) against the file: entries and,
    // when asked, the parameter record.
    std::string same_table(const std::string &uri, const std::string &file, bool params_too) {
        Table want, got;
        pss2_params_t wp{}, gp{};
        if (!read_table(file, &want, &wp))
            return uri + ": restore answered 0, but " + file + " cannot be read";
        if (!read_table("volatile:" + uri, &got, &gp))
            return uri + ": restore answered 0, but the database is missing";
        for (const auto &[k, v] : want) {
            auto it = got.find(k);
            if (it == got.end())
                return uri + ": entry " + printable(k) + " of " + file + " missing";
            if (it->second != v) return uri + ": entry " + printable(k) + " differs from " + file;
        }
        for (const auto &[k, v] : got)
            if (want.count(k) == 0) return uri + ": entry " + printable(k) + " is in no file";
        if (params_too && uri != pre_existing_ &&
            (wp.maxkeysz != gp.maxkeysz || wp.maxvalsz != gp.maxvalsz ||
             wp.maxndkey != gp.maxndkey))
            return uri + ": parameter record differs from " + file;
        return "";
    }

    std::string check_entry(const OracleEntry &e) {
        const std::string nv = "nonvolatile:" + dir_ + "/";
        switch (e.type) {
            case PSS2_TYPE_EXCL: return same_table(e.uri, nv + e.files[0], true);
            case PSS2_TYPE_VIEW: {
                pss_sim_db_info info{};
                if (pss_sim_info(e.uri.c_str(), &info) != 0 || info.is_view == 0 ||
                    e.baseuri != info.baseuri)
                    return e.uri + ": not rebuilt as a view over " + e.baseuri;
                return same_table(e.uri, nv + e.files[0], true);
            }
            case PSS2_TYPE_LPSS:
            case PSS2_TYPE_LPSS_VARIANT: {
                const std::string file =
                    (e.filekind == PSS2_FILEKIND_FLAT ? "flatfile:" : "nonvolatile:") + dir_ + "/" +
                    e.files[0];
                std::string m = same_table(e.uri, file, false);
                if (!m.empty()) return m;
                return "";
            }
            case PSS2_TYPE_MKSDB: return same_table(e.uri, nv + e.files[0], false);
            case PSS2_TYPE_LSDB: return check_lsdb(e);
            default: return "";
        }
    }

    std::string check_lsdb(const OracleEntry &e) {
        const std::string nv = "nonvolatile:" + dir_ + "/";
        std::string m = same_table(e.uri + "_LSDB_", nv + e.files[1], false);
        if (!m.empty()) return m;
        Table file;
        SpecialView want, got;
        uint32_t wcurr = 0, wlast = 0, gcurr = 0, glast = 0;
        if (!read_table(nv + e.files[0], &file) ||
            !describe_view_snapshot(file, &want, &wcurr, &wlast))
            return "";
        if (!read_special_view("volatile:" + e.uri, &got, &gcurr, &glast))
            return e.uri + ": restore answered 0, but its special view cannot be read";
        if (gcurr != wcurr || glast != wlast)
            return e.uri + ": tokens " + std::to_string(gcurr) + "/" + std::to_string(glast) +
                   ", saved " + std::to_string(wcurr) + "/" + std::to_string(wlast);
        for (const auto &[k, vers] : want) {
            auto it = got.find(k);
            if (it == got.end() || it->second != vers)
                return e.uri + ": versions of view key " + printable(k) + " differ";
        }
        for (const auto &[k, vers] : got)
            if (want.count(k) == 0) return e.uri + ": view key " + printable(k) + " is in no file";
        return "";
    }

    static std::string printable(const std::string &s) {
        std::string out;
        char buf[8];
        for (unsigned char c : s.substr(0, 48)) {
            if (c >= 0x20 && c < 0x7f && c != '\\') {
                out.push_back(static_cast<char>(c));
            } else {
                snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            }
        }
        return "\"" + out + (s.size() > 48 ? "...\"" : "\"");
    }

    std::string dir_;
    std::string pre_existing_;
};

}  // namespace rerido::fuzz
