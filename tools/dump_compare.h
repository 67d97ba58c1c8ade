// Comparison of two canonical dumps of the stand-in's volatile store,
// restricted to the databases a restore is expected to rebuild.
//
// A dump is a sequence of blocks, one per database, each starting with a
// line 'database "<uri>"'; equal databases give equal blocks in any
// process. Each block is reduced to a 64-bit digest and its length, so
// dumps of hundreds of megabytes are compared without holding them.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rerido::tool {

struct DumpBlock {
    uint64_t digest = 0;
    uint64_t length = 0;
};

struct DumpIndex {
    std::map<std::string, DumpBlock> dbs;  // by URI as the dump quotes it
};

// Reads a dump file; false with a one-line reason when it cannot be read or
// is not a dump. The databases named in limited (may be null) are digested
// with the parameter record the snapshot gives their files.
bool index_dump(const std::string &path, DumpIndex *out, std::string *err,
                const std::set<std::string> *limited = nullptr);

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

}  // namespace rerido::tool
