// rerido2vore show FILE: one snapshot file decoded, as a dump of a
// checkpoint image or of a database would show it: its container header,
// what it is in its snapshot, and its records by their layouts, within
// limits for a large file.
#include <cstdio>
#include <string>

#include "command_line.h"
#include "commands.h"
#include "file_contents.h"
#include "tool_common.h"

namespace rerido::tool {

namespace {

const char kCmd[] = "show";

// The one conversion takes the exit status text; any other percent sign in the help would have to
// be doubled.
void help(FILE *out) {
    std::fprintf(out,
                 "usage: rerido2vore show [--limit N] [--width N] [--json] FILE\n"
                 "\n"
                 "Decodes one file of a snapshot directory: its container header (kind, raw\n"
                 "type word, owner, parameter record, the URIs it names), what the file is in\n"
                 "its snapshot (from the directory's metatable when it names the file, else\n"
                 "from the file's name and header), and its records by the layouts of\n"
                 "docs/format.md: the metatable's entries and its failure mark, a database's\n"
                 "entries, an LSDB view snapshot's view records (version, store or delete, key,\n"
                 "value) and its special records, a flat file's entries. Keys and values are\n"
                 "escaped as the dump escapes them. The file is read record by record; past\n"
                 "the limit the records are only counted, and a line says how many were left\n"
                 "out. The special records of an LSDB view are shown past the limit.\n"
                 "\n"
                 "  --limit N   records shown (default 20; 0 none, the header and counts only)\n"
                 "  --width N   bytes of a key or value shown before it is shortened (default 64)\n"
                 "  --json      machine-readable output\n"
                 "  -h, --help  this text\n"
                 "\n%s",
                 exit_status_help("the file is missing, not a snapshot file, or damaged (the\n"
                                  "records before the damage are shown)")
                     .c_str());
}

// The buffer holds the longest result: six 32-bit numbers of up to 10 digits, five commas, two
// braces and the end mark make 68 of the 96 bytes.
std::string params_text(const pss2_params_t &p) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "{%u,%u,%u,%u,%u,%u}", p.maxkeysz, p.maxvalsz, p.maxndkey,
                  p.field4, p.field5, p.field6);
    return buf;
}

// Numbers and plain words are returned bare, bytes in quotes. A shortened field of length 200 is
// followed by ...(200 bytes), placed outside the quotes so that it cannot be taken for part of the
// value.
std::string field_text(const RecordField &f) {
    if (!f.is_bytes) return f.text;
    return "\"" + f.text + "\"" + (f.cut ? "...(" + std::to_string(f.length) + " bytes)" : "");
}

void print_json(const FileContents &c, const ShowLimits &lim) {
    Json j;
    j.begin_object().str("file", c.path);
    j.begin_object("header")
        .num("kind", c.container_kind)
        .str("kind_text", container_kind_text(c.container_kind))
        .num("raw_type", c.raw_type)
        .num("owner", c.owner);
    j.begin_object("params")
        .num("maxkeysz", c.params.maxkeysz)
        .num("maxvalsz", c.params.maxvalsz)
        .num("maxndkey", c.params.maxndkey)
        .num("field4", c.params.field4)
        .num("field5", c.params.field5)
        .num("field6", c.params.field6)
        .end_object();
    j.begin_array("uris");
    // Elements of an array have no name, hence the null key.
    for (const std::string &u : c.header_uris) j.str(nullptr, u);
    j.end_array().end_object();
    j.str("role", c.role).boolean("role_from_metatable", c.role_from_metatable);
    if (!c.database.empty()) j.str("database", c.database);
    j.begin_array("records");
    for (const ShownRecord &r : c.records) {
        j.begin_object().num("index", r.index).str("kind", r.kind);
        for (const RecordField &f : r.fields) {
            // Each field becomes a member of its record under its own name, and numbers stay JSON
            // numbers.
            if (f.is_number)
                j.num(f.name.c_str(), f.number);
            else
                j.str(f.name.c_str(), f.text);
            // A shortened field gets a second member with its length: a cut "key" is joined by
            // "key_length". Its absence tells that the text is complete.
            if (f.cut) j.num((f.name + "_length").c_str(), f.length);
        }
        j.end_object();
    }
    j.end_array();
    j.num("total_records", c.total_records)
        .num("left_out", c.left_out)
        .num("limit", lim.records)
        .num("shortened", c.shortened)
        .boolean("intact", c.intact);
    // Present only for a damaged file; the records above are then those read before the damage.
    if (!c.intact) j.str("damage", c.damage);
    j.boolean("ok", c.intact).end_object();
    write_stdout(j.text());
}

void print_text(const FileContents &c, const ShowLimits &lim) {
    std::printf("file %s\n", c.path.c_str());
    std::printf("container %s (kind %u), raw type 0x%x, owner %u, params %s\n",
                container_kind_text(c.container_kind), c.container_kind, c.raw_type, c.owner,
                params_text(c.params).c_str());
    for (const std::string &u : c.header_uris) {
        // Required by bytes_field but not used afterwards. SIZE_MAX keeps the header's URIs at
        // full length whatever --width says, and the separate counter keeps them out of the number
        // of shortened values.
        uint64_t cut = 0;
        std::printf("names %s\n", field_text(bytes_field("uri", u, SIZE_MAX, &cut)).c_str());
    }
    // The string made for " of " is a temporary that lasts until printf returns.
    std::printf("%s%s%s\n", c.role.c_str(), c.database.empty() ? "" : (" of " + c.database).c_str(),
                c.role_from_metatable ? " (as the metatable names it)" : "");
    // Where records were passed over, one line says how many, in place.
    auto left_out = [&](uint64_t n) {
        if (n > 0)
            std::printf("... %llu records not shown (--limit %llu)\n",
                        static_cast<unsigned long long>(n),
                        static_cast<unsigned long long>(lim.records));
    };
    // The index the next record would have if none were passed over; records are numbered from 1.
    // With records 1, 2 and 10 shown out of 12, the gap before 10 is 10 - 3 = 7 and the one at the
    // end is 12 + 1 - 11 = 2, together the 9 not shown. The indexes must rise, because the
    // subtraction is unsigned and would wrap.
    uint64_t next = 1;
    for (const ShownRecord &r : c.records) {
        left_out(r.index - next);
        next = r.index + 1;
        std::printf("%llu %s:", static_cast<unsigned long long>(r.index), r.kind.c_str());
        for (const RecordField &f : r.fields)
            std::printf(" %s %s", f.name.c_str(), field_text(f).c_str());
        std::printf("\n");
    }
    // The gap after the last record shown. For an empty file this is 0 + 1 - 1, so no line is
    // printed.
    left_out(c.total_records + 1 - next);
    if (c.shortened > 0)
        std::printf("%llu keys or values shortened to %zu bytes (--width)\n",
                    static_cast<unsigned long long>(c.shortened), lim.value_bytes);
    std::printf("%llu records, %s\n", static_cast<unsigned long long>(c.total_records),
                c.intact ? "intact" : ("damaged: " + c.damage).c_str());
}

}  // namespace

// Tells two kinds of failure apart: a file that cannot be decoded at all gives only an error line,
// while a damaged one is printed as far as it was read and then reported.
int cmd_show(int argc, char **argv) {
    ShowLimits lim;
    enum { kOptLimit = 1000, kOptWidth };
    ParsedCommandLine p;
    int rc = parse_command_line(
        kCmd, argc, argv, {{"limit", true, kOptLimit}, {"width", true, kOptWidth}},
        [&](int id, const char *arg) -> std::string {
            // Both options take a number of up to 32 bits, so one parse serves them and the id
            // only chooses the wording and the target. Zero is accepted; as a limit it leaves the
            // header and the counts.
            uint64_t n = 0;
            if (!parse_number(arg, UINT32_MAX, &n))
                return std::string("bad ") + (id == kOptLimit ? "limit" : "width") + " '" + arg +
                       "'";
            if (id == kOptLimit)
                lim.records = n;
            else
                lim.value_bytes = n;
            return "";
        },
        help, &p);
    if (rc >= 0) return rc;
    if (p.operands.size() != 1)
        return usage_error(kCmd, p.operands.empty() ? "missing file" : "expected one file");

    // The limits apply while the file is read, not when it is printed, so records past the limit
    // need not be kept in memory.
    const FileContents c = read_file_contents(p.operands[0], lim);
    if (!c.error.empty()) {
        error_line(kCmd, c.error);
        return kExitFailed;
    }
    if (p.json)
        print_json(c, lim);
    else
        print_text(c, lim);
    // Decided after printing, so the records before the damage are shown and the error line comes
    // last.
    if (c.intact) return kExitOk;
    error_line(kCmd, c.path + ": damaged: " + c.damage);
    return kExitFailed;
}

}  // namespace rerido::tool
