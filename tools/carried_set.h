// The carried set: which databases of a source store an upgrade carries,
// and the canonical dump a restore of a successful snapshot must give.
//
// It is computed from the source store alone (its canonical dump,
// pss_sim_dump), by the rules of docs/format.md ("The carried set"), never
// from what a snapshot wrote or recorded: the test oracle, `demo` and a
// dump comparison all use this one definition.
//
// Left out on purpose: GSDBs (type 5), type 6, every database whose name
// holds "_SKEYVIEW_" (of any type, with its LSDB base), the LPSS registries
// themselves, global LPSS databases (flag 0x10000 in the type word) and
// entries the registry marks global, LPSS databases neither the fast list
// (when flat files are allowed) nor the registry lists, and what the
// caller's filter leaves out. Exclusive databases and views come back with
// the snapshot's limited parameter record (maxkeysz at most 2048, maxvalsz
// at most 65000, maxndkey 26).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rerido::population {

// The caller's side of a snapshot that decides what is carried.
struct CarryRules {
    bool has_pattern = false;  // no pattern: the filter passes everything
    std::string pattern;
    int32_t filter_mode = 0;  // 1: leave out URIs beginning with pattern; 2: keep only those
    bool flat_files = true;   // the target version allows flat files (the fast list runs)
};

// One database of a canonical dump.
struct DumpedDb {
    std::string name;  // unescaped
    uint32_t raw_type = 0;
    uint32_t uuid = 0;
    std::string block;  // its lines in the dump, as written
};

// A canonical dump split into its databases; false when text is not a
// complete dump.
bool parse_dump(const std::string &text, std::vector<DumpedDb> *out, std::string *err);

// Why a database of the source is or is not carried.
struct CarryDecision {
    std::string name;
    bool carried = false;
    std::string reason;  // for a database left out: which rule
    // Carried with the snapshot's limited parameter record (exclusive
    // databases and views).
    bool limited_params = false;
    // Rebuilt by the restore with another owner than its own (restored_owner):
    // an LSDB's base database takes its LSDB's, an LPSS database the one its
    // list (the fast list or the LPSS registry) gives.
    bool owner_restored = false;
    uint32_t restored_owner = 0;
};

// A line of a carried database's block in the source's dump as the restore
// gives it back: the "  params" line limited (limited_params), the owner in
// the "  type" line restored_owner (owner_restored); any other line unchanged.
std::string carried_line(const std::string &line, const CarryDecision &d);

// Decides every database of a parsed dump (blocks are needed only for the
// registry "vum_lpss_registry_db").
std::vector<CarryDecision> carry_decisions(const std::vector<DumpedDb> &dbs,
                                           const CarryRules &rules);
// The same from a dump file, read line by line so that dumps of any size
// are decided without holding them.
bool carry_decisions_of_file(const std::string &path, const CarryRules &rules,
                             std::vector<CarryDecision> *decisions, std::string *err);

// Decides every database of a source dump; the carried ones' blocks, in
// dump order (with the limited parameter record where the snapshot limits
// it), framed as a dump, go to *carried_dump. A database whose type has no
// writer (0, 1, 8 and above) that the filter passes makes the snapshot
// refuse: it is listed with carried false and reason "no writer".
bool carried_set(const std::string &source_dump, const CarryRules &rules, std::string *carried_dump,
                 std::vector<CarryDecision> *decisions, std::string *err);

// The same for the stand-in's store of this process, dumped first.
bool carried_set_of_store(const CarryRules &rules, std::string *carried_dump,
                          std::vector<CarryDecision> *decisions, std::string *err);

// A dump's "  params ..." line as the snapshot limits it (anything after
// the numbers, such as the newline, kept).
std::string limited_params_line(const std::string &line);

// Reads a quoted string of a dump (escapes \\ \" \xHH) starting at
// text[*pos] == '"'; *pos moves past the closing quote. False when malformed.
bool unquote_dump_string(const std::string &text, size_t *pos, std::string *out);

// A whole file into text; false with a reason.
bool read_text_file(const std::string &path, std::string *out, std::string *err);

}  // namespace rerido::population
