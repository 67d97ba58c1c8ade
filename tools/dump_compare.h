// Comparison of two canonical dumps of the stand-in's volatile store,
// restricted to the databases a restore is expected to rebuild.
//
// A dump is a sequence of blocks, one per database, each starting with a
// line 'database "<uri>"'; equal databases give equal blocks in any
// process. Each block is reduced to a 64-bit digest and its length, so
// dumps of hundreds of megabytes are compared without holding them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "carried_set.h"

namespace rerido::tool {

struct DumpBlock {
    uint64_t digest = 0;
    uint64_t length = 0;
};

struct DumpIndex {
    std::map<std::string, DumpBlock> dbs;  // by URI as the dump quotes it
};

// How the restore gives back each carried database of a source dump, by
// URI as the dump quotes it.
using CarryForms = std::map<std::string, population::CarryDecision>;

// Reads a dump file; false with a one-line reason when it cannot be read or
// is not a dump. The databases named in forms (may be null) are digested as
// the restore gives them back (population::carried_line).
bool index_dump(const std::string &path, DumpIndex *out, std::string *err,
                const CarryForms *forms = nullptr);

struct DumpDifference {
    std::string uri;
    std::string what;  // "differs", "missing after restore", "missing before snapshot"
};

// Compares the named databases of two dumps; returns those that differ.
std::vector<DumpDifference> compare_dumps(const DumpIndex &before, const DumpIndex &after,
                                          const std::vector<std::string> &uris);

// The databases of a dump that are not among uris: what a restore rebuilt
// beyond the carried set.
std::vector<std::string> unexpected_in(const DumpIndex &dump, const std::vector<std::string> &uris);

// The URIs a dump comparison looks at for one carried database: the
// database itself and, for an LSDB, its base database "<uri>_LSDB_".
void carried_dump_names(const std::string &uri, bool lsdb, std::vector<std::string> *out);

// Walks a dump file line by line: fn gets the URI of the database each
// line belongs to ("" for lines outside a block) and the line with its
// newline. false with a reason when the file cannot be read or is not a
// complete dump.
bool walk_dump(const std::string &path, std::string *err,
               const std::function<void(const std::string &uri, const std::string &line)> &fn);

// Where two dumps first differ inside one database: the entry key as the
// dump quotes it (empty when the database's header lines differ), and what
// differs.
struct FirstDifference {
    std::string uri;
    std::string key;   // e.g. "\"k1\""
    std::string what;  // "value differs", "missing after restore", "type differs", ...
};

// The verdict of an upgrade over the databases it carries: decided from
// the source dump by the one definition of the carried set (carried_set.h),
// compared database by database with the target dump, and every database
// of the target beyond the carried set reported as one that should not be
// there.
struct CarriedComparison {
    std::string error;  // a dump could not be read; nothing compared
    size_t compared = 0;
    std::vector<DumpDifference> diffs;
    // Set when diffs is not empty: the first one down to its key.
    FirstDifference first;
    bool identical() const { return error.empty() && diffs.empty(); }
};
// Progress of a comparison: databases of the carried set compared so far
// of all of them (0 while the source is read) and the bytes of both dumps
// read so far; told at each database and every few hundred kilobytes.
using CompareProgress = std::function<void(uint64_t done, uint64_t total, uint64_t bytes)>;
CarriedComparison compare_carried(const std::string &source_dump, const std::string &target_dump,
                                  const population::CarryRules &rules,
                                  const CompareProgress &progress = {});

}  // namespace rerido::tool
