// What the pieces of the population share: the registries' names, the
// generator of deterministic contents, and the helpers the profiles, the
// population file and the fill all use. Not part of population.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "population.h"

namespace rerido::population::detail {

inline constexpr char kVumRegistry[] = "vum_lpss_registry_db";
inline constexpr char kDmeRegistry[] = "dme_lpss_registry_db";
inline constexpr uint32_t kGlobalLpssFlag = 0x10000u;

uint64_t splitmix(uint64_t x);

// A small fast generator (xorshift64*), seeded through splitmix so that
// neighbouring seeds give unrelated streams.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(splitmix(seed) | 1u) {}
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545f4914f6cdd1dull;
    }
    uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(next() % n); }
};

// Keys a key size can tell apart.
uint64_t key_capacity(uint32_t key_size);
bool is_lsdb(DbKind k);
bool is_lpss(DbKind k);
// "0x80480007 (text)".
std::string status_text(uint32_t st);
// A string as the population file quotes it.
std::string quote(std::string_view s);
// The special-view writes a profile generates for an LSDB (none for one
// given by a file).
void for_each_generated_version(const Population &pop, const DbSpec &db, const VersionFn &fn);

}  // namespace rerido::population::detail
