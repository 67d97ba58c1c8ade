// Comparison of canonical dumps, block by block.
#include "dump_compare.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

namespace rerido::tool {

namespace {

constexpr char kHeader[] = "pss_sim dump ";
constexpr char kDatabase[] = "database \"";
// This prefix and the entry indent end with the opening quote, so sizeof minus 2 (the NUL and one
// step back) is the quote's index: 9 here, 4 for an entry.
constexpr char kEntryIndent[] = "    \"";
constexpr uint64_t kDigestStart = 0xcbf29ce484222325ull;
// Bytes read between two reports of a comparison's progress inside one
// database.
constexpr uint64_t kProgressBytes = uint64_t{256} << 10;

// FNV-1a over 64 bits, fed line by line.
void digest_add(DumpBlock *b, const std::string &line) {
    uint64_t h = b->digest;
    // The cast keeps bytes above 0x7f from being sign-extended into the upper bits of the hash.
    // Lines arrive with their newline, so feeding them one at a time gives the same digest as the
    // whole block at once.
    for (char c : line) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    b->digest = h;
    b->length += line.size();
}

// A line as the comparison takes it: as the restore gives it back when
// form (may be null) says how.
std::string compared_line(const std::string &line, const population::CarryDecision *form) {
    return form != nullptr ? population::carried_line(line, *form) : line;
}

// The result points into the map, so forms must outlive its use; null means the lines are compared
// just as they stand.
const population::CarryDecision *form_of(const CarryForms *forms, const std::string &uri) {
    if (forms == nullptr) return nullptr;
    auto it = forms->find(uri);
    return it != forms->end() ? &it->second : nullptr;
}

// The lines of one database's block, as the comparison takes them.
bool block_lines(const std::string &path, const std::string &uri,
                 const population::CarryDecision *form, std::vector<std::string> *out,
                 std::string *err) {
    // This holds a whole block in memory, unlike the digests, so compare_carried calls it for the
    // first differing database alone.
    out->clear();
    return walk_dump(path, err, [&](const std::string &u, const std::string &line) {
        if (u == uri) out->push_back(compared_line(line, form));
    });
}

bool is_entry_line(const std::string &l) {
    return l.rfind(kEntryIndent, 0) == 0;
}

// The quoted key at the start of an entry line.
std::string entry_key(const std::string &l) {
    size_t pos = sizeof kEntryIndent - 2;
    std::string raw;
    const size_t start = pos;
    // A key that cannot be unquoted is replaced by the rest of the line, so the difference still
    // has something to name. Otherwise the text is cut where unquoting stopped and keeps its
    // quotes and escapes.
    if (!population::unquote_dump_string(l, &pos, &raw)) return l.substr(start);
    return l.substr(start, pos - start);
}

// The first line where two blocks differ, the count lines aside (they
// differ whenever an entry does, which says less).
FirstDifference first_difference(const std::string &uri, const std::vector<std::string> &b,
                                 const std::vector<std::string> &a) {
    // Count lines are skipped on each side separately, so one that stands in a single block does
    // not push the two indexes out of step.
    auto counted = [](const std::string &l) {
        return l.rfind("  entries ", 0) == 0 || l.rfind("  view keys ", 0) == 0;
    };
    FirstDifference d{uri, "", ""};
    std::string last_key;  // of the last entry or view key both have
    size_t i = 0, j = 0;
    for (;;) {
        while (i < b.size() && counted(b[i])) ++i;
        while (j < a.size() && counted(a[j])) ++j;
        // Both sides ran out with no other difference, so the count lines skipped above are what
        // made the digests differ.
        if (i == b.size() && j == a.size()) {
            d.what = "entry counts differ";
            return d;
        }
        if (i == b.size() || j == a.size() || b[i] != a[j]) break;
        // Version lines carry no key of their own; the last matching entry line supplies it if the
        // blocks part at one of them.
        if (is_entry_line(b[i])) last_key = entry_key(b[i]);
        ++i, ++j;
    }
    const std::string *lb = i < b.size() ? &b[i] : nullptr, *la = j < a.size() ? &a[j] : nullptr;
    // A side that has run out counts as standing at an entry, so surplus entries on the other side
    // are reported by key rather than as a header difference.
    const bool entry_b = lb == nullptr || is_entry_line(*lb),
               entry_a = la == nullptr || is_entry_line(*la);
    // The verdict rests on entries standing in ascending order of their quoted keys. With k1, k2,
    // k3 before and k1, k3 after, the walk stops at k2 against k3; k2 is smaller, so it is missing
    // after the restore. With the dumps swapped, k2 is the one not in the source.
    if (entry_b && entry_a) {
        const std::string kb = lb != nullptr ? entry_key(*lb) : "",
                          ka = la != nullptr ? entry_key(*la) : "";
        if (kb == ka) {
            d.key = kb;
            d.what = "value differs";
        } else if (la == nullptr || (lb != nullptr && kb < ka)) {
            d.key = kb;
            d.what = "missing after restore";
        } else {
            d.key = ka;
            d.what = "not in the source";
        }
        return d;
    }
    // At least one side still has a line here, because the loop returns when both have run out, so
    // la is not null when lb is.
    const std::string &one = lb != nullptr ? *lb : *la;
    if (one.rfind("      version ", 0) == 0) {
        d.key = last_key;
        d.what = "versions differ";
        return d;
    }
    // A header line: its first word names it ("type", "params", "base", "tokens").
    const size_t from = one.find_first_not_of(' ');
    const size_t to = one.find(' ', from);
    d.what = one.substr(from, to == std::string::npos ? std::string::npos : to - from) + " differs";
    return d;
}

}  // namespace

bool walk_dump(const std::string &path, std::string *err,
               const std::function<void(const std::string &uri, const std::string &line)> &fn) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        *err = "cannot open dump " + path + ": " + std::strerror(errno);
        return false;
    }
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool first = true, ended = false;
    std::string uri, line;
    while ((n = getline(&buf, &cap, f)) >= 0) {
        line.assign(buf, static_cast<size_t>(n));
        if (first) {
            first = false;
            // Leaving the loop here keeps ended false, so a wrong first line gets the same "not a
            // complete dump" answer as a file that was cut short.
            if (line.rfind(kHeader, 0) != 0) break;
            continue;
        }
        if (line.rfind(kDatabase, 0) == 0) {
            // The URI is switched before fn is called, so the database line belongs to the block
            // it opens and goes into that block's digest.
            size_t pos = sizeof kDatabase - 2;
            uri.clear();
            population::unquote_dump_string(line, &pos, &uri);
        } else if (line == "end\n") {
            ended = true;
            uri.clear();
            continue;
        }
        fn(uri, line);
    }
    bool read_error = std::ferror(f) != 0;
    std::free(buf);
    std::fclose(f);
    // fn has already seen the lines before the fault, so a caller must discard what it gathered
    // when this returns false. An empty file fails too, as first is still set.
    if (first || !ended || read_error) {
        *err = "dump " + path + " is " + (read_error ? "unreadable" : "not a complete dump");
        return false;
    }
    return true;
}

namespace {

// index_dump, showing seen every line after it is digested.
bool index_dump_seen(
    const std::string &path, DumpIndex *out, std::string *err, const CarryForms *forms,
    const std::function<void(const std::string &uri, const std::string &line)> &seen) {
    out->dbs.clear();
    DumpBlock *cur = nullptr;
    const population::CarryDecision *form = nullptr;
    return walk_dump(path, err, [&](const std::string &uri, const std::string &line) {
        if (line.rfind(kDatabase, 0) == 0) {
            // std::map does not move its nodes on insertion, so cur stays valid while later
            // databases are added. A URI that comes twice starts again from the empty digest, and
            // its last block is the one kept.
            cur = &out->dbs[uri];
            *cur = DumpBlock{kDigestStart, 0};
            form = form_of(forms, uri);
        }
        if (cur != nullptr) digest_add(cur, compared_line(line, form));
        // The observer gets the line as it stands in the file, not its carried form, so the byte
        // counts follow the dump itself.
        if (seen) seen(uri, line);
    });
}

// What a comparison has read, told to its progress: a carried database of
// the target counts as compared once its block has been read, the source
// being read whole by then.
class CompareCounter {
public:
    explicit CompareCounter(const CompareProgress &progress) : progress_(progress) {}
    void set_carried(const std::vector<std::string> &names) {
        carried_.insert(names.begin(), names.end());
        total_ = names.size();
    }
    void read_whole(const std::string &path) {
        std::error_code ec;
        const uintmax_t n = std::filesystem::file_size(path, ec);
        // A size that cannot be had is just left out: it affects the progress figure, not the
        // comparison.
        if (!ec) bytes_ += n;
        tell();
    }
    // A line of the source (target false) or of the target.
    void line(const std::string &uri, const std::string &text, bool target) {
        bytes_ += text.size();
        // A change of URI closes the block before it, so block_done must run while last_uri_ still
        // names that block. With A followed by B, A is counted at B's first line, and the last
        // block of a dump is closed by dump_done.
        if (uri != last_uri_) {
            block_done(target);
            last_uri_ = uri;
            tell();
        } else if (bytes_ - told_bytes_ >= kProgressBytes) {
            tell();
        }
    }
    // The end of a dump.
    void dump_done(bool target) {
        block_done(target);
        // Without this reset, the last database of the source could be counted as compared at the
        // first line of the target.
        last_uri_.clear();
        tell();
    }

private:
    void block_done(bool target) {
        if (target && carried_.count(last_uri_) != 0) ++done_;
    }
    void tell() {
        told_bytes_ = bytes_;
        if (progress_) progress_(done_, total_, bytes_);
    }

    // Held by reference, so the function passed in must outlive the counter.
    const CompareProgress &progress_;
    std::set<std::string> carried_;
    std::string last_uri_;
    uint64_t done_ = 0, total_ = 0, bytes_ = 0, told_bytes_ = 0;
};

}  // namespace

bool index_dump(const std::string &path, DumpIndex *out, std::string *err,
                const CarryForms *forms) {
    return index_dump_seen(path, out, err, forms, nullptr);
}

std::vector<DumpDifference> compare_dumps(const DumpIndex &before, const DumpIndex &after,
                                          const std::vector<std::string> &uris) {
    std::vector<DumpDifference> diffs;
    // Results keep the order of uris, which decides the difference compare_carried looks into. A
    // database absent from both dumps is reported as missing before the snapshot.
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

std::vector<std::string> unexpected_in(const DumpIndex &dump,
                                       const std::vector<std::string> &uris) {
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

CarriedComparison compare_carried(const std::string &source_dump, const std::string &target_dump,
                                  const population::CarryRules &rules,
                                  const CompareProgress &progress) {
    CarriedComparison c;
    CompareCounter counter(progress);
    std::vector<population::CarryDecision> decisions;
    if (!population::carry_decisions_of_file(source_dump, rules, &decisions, &c.error)) return c;
    // The source is read twice, once for the decisions and once for the digests, so its bytes
    // count twice. The total is still 0 at this report.
    counter.read_whole(source_dump);
    std::vector<std::string> names;
    CarryForms forms;
    for (const population::CarryDecision &d : decisions) {
        if (!d.carried) continue;
        names.push_back(d.name);
        // Databases without either change need no form, and their lines are digested unaltered.
        if (d.limited_params || d.owner_restored) forms.emplace(d.name, d);
    }
    counter.set_carried(names);
    // Both dumps are read through the counter; the target's carried
    // databases are the ones compared.
    auto index = [&](const std::string &path, DumpIndex *out, const CarryForms *fm, bool target) {
        bool ok = index_dump_seen(path, out, &c.error, fm,
                                  [&](const std::string &uri, const std::string &line) {
                                      counter.line(uri, line, target);
                                  });
        counter.dump_done(target);
        return ok;
    };
    DumpIndex before, after;
    // The source is digested in the form the restore should produce, while the target already
    // holds the restored form and takes no map. If the source fails, the target is not read, and
    // compared stays 0.
    if (!index(source_dump, &before, &forms, false) || !index(target_dump, &after, nullptr, true))
        return c;
    c.compared = names.size();
    c.diffs = compare_dumps(before, after, names);
    // Extras are added after the carried databases, so the first difference is a carried one
    // whenever one of those differs.
    for (const std::string &extra : unexpected_in(after, names))
        c.diffs.push_back({extra, "not carried, present after restore"});
    if (c.diffs.empty()) return c;
    const DumpDifference &d = c.diffs.front();
    c.first = FirstDifference{d.uri, "", d.what};
    if (d.what == "differs") {
        std::vector<std::string> b, a;
        // The lines must be taken in the same forms as the digests were, or a change the restore
        // is expected to make would show up as the first difference. If either read fails, first
        // keeps the plain "differs" set above.
        if (block_lines(source_dump, d.uri, form_of(&forms, d.uri), &b, &c.error) &&
            block_lines(target_dump, d.uri, nullptr, &a, &c.error))
            c.first = first_difference(d.uri, b, a);
    }
    return c;
}

}  // namespace rerido::tool
