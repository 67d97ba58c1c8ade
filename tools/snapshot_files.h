// The files of a snapshot directory that one metatable entry names, by the
// naming rules of the writers: type 2 and 3 the last URI component; an LSDB
// its base name and base name "_LSDB_"; an LPSS database the store's LPSS
// database name; type 7 the store's own "mksdb." name; nothing for
// _SKEYVIEW_ LSDBs, GSDBs, type 6 and unknown types.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <rerido2vore/rerido2vore.h>

#include "failure_mark.h"

namespace rerido::tool {

// The version of the snapshot directory format these rules read, as
// docs/format.md ("Format version") states it. Recorded in no file.
inline constexpr unsigned kSnapshotFormatVersion = RERIDO2VORE_SNAPSHOT_FORMAT_VERSION;

struct MetatableEntry {
    std::string uri;           // key without its terminating NUL
    bool well_formed = false;  // 268-byte value, NUL-terminated key
    uint32_t raw_type = 0;
    uint32_t owner = 0;
    std::string base;
    uint32_t filekind = 0;
};

// Store type of an entry as the restore takes it: 9 and 0x20009 as they
// are, others translated by __pss2_get_psstype.
uint32_t entry_type(const MetatableEntry &e);
// Short kind label: view, excl, lsdb, skeyview, gsdb, type6, type7, lpss,
// or "type N".
std::string entry_kind(const MetatableEntry &e);
const char *filekind_label(uint32_t filekind);

// Files that the entries met so far took, each with the URI that took it,
// and whether it is named after a stem (views, exclusive databases, LSDBs)
// or fixed (the metatable, LPSS and type-7 files). Two stem databases whose
// URIs share their last component cannot both have the plain names: the
// later one in metatable order has the derived names, as the snapshot and
// the restore decide.
struct TakenFile {
    std::string uri;
    bool by_stem = false;
};
using TakenFiles = std::map<std::string, TakenFile>;

// A TakenFiles holding the metatable's own file.
TakenFiles taken_with_metatable();

// File names (relative to the directory) the entry names. Give taken, one
// per metatable walked in order, to name every entry as the restore does;
// without it each entry is named as if it were alone. false with a reason
// when a name cannot be made (an LPSS URI the store refuses), or when taken
// shows that another entry holds a file of this one that no snapshot would
// have let both write (a file of fixed name, or a derived one): the restore
// refuses such an entry. Give dir, the directory as the restore is given
// it, to have the names of views and exclusive databases cut as their
// writer cuts "nonvolatile:<dir>/<name>" (at 254 characters), and false
// when dir is so long that nothing of a name is left; without it they are
// whole.
bool entry_files(const MetatableEntry &e, std::vector<std::string> *names, std::string *err,
                 TakenFiles *taken = nullptr, const std::string *dir = nullptr);

// The name a view's or exclusive database's writer gives the file name in
// dir: "nonvolatile:<dir>/<name>" cut at 254 characters.
std::string name_as_written(const std::string &dir, const std::string &name);

// Decodes one metatable record (key: the URI with its NUL; value: the
// 268-byte record of docs/format.md). A record of another shape is kept
// with well_formed false and, when its value is not 268 bytes, no fields.
void decode_metatable_record(const void *key, uint32_t klen, const void *value, uint32_t vlen,
                             MetatableEntry *e);

// Reads every entry of dir's metatable through the store. The failure mark
// of a snapshot that did not finish is no database entry: it goes to
// *failure when failure is given (a mark too short to decode is kept as a
// malformed entry). The status is that of the store call that failed (0 on
// success).
uint32_t read_metatable(const std::string &dir, std::vector<MetatableEntry> *out,
                        std::optional<FailureMark> *failure = nullptr);

}  // namespace rerido::tool
