// The text of the tool's --version.
#include "tool_version.h"

#include "snapshot_files.h"
#include "tool_common.h"

namespace rerido::tool {

// Joins the caller's strings and kSnapshotFormatVersion into three lines; no pointer may be null,
// since each is appended to a std::string.
std::string version_text(const char *tool_version, const char *soname,
                         const char *library_version) {
    return std::string("rerido2vore ") + tool_version + "\nlibrary " + soname + " " +
           library_version + "\nsnapshot format " + std::to_string(kSnapshotFormatVersion) + "\n";
}

std::string version_json(const char *tool_version, const char *soname,
                         const char *library_version) {
    Json j;
    j.begin_object().str("tool", "rerido2vore").str("version", tool_version);
    j.begin_object("library").str("file", soname).str("version", library_version).end_object();
    j.num("snapshot_format", kSnapshotFormatVersion).boolean("ok", true).end_object();
    return j.text();
}

}  // namespace rerido::tool
