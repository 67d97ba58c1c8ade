// Records per version of one LSDB snapshot (see sdb_gsync_versions.h).
#include "infra/pss/shared/sdb_gsync_versions.h"

#include <cstdlib>
#include <cstring>

#include "infra/pss/shared/sdb_gsync.h"

namespace rerido::sdb {

// Counts records per version: add() looks up the slot, has grow() double the table before it
// passes half full, and after one refusal takes no new versions.
uint32_t g_version_slots_max = 1u << 17;

VersionCounts::VersionCounts() : slots_(inline_), cap_(kInlineSlots), used_(0) {
    std::memset(inline_, 0, sizeof inline_);
}

VersionCounts::~VersionCounts() {
    if (slots_ != inline_) free(slots_);
}

// The probe ends because add() keeps at least half the slots empty.
VersionCounts::Slot *VersionCounts::find(uint32_t version) {
    // Fibonacci hashing spreads consecutive versions over the table.
    uint32_t mask = cap_ - 1;
    uint32_t i = (version * 2654435769u) & mask;
    while (slots_[i].version != 0 && slots_[i].version != version) i = (i + 1) & mask;
    return &slots_[i];
}

bool VersionCounts::grow() {
    uint32_t cap = cap_ * 2;
    if (cap > g_version_slots_max) return false;
    auto *slots = static_cast<Slot *>(sdb_malloc(size_t{cap} * sizeof(Slot)));
    if (slots == nullptr) return false;
    std::memset(slots, 0, size_t{cap} * sizeof(Slot));
    Slot *old = slots_;
    uint32_t old_cap = cap_;
    // find() probes through slots_ and cap_, so both switch before the old entries are rehashed.
    slots_ = slots;
    cap_ = cap;
    for (uint32_t i = 0; i < old_cap; ++i)
        if (old[i].version != 0) *find(old[i].version) = old[i];
    if (old != inline_) free(old);
    return true;
}

uint32_t VersionCounts::add(uint32_t version) {
    Slot *s = find(version);
    if (s->version == 0) {
        // With 256 slots, the 128th version needs 256 and fits; the 129th needs 258 and grows the
        // table to 512.
        uint64_t need = 2 * (uint64_t{used_} + 1);
        bool full = need > cap_;
        if (incomplete_ || need > g_version_slots_max || (full && !grow())) {
            incomplete_ = true;
            return 0;
        }
        // grow() moved the entries, so s still points into the old table.
        if (full) s = find(version);
        s->version = version;
        ++used_;
    }
    return ++s->count;
}

}  // namespace rerido::sdb
