// Helpers shared by the upgrade snapshot and restore units.
#pragma once

#include <cstdint>
#include <cstring>

#include <rerido2vore/rerido2vore.h>

#include "byte_order.h"
#include "name_format.h"
#include "pss_store.h"

namespace rerido::issu {

// Buffers for names in the upgrade snapshot and restore: 256 bytes,
// formatted with a bound of 255, so at most 254 characters remain.
constexpr size_t kUriBuf = 256;
constexpr size_t kUriBound = 255;
// LPSS destinations: 220 bytes, at most 219 characters.
constexpr size_t kLpssDestBuf = 220;

constexpr const char kMetatableName[] = "pss2_metatable";

// The snapshot directory: the text after the first ':' of the caller's
// argument, or all of it.
inline const char *dir_from_arg(const char *arg) {
    const char *colon = std::strchr(arg, ':');
    return colon != nullptr ? colon + 1 : arg;
}

// The last path component of a URI: the text after its last '/', or the
// whole text when it holds none.
inline const char *last_component(const char *uri) {
    const char *slash = std::strrchr(uri, '/');
    return slash != nullptr ? slash + 1 : uri;
}

// Fields of a 268-byte metatable record (layout in types.h).
inline uint32_t rec_type(const uint8_t *rec) {
    return get_be32(rec + PSS2_METATABLE_OFF_TYPE);
}
inline uint32_t rec_uuid(const uint8_t *rec) {
    return get_be32(rec + PSS2_METATABLE_OFF_UUID);
}
inline uint32_t rec_filekind(const uint8_t *rec) {
    return get_be32(rec + PSS2_METATABLE_OFF_FILEKIND);
}
// The base URI field; always NUL-terminated within the record as written by
// the snapshot (its last byte is 0).
inline const char *rec_baseuri(const uint8_t *rec) {
    return reinterpret_cast<const char *>(rec + PSS2_METATABLE_OFF_BASEURI);
}

// A metatable entry as the snapshot records it: the key is the URI with its
// one terminating NUL, nothing after it, and the value holds a whole
// record. Any other entry (a NUL inside the key, bytes after it) was not
// written by a snapshot and is refused rather than read as a shorter URI.
inline bool is_metatable_entry(const pss2_datum_t &key, const pss2_datum_t &val) {
    const char *k = static_cast<const char *>(key.data);
    if (k == nullptr || key.len == 0 || strnlen(k, key.len) + 1 != key.len) return false;
    return val.data != nullptr && val.len >= PSS2_METATABLE_REC_SIZE;
}

class SnapshotNames;  // issu/snapshot_names.h

// The writers and restore steps of the databases whose files are named
// after a stem, with the stem given: nullptr or "" is the plain name (the
// last component of the URI), as the exported functions use it; any other
// is the stem the snapshot gave a database whose plain files were taken.
uint32_t write_excl_pss_or_view_as(const struct uriinfo *info, const char *dir, const char *stem);
uint32_t write_lsdb_snapshot_as(const struct uriinfo *info, const char *dir, const char *stem);
uint32_t create_excl_pss_as(const char *uri, const char *baseuri, const uint8_t *rec,
                            const char *dir, const char *stem);
uint32_t create_lsdb_as(const char *uri, const uint8_t *rec, const char *dir, const char *stem);

using rerido::format_name;

// A cut "volatile:" name designates another database than the one meant,
// and a cut directory part another directory: such a name is refused rather
// than read or written. Writes one module-log line naming func and the name
// as far as it fitted, and gives SDB_ERR_REJECTED.
uint32_t refuse_cut_name(const char *func, const char *cut);

// scheme followed by name into buf (bound kUriBound); 0, or the refusal of
// refuse_cut_name for func when the name would be cut.
uint32_t scheme_name_or_refuse(const char *func, char (&buf)[kUriBuf], const char *scheme,
                               const char *name);
// "volatile:<uri>", the volatile database uri designates.
inline uint32_t volatile_name_or_refuse(const char *func, char (&buf)[kUriBuf], const char *uri) {
    return scheme_name_or_refuse(func, buf, "volatile:", uri);
}
// "nonvolatile:<dir>", the snapshot directory as the store names it.
inline uint32_t nonvolatile_dir_or_refuse(const char *func, char (&buf)[kUriBuf], const char *dir) {
    return scheme_name_or_refuse(func, buf, "nonvolatile:", dir);
}

// The LPSS step of the snapshot: snapshots the fast list and the registry
// databases into dir, recording each in the metatable and adding one to
// *count for each. Returns 0 or the status that ended it. names is the
// snapshot's set of claimed file names (a database whose file is taken is
// refused with PSS2_ERR_EXISTS); nullptr uses a set of its own holding only
// the metatable's name.
uint32_t lpss_snapshot_all_to_pss(const char *dir, uint32_t *count, pss2_db_t *metatable,
                                  uint32_t version_source, SnapshotNames *names = nullptr);

}  // namespace rerido::issu
