// What `rerido2vore --version` says: the tool's version, the library it
// loaded (SONAME and version) and the snapshot format version.
#pragma once

#include <string>

namespace rerido::tool {

// Lines "rerido2vore TOOL_VERSION", "library SONAME LIB_VERSION",
// "snapshot format N", each ended by a newline.
std::string version_text(const char *tool_version, const char *soname, const char *library_version);
// The same as one JSON object, with its newline:
// {"tool":"rerido2vore","version":V,"library":{"file":SONAME,"version":V},
//  "snapshot_format":N,"ok":true}
std::string version_json(const char *tool_version, const char *soname, const char *library_version);

}  // namespace rerido::tool
