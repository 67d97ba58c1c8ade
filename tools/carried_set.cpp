// The carried set, decided from a canonical dump of the source store.
#include "carried_set.h"

#include <rerido2vore/rerido2vore.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "pss_sim.h"

namespace rerido::population {

namespace {

constexpr char kDumpHeader[] = "pss_sim dump ";
constexpr char kDatabase[] = "database \"";
constexpr char kVumRegistry[] = "vum_lpss_registry_db";
constexpr char kSkeyview[] = "_SKEYVIEW_";
constexpr char kLsdbSuffix[] = "_LSDB_";
constexpr uint32_t kGlobalFlag = 0x10000u;
constexpr uint32_t kTypeCodeMask = 0xffffu;
// Registry keys the snapshot's LPSS step handles at most.
constexpr size_t kMaxRegistryKey = 219;
// What the exclusive-database snapshot keeps of a parameter record.
constexpr uint32_t kSnapshotMaxKey = 2048, kSnapshotMaxVal = 65000, kSnapshotMaxndkey = 26;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool unquote_dump_string(const std::string &text, size_t *pos, std::string *out) {
    size_t i = *pos;
    if (i >= text.size() || text[i] != '"') return false;
    out->clear();
    for (++i; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (++i >= text.size()) return false;
        if (text[i] == 'x') {
            if (i + 2 >= text.size()) return false;
            int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
            if (h < 0 || l < 0) return false;
            out->push_back(static_cast<char>(h * 16 + l));
            i += 2;
        } else {
            out->push_back(text[i]);
        }
    }
    return false;
}

namespace {

// One registry entry: the LPSS URI and the flags word of its value.
struct RegistryEntry {
    uint32_t flags = 0;
    uint32_t owner = 0;
    bool has_owner = false;
};

// Entries of a registry block: lines '    "key" "value"'.
std::map<std::string, RegistryEntry> registry_entries(const DumpedDb &db) {
    std::map<std::string, RegistryEntry> out;
    std::istringstream in(db.block);
    std::string line, key, val;
    while (std::getline(in, line)) {
        if (line.compare(0, 5, "    \"") != 0) continue;
        size_t pos = 4;
        if (!unquote_dump_string(line, &pos, &key) || pos >= line.size() || line[pos] != ' ')
            continue;
        ++pos;
        if (!unquote_dump_string(line, &pos, &val)) continue;
        RegistryEntry e;
        if (val.size() >= 4) std::memcpy(&e.flags, val.data(), 4);
        if (val.size() >= 8) {
            std::memcpy(&e.owner, val.data() + 4, 4);
            e.has_owner = true;
        }
        out[key] = e;
    }
    return out;
}

bool ends_with(const std::string &s, const char *suffix) {
    size_t n = std::strlen(suffix);
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// Whether the filter hands the database to its writer.
bool filter_passes(const std::string &uri, const CarryRules &r) {
    if (!r.has_pattern) return true;
    bool begins = uri.find(r.pattern) == 0;
    if (r.filter_mode == 1) return !begins;
    if (r.filter_mode == 2) return begins;
    return true;
}

// The block as the restore rebuilds it, line by line.
std::string carried_block(const std::string &block, const CarryDecision &d) {
    std::string out;
    for (size_t start = 0; start < block.size();) {
        size_t end = block.find('\n', start);
        end = end == std::string::npos ? block.size() : end + 1;
        const std::string line = block.substr(start, end - start);
        const bool nl = !line.empty() && line.back() == '\n';
        out += carried_line(nl ? line.substr(0, line.size() - 1) : line, d);
        if (nl) out += '\n';
        start = end;
    }
    return out;
}

bool is_fast_list_uri(const std::string &uri) {
    for (int n = 1; n <= 9; ++n)
        if (uri == "/dev/shm/ipfib_vobj_vdc_" + std::to_string(n) + "_lpss") return true;
    return false;
}

// The owner the fast list gives uri, which the fast pass records and the
// restore rebuilds it with; false when the list does not name it.
bool fast_list_owner(const std::string &uri, uint32_t *owner) {
    for (size_t e = 0;
         e < LPSS_FAST_TABLE_ENTRIES && fast_snapshot_for_lpss_uri_table[e].owner != 0; ++e) {
        const lpss_fast_snapshot_entry &entry = fast_snapshot_for_lpss_uri_table[e];
        for (size_t u = 0; u < LPSS_FAST_URIS_PER_ENTRY && entry.uris[u] != nullptr; ++u) {
            if (uri == entry.uris[u]) {
                *owner = entry.owner;
                return true;
            }
        }
    }
    return false;
}

// The decision for one database that is not an LSDB's base.
CarryDecision decide(const DumpedDb &db, const CarryRules &rules,
                     const std::map<std::string, RegistryEntry> &vum) {
    CarryDecision d;
    d.name = db.name;
    uint32_t code = db.raw_type & kTypeCodeMask;
    auto out = [&](const char *why) {
        d.reason = why;
        return d;
    };
    if (db.name.find(kSkeyview) != std::string::npos) return out("name holds _SKEYVIEW_");
    if (code == 9) {
        // The registry pass skips the LPSS registry by name; the DME registry
        // is an LPSS database like any other, carried when a list names it.
        if (db.name == kVumRegistry) return out("LPSS registry");
        // The fast pass reads the database's own type word and leaves a
        // global one out; the registry pass trusts the registry entry's
        // flags word, so a global database listed there unflagged is
        // carried by that pass.
        const bool global_type = (db.raw_type & kGlobalFlag) != 0;
        auto it = vum.find(db.name);
        // Each pass records the owner its list gives, and the restore
        // rebuilds the database with that one.
        if (rules.flat_files && is_fast_list_uri(db.name) && !global_type) {
            d.carried = true;
            d.owner_restored = fast_list_owner(db.name, &d.restored_owner);
            return d;
        }
        if (it == vum.end())
            return out(global_type ? "global LPSS database" : "LPSS database listed nowhere");
        if (it->second.flags & kGlobalFlag) return out("global registry entry");
        if (db.name.size() > kMaxRegistryKey) return out("registry key too long");
        d.carried = true;
        d.owner_restored = it->second.has_owner;
        d.restored_owner = it->second.owner;
        return d;
    }
    if (!filter_passes(db.name, rules)) return out("left out by the filter");
    switch (code) {
        case 5: return out("GSDB");
        case 6: return out("type 6");
        case 2:
        case 3:
        case 4:
        case 7: d.carried = true; return d;
        default: return out("no writer");
    }
}

}  // namespace

std::string limited_params_line(const std::string &line) {
    unsigned v[6];
    if (std::sscanf(line.c_str(), "  params %u %u %u %u %u %u", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5]) != 6)
        return line;
    if (v[0] > kSnapshotMaxKey) v[0] = kSnapshotMaxKey;
    if (v[1] > kSnapshotMaxVal) v[1] = kSnapshotMaxVal;
    v[2] = kSnapshotMaxndkey;
    char out[160];
    std::snprintf(out, sizeof out, "  params %u %u %u %u %u %u", v[0], v[1], v[2], v[3], v[4],
                  v[5]);
    return out + line.substr(line.find_last_of("0123456789") + 1);
}

std::string carried_line(const std::string &line, const CarryDecision &d) {
    if (d.limited_params && line.rfind("  params ", 0) == 0) return limited_params_line(line);
    if (d.owner_restored && line.rfind("  type ", 0) == 0) {
        const size_t at = line.find(" uuid ");
        if (at == std::string::npos) return line;
        const size_t digits = at + 6;
        size_t end = digits;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
        std::string out(line, 0, digits);
        out.append(std::to_string(d.restored_owner)).append(line, end, std::string::npos);
        return out;
    }
    return line;
}

bool parse_dump(const std::string &text, std::vector<DumpedDb> *out, std::string *err) {
    out->clear();
    if (text.compare(0, sizeof kDumpHeader - 1, kDumpHeader) != 0) {
        *err = "not a dump (no header line)";
        return false;
    }
    size_t pos = text.find('\n');
    bool ended = false;
    while (pos != std::string::npos && pos + 1 < text.size()) {
        size_t start = pos + 1;
        size_t eol = text.find('\n', start);
        if (eol == std::string::npos) break;
        if (text.compare(start, eol - start, "end") == 0) {
            ended = eol + 1 == text.size();
            break;
        }
        if (text.compare(start, sizeof kDatabase - 1, kDatabase) != 0) {
            if (out->empty()) break;
            out->back().block.append(text, start, eol + 1 - start);
            pos = eol;
            continue;
        }
        DumpedDb db;
        size_t q = start + sizeof kDatabase - 2;
        if (!unquote_dump_string(text, &q, &db.name)) break;
        db.block.assign(text, start, eol + 1 - start);
        size_t next = text.find('\n', eol + 1);
        unsigned type = 0, code = 0, uuid = 0;
        if (next == std::string::npos ||
            std::sscanf(text.c_str() + eol + 1, "  type 0x%x code %u uuid %u", &type, &code,
                        &uuid) != 3)
            break;
        db.raw_type = type;
        db.uuid = uuid;
        out->push_back(std::move(db));
        pos = eol;
    }
    if (!ended) {
        *err = "not a complete dump";
        return false;
    }
    return true;
}

std::vector<CarryDecision> carry_decisions(const std::vector<DumpedDb> &dbs,
                                           const CarryRules &rules) {
    std::map<std::string, const DumpedDb *> by_name;
    std::map<std::string, RegistryEntry> vum;
    for (const DumpedDb &db : dbs) {
        by_name[db.name] = &db;
        if (db.name == kVumRegistry) vum = registry_entries(db);
    }
    std::vector<CarryDecision> all;
    for (const DumpedDb &db : dbs) {
        // An LSDB's base database goes where its LSDB goes.
        const DumpedDb *owner = nullptr;
        if (ends_with(db.name, kLsdbSuffix)) {
            auto it = by_name.find(db.name.substr(0, db.name.size() - (sizeof kLsdbSuffix - 1)));
            if (it != by_name.end() && (it->second->raw_type & kTypeCodeMask) == 4)
                owner = it->second;
        }
        CarryDecision d = decide(owner ? *owner : db, rules, vum);
        d.name = db.name;
        uint32_t code = db.raw_type & kTypeCodeMask;
        d.limited_params = d.carried && owner == nullptr && (code == 2 || code == 3);
        // The base snapshot keeps no owner: the restore creates the base with
        // the LSDB's.
        if (d.carried && owner != nullptr) {
            d.owner_restored = true;
            d.restored_owner = owner->uuid;
        }
        all.push_back(std::move(d));
    }
    return all;
}

bool carried_set(const std::string &source_dump, const CarryRules &rules, std::string *carried_dump,
                 std::vector<CarryDecision> *decisions, std::string *err) {
    std::vector<DumpedDb> dbs;
    if (!parse_dump(source_dump, &dbs, err)) return false;
    std::vector<CarryDecision> all = carry_decisions(dbs, rules);
    std::string text = source_dump.substr(0, source_dump.find('\n') + 1);
    for (size_t i = 0; i < dbs.size(); ++i)
        if (all[i].carried) text += carried_block(dbs[i].block, all[i]);
    text += "end\n";
    if (carried_dump) *carried_dump = std::move(text);
    if (decisions) *decisions = std::move(all);
    return true;
}

bool carry_decisions_of_file(const std::string &path, const CarryRules &rules,
                             std::vector<CarryDecision> *decisions, std::string *err) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        *err = "cannot open dump " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<DumpedDb> dbs;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool first = true, ended = false, keep = false;
    while ((n = getline(&line, &cap, f)) >= 0) {
        std::string l(line, static_cast<size_t>(n));
        if (first) {
            first = false;
            if (l.compare(0, sizeof kDumpHeader - 1, kDumpHeader) != 0) break;
            continue;
        }
        if (l == "end\n") {
            ended = true;
            break;
        }
        if (l.compare(0, sizeof kDatabase - 1, kDatabase) == 0) {
            DumpedDb db;
            size_t q = sizeof kDatabase - 2;
            if (!unquote_dump_string(l, &q, &db.name)) break;
            keep = db.name == kVumRegistry;
            dbs.push_back(std::move(db));
        } else if (!dbs.empty()) {
            unsigned type, code, uuid;
            if (std::sscanf(l.c_str(), "  type 0x%x code %u uuid %u", &type, &code, &uuid) == 3) {
                dbs.back().raw_type = type;
                dbs.back().uuid = uuid;
            }
        }
        if (keep && !dbs.empty()) dbs.back().block += l;
    }
    std::free(line);
    std::fclose(f);
    if (!ended) {
        *err = "dump " + path + " is not a complete dump";
        return false;
    }
    *decisions = carry_decisions(dbs, rules);
    return true;
}

bool read_text_file(const std::string &path, std::string *out, std::string *err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *err = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

bool carried_set_of_store(const CarryRules &rules, std::string *carried_dump,
                          std::vector<CarryDecision> *decisions, std::string *err) {
    char path[] = "/tmp/rerido-carried-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        *err = std::string("cannot create a temporary file: ") + std::strerror(errno);
        return false;
    }
    close(fd);
    std::string text;
    uint32_t st = pss_sim_dump(path);
    bool ok = st == 0 && read_text_file(path, &text, err);
    unlink(path);
    if (st != 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "pss_sim_dump failed: 0x%x", st);
        *err = buf;
        return false;
    }
    return ok && carried_set(text, rules, carried_dump, decisions, err);
}

}  // namespace rerido::population
