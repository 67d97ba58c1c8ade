// The layout of an LSDB view snapshot, the file the LSDB writer fills and
// the view replay reads, shared with the tools and tests that decode one.
//
// Records: the three special records below (keys with their terminating
// NUL, values one 32-bit number), then one view record per key and version
// of the special view: key = version, flags (bit 0: deleted), each 32 bits
// most significant byte first, then the view key; value = the key's value
// at that version, or one byte for a deletion.
#pragma once

#include <cstdint>

#include <rerido2vore/types.h>

namespace rerido::view_snapshot {

inline constexpr char kCurrTokenKey[] = "lsdb_curr_token_lsdb";
inline constexpr char kLastCommitKey[] = "lsdb_last_commit_lsdb";
inline constexpr char kNrKeysKey[] = "lsdb_nr_keys_spcl_view_lsdb";
static_assert(sizeof kCurrTokenKey == 21 && sizeof kLastCommitKey == 22 && sizeof kNrKeysKey == 28);

// A view record's header before the view key, and its deleted flag.
inline constexpr uint32_t kRecordHeader = 8;
inline constexpr uint32_t kDeletedFlag = 1;

// The parameter record a view snapshot is created with, whatever its
// source: the default record with maxkeysz 512 and maxvalsz 4096.
inline constexpr uint32_t kMaxKeySize = 512;
inline constexpr uint32_t kMaxValueSize = 4096;
inline pss2_params_t params() {
    pss2_params_t p = PSS2_PARAMS_DEFAULT_INIT;
    p.maxkeysz = kMaxKeySize;
    p.maxvalsz = kMaxValueSize;
    return p;
}

}  // namespace rerido::view_snapshot
