// Records per version of one LSDB snapshot, counted while the writer walks
// the special view key by key (so versions interleave), to refuse a version
// that no replay could apply: a replay applies one version as one
// operation list of at most LSDB_OPS_MAX operations.
#pragma once

#include <cstdint>

namespace rerido::sdb {

// Most slots the table of one snapshot grows to (1 MiB of slots): a test
// may lower it to reach the exact fallback with a small history.
extern uint32_t g_version_slots_max;

// An open-addressing table of (version, count), kept at most half full.
// It starts in place, grows on the engine's heap up to g_version_slots_max
// slots and, past that or when the heap refuses, stops taking new
// versions: the caller then checks the written view snapshot instead
// (its record keys sort by big-endian version, so one walk counts each
// version's records exactly). Version 0 is the empty slot; the writer
// refuses version 0 before counting it.
class VersionCounts {
public:
    VersionCounts();
    ~VersionCounts();
    VersionCounts(const VersionCounts &) = delete;
    VersionCounts &operator=(const VersionCounts &) = delete;

    // Counts one more record of version. Gives the version's count so far,
    // or 0 when the table has no room for a version it does not hold.
    uint32_t add(uint32_t version);
    // True once a version went uncounted: only a check of the written view
    // snapshot tells then whether a version holds too many records.
    bool incomplete() const { return incomplete_; }

private:
    struct Slot {
        uint32_t version;
        uint32_t count;
    };
    static constexpr uint32_t kInlineSlots = 256;

    Slot *find(uint32_t version);
    bool grow();

    Slot inline_[kInlineSlots];
    Slot *slots_;
    uint32_t cap_;   // slots, a power of two
    uint32_t used_;  // versions held
    bool incomplete_ = false;
};

}  // namespace rerido::sdb
