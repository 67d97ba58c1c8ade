// Internal steps of the shared-database engine, shared by its units.
#pragma once

#include <cstdint>

#include <rerido2vore/rerido2vore.h>

#include "pss_store.h"

namespace rerido::sdb {

// Engine names are formatted into 254-byte buffers: at most 253 characters.
constexpr size_t kNameBuf = 254;
// Longest source or destination URI the engine accepts.
constexpr size_t kMaxUriLen = 248;

// Position inside uri where its base name begins: the text after the first
// ':' and, within that, after the last '/'. Passes checkpoint 253. A uri
// without ':' is taken whole as the rest.
const char *base_name(const char *uri);

// Scheme of a destination or source URI, recognised without regard to case
// for a non-null URI of 1 to 255 characters; Unknown otherwise.
enum class Scheme { Unknown, Volatile, Nonvolatile, Ramfs, Readonly, Sync, Flatfile };
Scheme recognise_scheme(const char *uri);

// Operation lists made for one view replay.
lsdb_op *alloc_mem_for_ops(uint32_t n);
uint32_t lsdb_add2ops(lsdb_op *list, uint32_t index, const pss2_datum_t *key,
                      const pss2_datum_t *val);
void free_mem_for_ops(lsdb_op *list, uint32_t n);

// Reads the 32-bit big-endian number stored under the NUL-terminated key
// name of an open view snapshot.
uint32_t read_special_key(pss2_db_t *h, const char *key, uint32_t *value);

}  // namespace rerido::sdb
