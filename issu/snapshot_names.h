// File names of one snapshot.
//
// Every writer of the snapshot puts its files into one directory. Two
// databases whose files would get the same path there would overwrite each
// other silently, and one of them would be rebuilt from the other's data
// after the upgrade. The snapshot driver therefore keeps the set of paths
// claimed so far (one set per snapshot-all call) and refuses a database
// whose file is already taken, before anything of it is written.
//
// The helpers below format each name exactly as its writer formats it,
// bounds and cuts included, so that two paths compare equal exactly when
// the writers would create the same file.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rerido2vore/rerido2vore.h>

namespace rerido::issu {

// Set of claimed file paths (without scheme), each with the URI of the
// database that claimed it. Memory comes from malloc; nothing throws.
class SnapshotNames {
public:
    SnapshotNames() = default;
    ~SnapshotNames();
    SnapshotNames(const SnapshotNames &) = delete;
    SnapshotNames &operator=(const SnapshotNames &) = delete;

    // URI of the database that claimed path, or nullptr when it is free.
    const char *owner(const char *path) const;
    // Claims path for uri. A path already claimed keeps its first owner.
    // Returns 0, or SDB_ERR_NOMEM when memory runs out.
    uint32_t claim(const char *path, const char *uri);
    size_t size() const { return used_; }

private:
    struct Slot {
        char *path;  // one malloc block: path '\0' uri '\0'
        const char *uri;
    };
    size_t find_slot(const char *path) const;
    uint32_t grow();

    Slot *slots_ = nullptr;
    size_t cap_ = 0;  // a power of two, or 0
    size_t used_ = 0;
};

// The module-log line and status of a refused duplicate: names the first
// owner, the refused URI and the path. Returns PSS2_ERR_EXISTS.
uint32_t refuse_duplicate(const char *func, const char *first_uri, const char *uri,
                          const char *path);

// Checks path for uri: 0 when free, or the refusal of refuse_duplicate.
uint32_t check_free(const SnapshotNames &names, const char *func, const char *uri,
                    const char *path);

// Claims path for uri: 0 when it was free, the refusal of refuse_duplicate
// when it is taken, or SDB_ERR_NOMEM (with a module-log line naming func)
// when memory runs out.
uint32_t claim_file(SnapshotNames &names, const char *func, const char *uri,
                    const char *path);

// "nonvolatile:<dir>/pss2_metatable" in kUriBuf bytes, bound kUriBound;
// false when it had to be cut.
bool format_metatable_uri(char *buf, const char *dir);

// Destination of an exclusive database or view:
// "nonvolatile:<dir>/<last component of uri>" in kUriBuf bytes, bound
// kUriBound.
void format_excl_destination(char *buf, const char *dir, const char *uri);

// The two files of an LSDB snapshot as the LSDB engine names them, given the
// URI of the database (no scheme) and the snapshot directory: the view
// snapshot "<dst>/<base name of src>" and the base snapshot
// "<dst>/<base name of src_LSDB_>", where src is "volatile:<uri>" and dst
// "nonvolatile:<dir>" as write_lsdb_snapshot formats them. Each buffer has
// kLsdbNameBuf bytes.
constexpr size_t kLsdbNameBuf = 254;
void format_lsdb_names(char *view, char *base, const char *uri, const char *dir);

// The path part of a formatted URI: the text after its first ':'.
const char *path_of(const char *uri);

}  // namespace rerido::issu
