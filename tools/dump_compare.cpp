// Comparison of canonical dumps, block by block.
#include "dump_compare.h"

#include "carried_set.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace rerido::tool {

namespace {

constexpr char kHeader[] = "pss_sim dump ";
constexpr char kDatabase[] = "database \"";

// FNV-1a over 64 bits, fed line by line.
void digest_add(DumpBlock *b, const char *p, size_t n) {
    uint64_t h = b->digest;
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
    b->digest = h;
    b->length += n;
}

}  // namespace

bool index_dump(const std::string &path, DumpIndex *out, std::string *err,
                const std::set<std::string> *limited) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        *err = "cannot open dump " + path + ": " + std::strerror(errno);
        return false;
    }
    out->dbs.clear();
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool first = true, ended = false;
    DumpBlock *cur = nullptr;
    bool limit = false;
    while ((n = getline(&line, &cap, f)) >= 0) {
        if (first) {
            first = false;
            if (std::strncmp(line, kHeader, sizeof kHeader - 1) != 0) break;
            continue;
        }
        if (std::strncmp(line, kDatabase, sizeof kDatabase - 1) == 0) {
            std::string text(line, static_cast<size_t>(n)), uri;
            size_t pos = sizeof kDatabase - 2;
            population::unquote_dump_string(text, &pos, &uri);
            cur = &out->dbs[uri];
            limit = limited != nullptr && limited->count(uri) != 0;
            *cur = DumpBlock{0xcbf29ce484222325ull, 0};
        } else if (std::strcmp(line, "end\n") == 0) {
            ended = true;
            cur = nullptr;
            continue;
        }
        if (cur == nullptr) continue;
        if (limit && std::strncmp(line, "  params ", 9) == 0) {
            std::string l = population::limited_params_line(std::string(line, static_cast<size_t>(n)));
            digest_add(cur, l.data(), l.size());
        } else {
            digest_add(cur, line, static_cast<size_t>(n));
        }
    }
    bool read_error = std::ferror(f) != 0;
    std::free(line);
    std::fclose(f);
    if (first || !ended || read_error) {
        *err = "dump " + path + " is " + (read_error ? "unreadable" : "not a complete dump");
        return false;
    }
    return true;
}

std::vector<DumpDifference> compare_dumps(const DumpIndex &before, const DumpIndex &after,
                                          const std::vector<std::string> &uris) {
    std::vector<DumpDifference> diffs;
    for (const std::string &u : uris) {
        auto b = before.dbs.find(u);
        auto a = after.dbs.find(u);
        if (b == before.dbs.end()) {
            diffs.push_back({u, "missing before snapshot"});
        } else if (a == after.dbs.end()) {
            diffs.push_back({u, "missing after restore"});
        } else if (a->second.digest != b->second.digest || a->second.length != b->second.length) {
            diffs.push_back({u, "differs"});
        }
    }
    return diffs;
}

std::vector<std::string> unexpected_in(const DumpIndex &dump, const std::vector<std::string> &uris) {
    std::set<std::string> wanted(uris.begin(), uris.end());
    std::vector<std::string> out;
    for (const auto &[uri, block] : dump.dbs)
        if (!wanted.count(uri)) out.push_back(uri);
    return out;
}

void carried_dump_names(const std::string &uri, bool lsdb, std::vector<std::string> *out) {
    out->push_back(uri);
    if (lsdb) out->push_back(uri + "_LSDB_");
}

}  // namespace rerido::tool
