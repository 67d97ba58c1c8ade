// Nonvolatile databases and flat files behind a database handle: opening
// (create truncates at once, open loads and checks the whole file),
// streaming a copy into the file, and persisting at close.
#pragma once

#include <cstdint>

#include "sim_state.h"

namespace pss_sim {

// Opens path (scheme nonvolatile: or flat file) in mode 1, 2 or 0x12 and
// fills h's file state and entries.
uint32_t open_file_handle(DbHandle &h, Scheme scheme, const std::string &path, uint32_t mode,
                          uint32_t uuid, const pss2_params_t *params);
// Replaces the file handle's entries by src's table, streaming them into
// the file's writer; params is the record the file then carries, flags the
// flag bits its type word then carries. A flat file filled from a volatile
// database (src_db) names it (and its whole type word) as its target.
uint32_t stream_into_file(DbHandle &dst, const std::shared_ptr<Table> &src,
                          const pss2_params_t &params, const Db *src_db, uint32_t flags);
// Writes what the handle changed and gives the file its end mark.
uint32_t persist_file(DbHandle &h);
// Marks the handle's entries as changed after a store or delete.
void file_changed(DbHandle &h);

}  // namespace pss_sim
