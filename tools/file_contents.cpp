// Decoding of one snapshot file for `rerido2vore show`.
#include "file_contents.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include <rerido2vore/status.h>

#include "byte_order.h"
#include "container.h"
#include "failure_mark.h"
#include "snapshot_files.h"
#include "snapshot_inspect.h"
#include "tool_common.h"
#include "view_snapshot_layout.h"

namespace rerido::tool {

// Bytes as the canonical dump writes them, cut after limit bytes.
RecordField bytes_field(const char *name, std::string_view bytes, size_t limit,
                        uint64_t *shortened) {
    // The limit counts raw bytes, before escaping, and a value of just that length is not cut.
    // With a limit of 64, a value of 65 bytes shows 64, keeps 65 as its size and raises *shortened
    // by one.
    RecordField f{name, "", false, 0, true, bytes.size() > limit, bytes.size()};
    f.text = escape_bytes(f.cut ? bytes.substr(0, limit) : bytes);
    if (f.cut) ++*shortened;
    return f;
}

namespace {

constexpr char kMetatableName[] = "pss2_metatable";
constexpr std::string_view kBaseSuffix = "_LSDB_";
namespace vs = rerido::view_snapshot;
// The special records of an LSDB view snapshot: their keys hold the NUL.
constexpr std::string_view kSpecialKeys[] = {{vs::kCurrTokenKey, sizeof vs::kCurrTokenKey},
                                             {vs::kLastCommitKey, sizeof vs::kLastCommitKey},
                                             {vs::kNrKeysKey, sizeof vs::kNrKeysKey}};

RecordField text_field(const char *name, std::string text) {
    return {name, std::move(text), false, 0};
}
RecordField number_field(const char *name, uint64_t v) {
    return {name, std::to_string(v), true, v};
}
RecordField hex_field(const char *name, uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return {name, buf, true, v};
}

bool same_params(const pss2_params_t &a, const pss2_params_t &b) {
    return a.maxkeysz == b.maxkeysz && a.maxvalsz == b.maxvalsz && a.maxndkey == b.maxndkey &&
           a.field4 == b.field4 && a.field5 == b.field5 && a.field6 == b.field6;
}

// The directory a file is in: "." for a bare name.
std::string directory_of(const std::filesystem::path &path) {
    const std::string dir = path.parent_path().string();
    return dir.empty() ? "." : dir;
}

// What the metatable of the file's directory says the file is; false when
// no metatable there names it.
bool role_from_metatable(const std::filesystem::path &path, FileContents *c) {
    // On false, c is left untouched, so the caller can go on to role_from_header.
    std::vector<MetatableEntry> entries;
    const std::string dir = directory_of(path);
    if (read_metatable(dir, &entries) != 0) return false;
    const std::string name = path.filename().string();
    // One set serves the whole loop, so entry_files sees the same state from entry to entry, in
    // metatable order.
    TakenFiles taken = taken_with_metatable();
    for (const MetatableEntry &e : entries) {
        std::vector<std::string> files;
        std::string why;
        if (!e.well_formed || !entry_files(e, &files, &why, &taken, &dir)) continue;
        // The position in files carries meaning: the first is the database's own file, a later one
        // the base of an LSDB. That is why i decides both the role and whether the suffix is
        // added, so that x becomes x_LSDB_.
        for (size_t i = 0; i < files.size(); ++i) {
            if (files[i] != name) continue;
            const std::string kind = entry_kind(e);
            if (kind == "lsdb")
                c->role = i == 0 ? "LSDB view snapshot" : "LSDB base snapshot";
            else if (kind == "type7")
                c->role = "type-7 snapshot";
            else if (kind == "lpss")
                c->role =
                    e.filekind == PSS2_FILEKIND_FLAT ? "LPSS flat file" : "LPSS nonvolatile file";
            else
                c->role = "exclusive database or view";
            c->database = i == 0 ? e.uri : e.uri + std::string(kBaseSuffix);
            c->role_from_metatable = true;
            // The first entry that claims the name wins.
            return true;
        }
    }
    return false;
}

// What the file is, from its name and header alone.
std::string role_from_header(const std::filesystem::path &path, const FileContents &c) {
    const std::string name = path.filename().string();
    // Kinds 2 to 4 settle the role whatever the file is called; other kinds go on to the name and
    // then the parameters.
    switch (c.container_kind) {
        case 2: return "flat file";
        case 3: return "LSDB flat file";
        case 4: return "type-7 snapshot";
        default: break;
    }
    if (name == kMetatableName) return "metatable";
    // The name must be longer than the suffix, so a file called just "_LSDB_" does not pass as a
    // base snapshot.
    if (name.size() > kBaseSuffix.size() &&
        name.compare(name.size() - kBaseSuffix.size(), kBaseSuffix.size(), kBaseSuffix) == 0)
        return "LSDB base snapshot";
    // The parameter record of a view snapshot, which no other writer gives a
    // file.
    if (c.owner == 0 && same_params(c.params, vs::params())) return "LSDB view snapshot";
    return "nonvolatile database";
}

bool is_special_key(std::string_view key) {
    // The comparison covers the full length, including the NUL, so the same name without it is not
    // special.
    for (std::string_view s : kSpecialKeys)
        if (key == s) return true;
    return false;
}

// The role text picks the decoding, so c.role must be set first, and the strings compared here
// must match those the two role functions assign. Records that fit no known form fall through to
// the end and are shown as plain key and value.
ShownRecord decode_record(const FileContents &c, const pss_sim::Record &r, const ShowLimits &lim,
                          uint64_t *shortened) {
    ShownRecord out;
    auto q = [&](const char *name, std::string_view b) {
        return bytes_field(name, b, lim.value_bytes, shortened);
    };
    if (c.role == "metatable") {
        FailureMark mark;
        // Marks are tried before entries, since both live in the metatable. A record with a mark's
        // key but a value that does not decode is still tried as an entry, and is called malformed
        // if that fails too.
        if (is_failure_mark_key(r.key.data(), static_cast<uint32_t>(r.key.size())) &&
            decode_failure_mark(r.val.data(), static_cast<uint32_t>(r.val.size()), &mark)) {
            out.kind = "failure mark";
            out.fields = {hex_field("status", mark.status), hex_field("type", mark.raw_type),
                          q("database", mark.uri)};
            return out;
        }
        MetatableEntry e;
        decode_metatable_record(r.key.data(), static_cast<uint32_t>(r.key.size()), r.val.data(),
                                static_cast<uint32_t>(r.val.size()), &e);
        if (e.well_formed) {
            out.kind = "metatable entry";
            out.fields = {q("uri", e.uri),
                          hex_field("type", e.raw_type),
                          text_field("database_kind", entry_kind(e)),
                          number_field("owner", e.owner),
                          q("base", e.base),
                          text_field("filekind", filekind_label(e.filekind))};
            return out;
        }
        out.kind = "malformed entry";
    } else if (c.role == "LSDB view snapshot") {
        // The length test guards the four-byte read of the value. A special key with a value of
        // another length is tried as a view record instead.
        if (is_special_key(r.key) && r.val.size() == 4) {
            out.kind = "special record";
            out.fields = {
                text_field("name", std::string(r.key.substr(0, r.key.size() - 1))),
                number_field("value", get_be32(reinterpret_cast<const uint8_t *>(r.val.data())))};
            return out;
        }
        // The key must hold the whole header before it is read: the version in bytes 0 to 3, the
        // word with the delete flag in bytes 4 to 7, both big-endian, and the user's key after
        // kRecordHeader bytes.
        if (r.key.size() >= vs::kRecordHeader) {
            const auto *k = reinterpret_cast<const uint8_t *>(r.key.data());
            const bool deleted = (get_be32(k + 4) & vs::kDeletedFlag) != 0;
            out.kind = "view record";
            out.fields = {number_field("version", get_be32(k)),
                          text_field("op", deleted ? "delete" : "store"),
                          q("key", r.key.substr(vs::kRecordHeader))};
            // A delete shows no value field, even if the record carries bytes there.
            if (!deleted) out.fields.push_back(q("value", r.val));
            return out;
        }
        out.kind = "malformed view record";
    } else {
        out.kind = "entry";
    }
    // Zero is the usual tag, so just other values are worth a field.
    if (r.tag != 0) out.fields.push_back(number_field("tag", r.tag));
    out.fields.push_back(q("key", r.key));
    out.fields.push_back(q("value", r.val));
    return out;
}

}  // namespace

const char *container_kind_text(uint32_t kind) {
    switch (kind) {
        case 1: return "nonvolatile database";
        case 2: return "flat file";
        case 3: return "LSDB flat file";
        case 4: return "type-7 file";
        default: return "unknown";
    }
}

// There are three outcomes: error set and no records when the file cannot be opened, records
// together with damage when a fault turns up later, and intact when both checks pass.
FileContents read_file_contents(const std::string &path, const ShowLimits &limits) {
    FileContents c;
    c.path = path;
    std::error_code ec;
    // The overload with ec does not throw; a path whose state cannot be read counts as no
    // directory, and open below reports on it.
    if (std::filesystem::is_directory(path, ec)) {
        c.error = path + ": Is a directory (show decodes one file; 'inspect' checks a directory)";
        return c;
    }
    std::unique_ptr<pss_sim::ContainerReader> reader;
    uint32_t st = pss_sim::ContainerReader::open(path, &reader);
    if (st == PSS2_ERR_NOT_FOUND) {
        c.error = path + ": No such file or directory";
        return c;
    }
    if (st != 0) {
        // The open status alone does not say what is wrong, so the file is checked again to get a
        // reason for the message.
        const FileCheck f = check_contents(path);
        c.error = path + ": not a readable snapshot file: " +
                  (f.damage.empty() ? std::string(file_verdict(f)) : file_problem_text(f));
        return c;
    }
    const pss_sim::FileHeader &h = reader->header();
    c.container_kind = static_cast<uint32_t>(h.kind);
    c.raw_type = h.raw_type;
    c.owner = h.uuid;
    c.params = h.params;
    c.header_uris = h.uris;
    const std::filesystem::path p(path);
    // The metatable is not looked up in itself. For other files its entry is preferred, because it
    // also names the database, and the header is the fallback.
    if (p.filename() == kMetatableName || !role_from_metatable(p, &c))
        c.role = role_from_header(p, c);

    pss_sim::Record r;
    // Records past the limit are still read, so that the total is right and damage further on is
    // found. The loop stops at the first non-zero status, whether that is the normal end or a
    // fault.
    while ((st = reader->next(&r)) == 0) {
        ++c.total_records;
        // The special records of an LSDB view come after its view records
        // and say what the whole file holds, so they are shown past the limit.
        const bool always = c.role == "LSDB view snapshot" && is_special_key(r.key);
        // With a limit of 2, a view snapshot of 4 view records followed by 3 special ones shows
        // five records, with indexes 1, 2, 5, 6 and 7, and leaves out 2 of 7.
        if (c.records.size() < limits.records || always) {
            ShownRecord s = decode_record(c, r, limits, &c.shortened);
            s.index = c.total_records;
            c.records.push_back(std::move(s));
        } else {
            ++c.left_out;
        }
    }
    // The reader walks frames and checksums only; whether the entries keep
    // the table rule a load applies (key order, no empty key, the file's
    // limits, tag 0) is the stand-in's check, as inspect takes it. Entries
    // that break it are shown, and the file is damaged.
    const FileCheck f = check_contents(path);
    c.intact = st == PSS2_ITER_END && f.status == 0;
    // The checker's description comes first. Without one, a reader that stopped early gives its
    // own status, and otherwise the checker's status is used.
    if (!c.intact)
        c.damage = f.damage.empty() ? status_text(st != PSS2_ITER_END ? st : f.status)
                                    : file_problem_text(f);
    return c;
}

}  // namespace rerido::tool
