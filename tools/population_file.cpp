// The population file: its parser, the validation of a population, and
// its writer.
#include "population.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <rerido2vore/status.h>

#include "pss_sim.h"
#include "pss_store.h"
#include "population_internal.h"

namespace rerido::population {

using namespace detail;

namespace detail {

// Builds the form read_quoted turns back into the same bytes, so format_population can write a
// URI, key or value of any content. validate also uses it, to keep a URI with control bytes
// printable on one line of an error message.
std::string quote(std::string_view s) {
    std::string out = "\"";
    // The loop variable is unsigned so that bytes from 0x80 up compare as large values in the
    // range test below and print as two hex digits, not as a sign-extended int.
    for (unsigned char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                // The escape has exactly two digits, and read_quoted takes exactly two. Byte 0x01
                // followed by the character '2' becomes \x012 and reads back as those two bytes. A
                // NUL goes out as \x00, not as the \0 that the reader also accepts.
                if (c < 0x20 || c >= 0x7f) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\x%02x", c);
                    out += b;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace detail

namespace {

// ---- population file ----

bool parse_number(std::string_view s, uint64_t *out) {
    if (s.empty()) return false;
    int base = 10;
    // A bare "0x" has size 2, stays in base 10 and is refused at the 'x', so a prefix without
    // digits is not read as zero.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // Tests before multiplying, since v * base + d would wrap silently. In decimal, with v =
        // 1844674407370955161, a last digit of 5 gives exactly UINT64_MAX and passes; with 6 the
        // bound drops to 1844674407370955160 and the number is refused.
        if (v > (UINT64_MAX - d) / base) return false;
        v = v * base + d;
    }
    *out = v;
    return true;
}

// Gives -1 for anything but a hex digit, which read_quoted also uses to stand for a missing digit
// at the end of the line.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a double-quoted string with escapes starting at line[*i] == '"'
// and appends its bytes to f; *i moves past the closing quote.
bool read_quoted(std::string_view line, size_t *pos, std::string *f, std::string *err) {
    // Works on a local index: *pos moves only on success. On failure f may already hold part of
    // the string, so the caller has to drop it.
    size_t i = *pos + 1;
    while (i < line.size()) {
        char q = line[i++];
        if (q == '"') {
            *pos = i;
            return true;
        }
        if (q != '\\') {
            f->push_back(q);
            continue;
        }
        // A backslash as the last character of the line has nothing to escape; leaving the loop
        // reports it as an unterminated string.
        if (i >= line.size()) break;
        char e = line[i++];
        switch (e) {
            case '\\': f->push_back('\\'); break;
            case '"': f->push_back('"'); break;
            case 'n': f->push_back('\n'); break;
            case 't': f->push_back('\t'); break;
            case 'r': f->push_back('\r'); break;
            case '0': f->push_back('\0'); break;
            case 'x': {
                // Both positions are checked against the end of the line before they are read. For
                // \x4a, h is 4 and l is 10, which gives 4 * 16 + 10 = 74, the letter J.
                int h = i < line.size() ? hex_digit(line[i]) : -1;
                int l = i + 1 < line.size() ? hex_digit(line[i + 1]) : -1;
                if (h < 0 || l < 0) {
                    *err = "bad \\x escape";
                    return false;
                }
                f->push_back(static_cast<char>(h * 16 + l));
                i += 2;
                break;
            }
            default: *err = std::string("unknown escape \\") + e; return false;
        }
    }
    *err = "unterminated quoted string";
    return false;
}

// Splits one line into fields: bare words, double-quoted strings with
// escapes, or a bare "name=" followed by a quoted value. A '#' outside
// quotes ends the line.
bool split_fields(std::string_view line, std::vector<std::string> *fields, std::string *err) {
    // The caller passes the same vector for each line, so the fields of the line before must go
    // first.
    fields->clear();
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        // A carriage return counts as a blank, so files with CRLF line ends parse the same as
        // those with plain newlines.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') break;
        std::string f;
        if (c == '"') {
            if (!read_quoted(line, &i, &f, err)) return false;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                   line[i] != '#') {
                if (line[i] == '"') {
                    // A quote may open inside a bare word only directly after '=', as in base="a
                    // b". The decoded bytes are appended to the same field, giving base=a b as one
                    // field. The field ends at the closing quote.
                    if (f.empty() || f.back() != '=') {
                        *err = "quote inside a bare word";
                        return false;
                    }
                    if (!read_quoted(line, &i, &f, err)) return false;
                    break;
                }
                f.push_back(line[i++]);
            }
        }
        // An empty quoted string is still pushed as an empty field. This is how an entry can have
        // an empty value and yet pass the field count in parse_population.
        fields->push_back(std::move(f));
    }
    return true;
}

// A URI as the file gives it: bare when it is a plain word, else quoted.
std::string uri_field(std::string_view s) {
    // An empty string has to be quoted, because as a bare word it would leave no field at all.
    // Anything split_fields would cut at or refuse (blanks, '#', a quote) also forces quoting, as
    // do bytes outside printable ASCII.
    bool bare = !s.empty();
    for (unsigned char c : s)
        bare = bare && c > 0x20 && c < 0x7f && c != '"' && c != '#' && c != '\\' && c != '=';
    return bare ? std::string(s) : quote(s);
}

// Applies one name=value pair to d. An option given twice keeps its last value. params_given has
// three slots, for maxkeysz, maxvalsz and maxndkey in that order, and tells fit_params which
// limits it must leave alone.
bool apply_db_option(DbSpec &d, std::string_view name, std::string_view value, bool *params_given,
                     std::string *err) {
    if (name == "base") {
        d.base = std::string(value);
        return true;
    }
    if (name == "registered") {
        if (value == "yes")
            d.also_registered = true;
        else if (value == "no")
            d.also_registered = false;
        else {
            *err = "registered= takes yes or no";
            return false;
        }
        return true;
    }
    // Names are checked before the value is parsed, so a misspelt option is reported as unknown
    // and not as a bad number. A new numeric option needs both an entry here and a branch in the
    // chain below.
    static const char *const kNumeric[] = {
        "owner",    "keys",     "keysz",  "valsz",  "last",   "versions", "viewkeys", "maxkeysz",
        "maxvalsz", "maxndkey", "field4", "field5", "field6", "flags",    "code",     "curr"};
    bool known = false;
    for (const char *k : kNumeric) known = known || name == k;
    if (!known) {
        *err = "unknown option " + std::string(name);
        return false;
    }
    uint64_t v;
    // All numeric options share the 32-bit range, which makes the cast below lossless.
    if (!parse_number(value, &v) || v > UINT32_MAX) {
        *err = "bad number for " + std::string(name) + ": " + std::string(value);
        return false;
    }
    uint32_t n = static_cast<uint32_t>(v);
    if (name == "owner")
        d.owner = n;
    else if (name == "keys")
        d.keys = n;
    else if (name == "keysz")
        d.key_size = n;
    else if (name == "valsz")
        d.value_size = n;
    else if (name == "last")
        d.last_commit = n;
    else if (name == "versions")
        d.versions = n;
    else if (name == "viewkeys")
        d.view_keys = n;
    else if (name == "flags")
        d.flags = n;
    else if (name == "code")
        d.code = n;
    else if (name == "curr") {
        // The flag keeps curr=0 distinct from no curr= at all; without it the token would be
        // derived from the versions written.
        d.current = n;
        d.has_current = true;
    } else if (name == "maxkeysz") {
        d.params.maxkeysz = n;
        params_given[0] = true;
    } else if (name == "maxvalsz") {
        d.params.maxvalsz = n;
        params_given[1] = true;
    } else if (name == "maxndkey" || name == "field4") {
        // These two are stored in 16 bits, where 65536 would turn into 0 without this check.
        if (n > 0xffff) {
            *err = std::string(name) + " is a 16-bit field";
            return false;
        }
        if (name == "maxndkey") {
            d.params.maxndkey = static_cast<uint16_t>(n);
            params_given[2] = true;
        } else
            d.params.field4 = static_cast<uint16_t>(n);
    } else if (name == "field5")
        d.params.field5 = n;
    else if (name == "field6")
        d.params.field6 = n;
    else {
        *err = "unknown option " + std::string(name);
        return false;
    }
    return true;
}

// Raises limits that the file did not give to fit what the database holds.
void fit_params(DbSpec &d, const bool *given) {
    // Works out the largest key and value the database will hold. Generated values reach one and a
    // half times value_size, so valsz=64 needs room for 96. Without generated keys the floor is a
    // one-byte key and an empty value.
    uint32_t maxk = d.keys > 0 ? d.key_size : 1;
    uint32_t maxv = d.keys > 0 ? d.value_size + d.value_size / 2 : 0;
    // Generated special-view writes use the same key and value sizes, so they count even when the
    // base database has no generated keys.
    if (d.versions > 0) {
        maxk = std::max(maxk, d.key_size);
        maxv = std::max(maxv, d.value_size + d.value_size / 2);
    }
    for (const ExplicitEntry &e : d.entries) {
        maxk = std::max<uint32_t>(maxk, static_cast<uint32_t>(e.key.size()));
        maxv = std::max<uint32_t>(maxv, static_cast<uint32_t>(e.value.size()));
    }
    // A limit is raised, not lowered, and what the contents ask for is capped: valsz=60000 would
    // need 90000 but asks for 65000. An explicit key or value that still exceeds its limit is
    // refused later by validate.
    if (!given[0]) d.params.maxkeysz = std::max(d.params.maxkeysz, std::min(maxk, kMaxKeySize));
    if (!given[1]) d.params.maxvalsz = std::max(d.params.maxvalsz, std::min(maxv, kMaxValueSize));
    // Unlike the two limits above, this one is replaced outright by the snapshot's value when the
    // file gave none.
    if (!given[2]) d.params.maxndkey = kSnapshotMaxndkey;
}

// Key and value bytes of one database's entries, explicit entries counted
// once, over the generated ones they replace.
}  // namespace

// Stops at the first problem found, in population order. err may be null. It reads the limits in
// params as they stand, so parse_population must run fit_params first.
bool validate(const Population &pop, std::string *err) {
    std::set<std::string> uris;
    std::map<std::string, const DbSpec *> by_uri;
    auto fail = [&](const DbSpec &d, const std::string &why) {
        if (err) *err = "database " + quote(d.uri) + ": " + why;
        return false;
    };
    // Filled before any check, so a view may name a base that comes later in the list.
    for (const DbSpec &d : pop.dbs) by_uri[d.uri] = &d;
    for (const DbSpec &d : pop.dbs) {
        if (d.uri.empty()) {
            if (err) *err = "a database without URI";
            return false;
        }
        if (d.uri.find('\0') != std::string::npos) return fail(d, "a URI cannot hold a NUL byte");
        if (!uris.insert(d.uri).second) return fail(d, "URI given twice");
        // The test goes one way: another kind may carry the same marker in its URI.
        if (d.kind == DbKind::SkeyviewLsdb && d.uri.find("_SKEYVIEW_") == std::string::npos)
            return fail(d, "a skeyview database has \"_SKEYVIEW_\" in its URI");
        // The low 16 bits of the raw type word are the type code, and flags are ORed in. A flag of
        // 1 on an LSDB would turn type 4 into 5, the code of another kind.
        if ((d.flags & 0xffffu) != 0) return fail(d, "flags= takes bits above the low 16 only");
        if (d.kind == DbKind::Opaque6 && d.code > 0xffffu)
            return fail(d, "code= takes a 16-bit type code");
        if (d.kind == DbKind::View) {
            // A view lies over an exclusive database or a view, and a chain
            // of views ends at an exclusive database.
            std::set<std::string> seen;
            const DbSpec *b = &d;
            // Each pass either records a new URI or fails, so the walk ends even on a cycle. For a
            // over b over a, the third pass finds a already in seen. A view that names itself is
            // caught on the second pass.
            while (b->kind == DbKind::View) {
                if (!seen.insert(b->uri).second)
                    return fail(d, "its chain of bases comes back to itself");
                auto it = by_uri.find(b->base);
                if (b->base.empty() || it == by_uri.end() ||
                    (it->second->kind != DbKind::Exclusive && it->second->kind != DbKind::View))
                    return fail(d, "a view needs base= naming an exclusive database or a view");
                b = it->second;
            }
        } else if (!d.base.empty()) {
            return fail(d, "only views have a base");
        }
        if (is_lpss(d.kind)) {
            bool fast = false;
            for (int n = 1; n <= 9; ++n) fast = fast || d.uri == fast_lpss_uri(n);
            // The match is required both ways: a fast-list URI under another LPSS kind fails, and
            // so does lpss-fast with a URI outside the list.
            if (fast != (d.kind == DbKind::LpssFast))
                return fail(d,
                            "the fast-list URIs /dev/shm/ipfib_vobj_vdc_<1..9>_lpss are lpss-fast "
                            "and only those");
            // The snapshot records a fast-list database under the list's
            // owner, so that is the uuid it comes back with.
            if (fast && d.owner != kFastOwner) return fail(d, "fast-list databases belong to 378");
        }
        if (d.also_registered && d.kind != DbKind::LpssFast)
            return fail(d, "registered= is for lpss-fast databases");
        // key_size matters only when there are keys to generate, so a database with just explicit
        // entries passes with any keysz.
        if (d.keys > 0) {
            if (d.key_size == 0 || d.key_size > d.params.maxkeysz)
                return fail(d, "keysz must be 1 to maxkeysz");
            if (d.keys > key_capacity(d.key_size))
                return fail(d, "more keys than keysz can number");
        }
        if (is_lsdb(d.kind)) {
            if (d.versions > 0 && d.view_keys == 0)
                return fail(d, "versions need viewkeys above 0");
            // Special-view keys are cut to kViewMaxKeySize, 504 bytes, to leave room for the
            // record header. With keysz=600 the distinct keys must therefore be numbered within
            // 504 bytes, and the same shorter length is held against maxkeysz below.
            if (d.versions > 0 && d.view_keys > key_capacity(std::min(d.key_size, kViewMaxKeySize)))
                return fail(d, "more view keys than keysz can number");
            // The sum is taken in 64 bits, as in 32 it would wrap: last=4294967295 with versions=1
            // gives 4294967296 and is refused.
            if (uint64_t{d.last_commit} + d.versions > UINT32_MAX)
                return fail(d, "tokens overflow");
            if (d.versions > 0 && std::min(d.key_size, kViewMaxKeySize) > d.params.maxkeysz)
                return fail(d, "special-view keys larger than maxkeysz");
        } else if (d.versions > 0 || d.view_keys > 0 || d.last_commit > 0 || d.has_current) {
            return fail(d, "last=, versions=, viewkeys= and curr= are for LSDBs");
        }
        // An empty key is refused, while an empty value is accepted; a deletion from the file has
        // one.
        for (const ExplicitEntry &e : d.entries) {
            if (e.key.empty() || e.key.size() > d.params.maxkeysz)
                return fail(d, "an entry's key is empty or larger than maxkeysz");
            if (e.value.size() > d.params.maxvalsz)
                return fail(d, "an entry's value is larger than maxvalsz");
            // Version 0 marks a plain entry, which any kind may have. The two rules below concern
            // special-view writes.
            if (e.version == 0) continue;
            if (!is_lsdb(d.kind)) return fail(d, "ver/del lines are for LSDBs");
            // Generated and explicit histories do not mix, so the versions of one LSDB come from a
            // single source.
            if (d.versions > 0) return fail(d, "explicit special-view writes need versions=0");
        }
    }
    return true;
}

// Builds into a local population and moves it to *out at the end, so a failed parse leaves the
// caller's population untouched. Errors in a line carry its number; those found by validate name
// the database instead.
bool parse_population(std::string_view text, Population *out, std::string *err) {
    Population pop;
    // Maps a URI to a position in pop.dbs rather than to a pointer, since the vector may move its
    // elements as it grows. given runs parallel to pop.dbs by the same position.
    std::map<std::string, size_t> index;
    std::vector<std::array<bool, 3>> given;
    std::vector<std::string> f;
    size_t lineno = 0, pos = 0;
    std::string why;
    auto fail = [&](const std::string &m) {
        if (err) *err = "line " + std::to_string(lineno) + ": " + m;
        return false;
    };
    // The <= lets a last line without a newline be read: eol then becomes text.size(), and pos
    // ends one past it, which stops the loop. An empty text is one blank line and gives an empty
    // population.
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++lineno;
        if (!split_fields(line, &f, &why)) return fail(why);
        if (f.empty()) continue;
        const std::string &dir = f[0];
        if (dir == "seed") {
            uint64_t v;
            if (f.size() != 2 || !parse_number(f[1], &v)) return fail("seed takes one number");
            pop.seed = v;
        } else if (dir == "db") {
            if (f.size() < 3) return fail("db takes a kind and a URI");
            DbSpec d;
            if (!kind_from_name(f[1], &d.kind)) return fail("unknown kind '" + f[1] + "'");
            d.uri = f[2];
            d.keys = 0;
            // Set before the options are read, so owner= can still override it; validate then
            // refuses any owner but kFastOwner for this kind.
            if (d.kind == DbKind::LpssFast) d.owner = kFastOwner;
            std::array<bool, 3> g = {false, false, false};
            for (size_t i = 3; i < f.size(); ++i) {
                // Splits at the first '=', so a value may itself contain that character.
                size_t eq = f[i].find('=');
                if (eq == std::string::npos) return fail("option without '=': " + f[i]);
                if (!apply_db_option(d, std::string_view(f[i]).substr(0, eq),
                                     std::string_view(f[i]).substr(eq + 1), g.data(), &why))
                    return fail(why);
            }
            if (index.count(d.uri)) return fail("database " + d.uri + " given twice");
            // The size before push_back is the position d is about to take. This line also has to
            // come before the move, which leaves d.uri unspecified.
            index[d.uri] = pop.dbs.size();
            pop.dbs.push_back(std::move(d));
            given.push_back(g);
        } else if (dir == "put" || dir == "ver" || dir == "del") {
            // The count includes the directive itself, so "put URI KEY VALUE" is 4 fields and "ver
            // URI VERSION KEY VALUE" is 5.
            size_t want = dir == "put" ? 4 : dir == "ver" ? 5 : 4;
            if (f.size() != want)
                return fail(dir + " takes " + std::to_string(want - 1) + " fields");
            auto it = index.find(f[1]);
            if (it == index.end()) return fail("no db line for " + f[1] + " before this entry");
            ExplicitEntry e;
            // Index of the key field: 2 for put, and 3 for ver and del, whose version stands
            // before it.
            size_t k = 2;
            if (dir != "put") {
                uint64_t v;
                // Version 0 is refused because in ExplicitEntry it means an entry of the base
                // database, so the line would silently change its meaning.
                if (!parse_number(f[2], &v) || v == 0 || v > UINT32_MAX) return fail("bad version");
                e.version = static_cast<uint32_t>(v);
                k = 3;
            }
            e.key = f[k];
            if (dir == "del")
                e.deleted = true;
            else
                e.value = f[k + 1];
            pop.dbs[it->second].entries.push_back(std::move(e));
        } else {
            return fail("unknown directive '" + dir + "'");
        }
    }
    // Limits are fitted after the last line, because put and ver lines anywhere below a db line
    // can still enlarge what it must hold.
    for (size_t i = 0; i < pop.dbs.size(); ++i) fit_params(pop.dbs[i], given[i].data());
    if (!validate(pop, &why)) {
        if (err) *err = why;
        return false;
    }
    *out = std::move(pop);
    return true;
}

bool load_population_file(const std::string &path, Population *out, std::string *err) {
    // Binary mode keeps the bytes as they are on platforms that translate line ends; split_fields
    // deals with any carriage returns.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (err) *err = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in.good() && !in.eof()) {
        if (err) *err = "cannot read " + path;
        return false;
    }
    std::string why;
    // The string from ss.str() lives until the call returns, which is long enough as the parser
    // copies what it keeps.
    if (!parse_population(ss.str(), out, &why)) {
        if (err) *err = path + ": " + why;
        return false;
    }
    return true;
}

std::string format_population(const Population &pop) {
    std::ostringstream o;
    o << "# rerido2vore population\n";
    o << "seed " << pop.seed << "\n";
    for (const DbSpec &d : pop.dbs) {
        o << "db " << kind_name(d.kind) << " " << uri_field(d.uri) << " owner=" << d.owner;
        if (!d.base.empty()) o << " base=" << uri_field(d.base);
        // std::hex stays in force on the stream until reset. Without std::dec a later keys=16
        // would be written as keys=10 and read back as ten.
        if (d.flags != 0) o << " flags=0x" << std::hex << d.flags << std::dec;
        if (d.kind == DbKind::Opaque6 && d.code != 6) o << " code=" << d.code;
        if (d.has_current) o << " curr=" << d.current;
        // The limits are written even when they are defaults. That marks them as given on reading,
        // so fit_params does not alter them.
        o << " keys=" << d.keys << " keysz=" << d.key_size << " valsz=" << d.value_size
          << " maxkeysz=" << d.params.maxkeysz << " maxvalsz=" << d.params.maxvalsz
          << " maxndkey=" << d.params.maxndkey << " field4=" << d.params.field4
          << " field5=" << d.params.field5 << " field6=" << d.params.field6;
        // Other kinds omit these, as validate requires them to be zero there.
        if (is_lsdb(d.kind))
            o << " last=" << d.last_commit << " versions=" << d.versions
              << " viewkeys=" << d.view_keys;
        if (d.kind == DbKind::LpssFast) o << " registered=" << (d.also_registered ? "yes" : "no");
        o << "\n";
    }
    // Entries follow all db lines, since the parser needs a database's line before its entries.
    // They are grouped by database in their stored order, which matters for several writes in one
    // version.
    for (const DbSpec &d : pop.dbs) {
        for (const ExplicitEntry &e : d.entries) {
            if (e.version == 0)
                o << "put " << uri_field(d.uri) << " " << quote(e.key) << " " << quote(e.value)
                  << "\n";
            else if (e.deleted)
                o << "del " << uri_field(d.uri) << " " << e.version << " " << quote(e.key) << "\n";
            else
                o << "ver " << uri_field(d.uri) << " " << e.version << " " << quote(e.key) << " "
                  << quote(e.value) << "\n";
        }
    }
    return o.str();
}

}  // namespace rerido::population
