// Population summaries as the tool prints them.
#include "population_report.h"

#include <string>

namespace rerido::tool {

using population::DbKind;
using population::kKindCount;

// The loop index serves both as the position in by_kind and as the DbKind value, so the enum has
// to run from 0 without holes up to kKindCount.
void print_population_table(const population::Summary &s, FILE *out) {
    Table t({"KIND", "CARRIED", "DATABASES", "KEYS", "BYTES"}, {false, false, true, true, true});
    for (int k = 0; k < kKindCount; ++k) {
        const population::KindTotals &v = s.by_kind[k];
        // Kinds without databases get no row, but the two total rows below are printed even when
        // they are zero.
        if (v.databases == 0) continue;
        DbKind kind = static_cast<DbKind>(k);
        t.add({population::kind_name(kind), population::kind_is_carried(kind) ? "yes" : "no",
               std::to_string(v.databases), std::to_string(v.keys), std::to_string(v.bytes)});
    }
    // The totals come from the summary and are not added up here; the CARRIED cell stays blank
    // because the row is not a kind.
    t.add({"carried", "", std::to_string(s.carried.databases), std::to_string(s.carried.keys),
           std::to_string(s.carried.bytes)});
    t.add({"all", "", std::to_string(s.all.databases), std::to_string(s.all.keys),
           std::to_string(s.all.bytes)});
    t.print(out);
}

void json_population(Json &j, const char *key, const population::Summary &s) {
    j.begin_object(key);
    j.begin_array("kinds");
    for (int k = 0; k < kKindCount; ++k) {
        const population::KindTotals &v = s.by_kind[k];
        // Empty kinds are missing from the array, so a reader has to take an absent kind as zero.
        if (v.databases == 0) continue;
        DbKind kind = static_cast<DbKind>(k);
        j.begin_object()
            .str("kind", population::kind_name(kind))
            .boolean("carried", population::kind_is_carried(kind))
            .num("databases", v.databases)
            .num("keys", v.keys)
            .num("bytes", v.bytes)
            .end_object();
    }
    // The array has to be closed before the totals, which are members of the outer object beside
    // "kinds".
    j.end_array();
    j.begin_object("carried")
        .num("databases", s.carried.databases)
        .num("keys", s.carried.keys)
        .num("bytes", s.carried.bytes)
        .end_object();
    j.begin_object("all")
        .num("databases", s.all.databases)
        .num("keys", s.all.keys)
        .num("bytes", s.all.bytes)
        .end_object();
    j.end_object();
}

}  // namespace rerido::tool
