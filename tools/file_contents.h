// What `rerido2vore show` finds in one snapshot file: its container header,
// what the file is in its snapshot (the metatable entry that names it, when
// the directory's metatable does), and its records decoded by the layouts of
// docs/format.md. The file is streamed record by record, so a file of any
// size is shown with the memory of the records kept; the rest are counted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <rerido2vore/types.h>

namespace rerido::tool {

// How much of a large file is shown.
struct ShowLimits {
    uint64_t records = 20;    // records decoded and kept; the rest are counted
    size_t value_bytes = 64;  // bytes of a key or value shown before it is shortened
};

// One field of a decoded record, in the order it is shown. A number keeps
// its value for machine output. Bytes (keys, values, URIs) are escaped as
// the dump escapes them (printable ASCII, '\\"' and '\\\\', \xHH), without
// the quotes, and cut to ShowLimits::value_bytes: then length is the
// whole length.
struct RecordField {
    std::string name;
    std::string text;
    bool is_number = false;
    uint64_t number = 0;
    bool is_bytes = false;
    bool cut = false;
    uint64_t length = 0;
};

struct ShownRecord {
    uint64_t index = 0;  // from 1, in file order
    std::string
        kind;  // "entry", "metatable entry", "failure mark", "view record", "special record", ...
    std::vector<RecordField> fields;
};

struct FileContents {
    std::string path;
    // The file could not be opened or read its header: the reason; nothing
    // else is filled.
    std::string error;
    uint32_t container_kind = 0;  // 1 nonvolatile database, 2 flat file, 3 LSDB flat file, 4 type-7
    uint32_t raw_type = 0;
    uint32_t owner = 0;
    pss2_params_t params{};
    std::vector<std::string> header_uris;
    // What the file is: "metatable", "exclusive database or view",
    // "LSDB view snapshot", "LSDB base snapshot", "type-7 snapshot", "LPSS
    // flat file", "LPSS nonvolatile file", "flat file", "LSDB flat file",
    // "nonvolatile database".
    std::string role;
    std::string database;  // the URI the metatable names it for ("" when unknown)
    bool role_from_metatable = false;

    std::vector<ShownRecord> records;  // the first ShowLimits::records, and special records
    uint64_t total_records = 0;
    uint64_t left_out = 0;   // records counted but not kept
    uint64_t shortened = 0;  // keys and values cut to ShowLimits::value_bytes
    // Whether the walk reached the end mark and its checks; otherwise the
    // damage as inspect reports it ("bad checksum at offset 4120").
    bool intact = false;
    std::string damage;
};

// A field of bytes, escaped and cut after limit bytes (counted in
// *shortened when it is).
RecordField bytes_field(const char *name, std::string_view bytes, size_t limit,
                        uint64_t *shortened);

FileContents read_file_contents(const std::string &path, const ShowLimits &limits);

// A container kind as text: "nonvolatile database", "flat file", ...
const char *container_kind_text(uint32_t kind);

}  // namespace rerido::tool
