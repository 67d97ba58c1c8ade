// File names inside a snapshot directory, shared by the library and the
// rerido2vore tool so that both name the same files.
//
// - A view or exclusive database: one file named after its stem.
// - An LSDB: the view snapshot "<stem>" and the base snapshot
//   "<stem>_LSDB_".
// - The stem is the last path component of the URI; a database whose plain
//   files an earlier database of these kinds already holds gets the derived
//   stem of its whole URI instead (see derived_file_stem).
// - A type-7 database: the file the store names itself (mksdb_file_name).
// - An LPSS database: the store's LPSS database name (lpss_uri2dbname).
// - "_SKEYVIEW_" databases, GSDBs, type 6 and unknown types: no file.
//
// Nothing here allocates or throws: the snapshot uses it after an
// allocation has failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <rerido2vore/types.h>

#include "pss_store.h"

namespace rerido {

inline constexpr size_t kFileNameBuf = 256;
inline constexpr char kLsdbBaseSuffix[] = "_LSDB_";
inline constexpr char kSkeyViewMark[] = "_SKEYVIEW_";

// Escaped parts longer than these are cut and completed by a hash.
inline constexpr size_t kMksdbMaxEncoded = 180;
inline constexpr size_t kDerivedMaxEncoded = 100;

// prefix followed by name with every byte outside [A-Za-z0-9_-] written as
// %HH (upper-case hex). When the escaped text is longer than max_encoded it
// is cut at max_encoded, never inside an escape, and "~" and the hash of
// the whole name that common/pss_store.h states (FNV-1a's steps from the
// start value 1469598103934665603) as 16 hex digits are appended. The result is one
// safe path component: no '/', never "." or "..", never a leading '.'
// (given a prefix that does not begin with one). out has kFileNameBuf
// bytes; prefix and max_encoded leave room for the hash.
inline void escape_file_name(const char *prefix, const char *name, size_t max_encoded, char *out) {
    static const char hex[] = "0123456789ABCDEF";
    size_t n = std::strlen(prefix);
    std::memcpy(out, prefix, n);
    size_t used = 0;
    bool cut = false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p) {
        const unsigned char c = *p;
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        const size_t width = plain ? 1 : 3;
        if (used + width > max_encoded) {
            cut = true;
            break;
        }
        if (plain) {
            out[n++] = static_cast<char>(c);
        } else {
            out[n++] = '%';
            out[n++] = hex[c >> 4];
            out[n++] = hex[c & 15];
        }
        used += width;
    }
    if (cut) {
        uint64_t h = 1469598103934665603ull;
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p)
            h = (h ^ *p) * 1099511628211ull;
        n += static_cast<size_t>(std::snprintf(out + n, kFileNameBuf - n, "~%016llx",
                                               static_cast<unsigned long long>(h)));
    }
    out[n] = '\0';
}

// The file of a type-7 database, as the store names it (pss_store.h).
inline void mksdb_file_name(const char *uri, char *out) {
    escape_file_name("mksdb.", uri, kMksdbMaxEncoded, out);
}

// The stem of a view, exclusive database or LSDB whose plain files are
// taken: "uri." and the whole URI escaped (at most 121 characters).
inline void derived_file_stem(const char *uri, char *out) {
    escape_file_name("uri.", uri, kDerivedMaxEncoded, out);
}

// The last path component of a URI: the text after its last '/'.
inline const char *plain_file_stem(const char *uri) {
    const char *slash = std::strrchr(uri, '/');
    return slash != nullptr ? slash + 1 : uri;
}

inline bool has_skeyview(const char *uri) {
    return std::strstr(uri, kSkeyViewMark) != nullptr;
}

// True for the kinds whose files are named after a stem.
inline bool names_files_by_stem(uint32_t type) {
    return type == PSS2_TYPE_VIEW || type == PSS2_TYPE_EXCL || type == PSS2_TYPE_LSDB;
}

// The names, relative to the snapshot directory, of the files one recorded
// database has there.
struct EntryFileNames {
    unsigned count = 0;
    char name[2][kFileNameBuf];
};

// Files of the database uri of store type type (as the restore takes it:
// the LPSS words 9 and 0x20009 as they are, others translated).
// stem: the stem its files were named after, or nullptr for the plain one.
// Returns 0 with the names in out; for an LPSS URI the store refuses to name
// (no usable last component: PSS2_ERR_INVAL, or too long: PSS2_ERR_TOO_LARGE)
// 0 with none, as no snapshot writes a file for it; any other status of
// lpss_uri2dbname (the store call failed) as it came, with none, since
// which file is the database's is then unknown.
inline uint32_t entry_file_names(const char *uri, uint32_t type, const char *stem,
                                 EntryFileNames *out) {
    out->count = 0;
    if (has_skeyview(uri)) return PSS2_OK;
    const char *s = stem != nullptr ? stem : plain_file_stem(uri);
    switch (type) {
        case PSS2_TYPE_VIEW:
        case PSS2_TYPE_EXCL:
            std::snprintf(out->name[0], kFileNameBuf, "%s", s);
            out->count = 1;
            return PSS2_OK;
        case PSS2_TYPE_LSDB:
            std::snprintf(out->name[0], kFileNameBuf, "%s", s);
            std::snprintf(out->name[1], kFileNameBuf, "%s%s", s, kLsdbBaseSuffix);
            out->count = 2;
            return PSS2_OK;
        case PSS2_TYPE_MKSDB:
            mksdb_file_name(uri, out->name[0]);
            out->count = 1;
            return PSS2_OK;
        case PSS2_TYPE_LPSS:
        case PSS2_TYPE_LPSS_VARIANT: {
            out->name[0][0] = '\0';
            const uint32_t st = lpss_uri2dbname(uri, out->name[0], kFileNameBuf - 2);
            if (st == PSS2_ERR_INVAL || st == PSS2_ERR_TOO_LARGE) return PSS2_OK;
            if (st != PSS2_OK) return st;
            if (out->name[0][0] != '\0') out->count = 1;
            return PSS2_OK;
        }
        default: return PSS2_OK;
    }
}

}  // namespace rerido
