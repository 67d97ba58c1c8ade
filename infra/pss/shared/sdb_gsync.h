// Internal steps of the shared-database engine, shared by its units.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rerido2vore/rerido2vore.h>

#include "handle_guard.h"
#include "name_format.h"
#include "pss_store.h"
#include "view_snapshot_layout.h"

namespace rerido::sdb {

using rerido::DbGuard;

// Engine names are formatted into 254-byte buffers: at most 253 characters.
constexpr size_t kNameBuf = 254;
// Longest source or destination URI the engine accepts.
constexpr size_t kMaxUriLen = 248;

// Keys of the three special records of a view snapshot, NUL included in
// their lengths (view_snapshot_layout.h).
using view_snapshot::kCurrTokenKey;
using view_snapshot::kLastCommitKey;
using view_snapshot::kNrKeysKey;

// True for the key of one of the three special records (NUL included):
// the records of a view snapshot that are not view records.
bool is_special_record(const pss2_datum_t &key);

// A view record's key starts with this header: version, then flags (bit 0:
// deleted), each 32 bits, most significant byte first. A view snapshot
// holds one view record per key and version (the last entry where the
// special view holds several), versions from 1 up, at most LSDB_OPS_MAX
// records of one version: what one replay batch can commit.
using view_snapshot::kDeletedFlag;
using view_snapshot::kRecordHeader;
// In a value length reported by the special view, bit 31 marks a deletion.
constexpr uint32_t kLenDeletedBit = 0x80000000u;

// Most records an operation list of one replay holds: one more than a
// submission may carry, so that an oversized batch is refused by the
// submission rather than overrunning the list.
constexpr uint32_t kMaxListRecords = LSDB_OPS_MAX + 1;

// Every heap allocation of the engine goes through this pointer (malloc by
// default), so tests can make the k-th allocation fail.
using MallocFn = void *(*)(size_t size);
extern MallocFn g_malloc;
inline void *sdb_malloc(size_t size) {
    return g_malloc(size);
}

// Names are formatted by rerido::format_name into kNameBuf bytes; a name
// that needs more than kNameBuf - 1 characters would name another database
// (or the sibling snapshot file), so callers refuse it.
using rerido::format_name;

// Closes a database a step wrote into and gives the step's result, by the
// rule of DbGuard::close_written, with the engine's trace line "<step>:
// failed to close <name>. err <text>".
uint32_t close_written(DbGuard &h, const char *step, const char *name, uint32_t st);

// syserr2str / pss2_type2str, never null.
const char *status_text(uint32_t status);
const char *type_text(uint32_t type);
// A string for a trace line: "(null)" for an absent one.
inline const char *or_null(const char *s) {
    return s != nullptr ? s : "(null)";
}

// Position inside uri where its base name begins: the text after the first
// ':' and, within that, after the last '/'. Passes checkpoint 253. A uri
// without ':' is taken whole as the rest.
const char *base_name(const char *uri);

// The LSDB snapshot writer and reader with the two files
// named after stem (the view snapshot "<dir>/<stem>", the base snapshot
// "<dir>/<stem>_LSDB_"); the exported entry points pass the base name of the
// LSDB's URI. The upgrade snapshot gives a stem of its own to an LSDB whose
// base name another database's files already use.
// is_global_pss, also giving the status of the type query in *status (may
// be nullptr): a database whose type could not be read answers "not
// global" there, which a writer must not take as a local database's answer.
int32_t classify_global(const char *uri, uint32_t *uuid, uint32_t *status);

uint32_t write_snapshot_as(const char *src, const char *dst, uint32_t uuid, const char *stem);
uint32_t read_snapshot_as(const char *dst, const char *src, uint32_t uuid, const char *stem);

// Scheme of a destination or source URI, recognised without regard to case
// for a non-null URI of 1 to 255 characters; Unknown otherwise.
enum class Scheme { Unknown, Volatile, Nonvolatile, Ramfs, Readonly, Sync, Flatfile };
Scheme recognise_scheme(const char *uri);

// Operation lists made for one view replay.
lsdb_op *alloc_mem_for_ops(uint32_t n);
uint32_t lsdb_add2ops(lsdb_op *list, uint32_t index, const pss2_datum_t *key,
                      const pss2_datum_t *val);
void free_mem_for_ops(lsdb_op *list, uint32_t n);

// The view replay of gsync_read_lsdb_view. A missing view snapshot is no
// error unless view_required: the LSDB reader passes true, since the writer
// always writes the view snapshot beside the base snapshot, so its absence
// there means a damaged directory (the open's not-found status is then the
// result, with a trace line naming the file). stem names the view snapshot
// (nullptr: the base name of lsdb), as for read_snapshot_as.
uint32_t replay_lsdb_view(const char *lsdb, const char *dir, uint32_t uuid, bool view_required,
                          const char *stem = nullptr);

// Reads the 32-bit big-endian number stored under the NUL-terminated key
// name of an open view snapshot.
uint32_t read_special_key(pss2_db_t *h, const char *key, uint32_t *value);

}  // namespace rerido::sdb
