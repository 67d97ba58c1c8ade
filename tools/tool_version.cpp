// The text of the tool's --version.
#include "tool_version.h"

#include "snapshot_files.h"

namespace rerido::tool {

// Joins the caller's strings and kSnapshotFormatVersion into three lines; no pointer may be null,
// since each is appended to a std::string.
std::string version_text(const char *tool_version, const char *soname,
                         const char *library_version) {
    return std::string("rerido2vore ") + tool_version + "\nlibrary " + soname + " " +
           library_version + "\nsnapshot format " + std::to_string(kSnapshotFormatVersion) + "\n";
}

}  // namespace rerido::tool
