// The database a failed snapshot or restore was working on, read from the
// module log lines the driver wrote during that run.
#pragma once

#include <string>

namespace rerido::tool {

// The URI (without scheme) of the database named by the first line that
// reports a failure (a writer, a record, an LPSS copy, the metatable's
// creation or close), else by the last line that starts work on one
// database (the walk's "uri ..." lines, the LPSS copies, the restore's
// metatable entries). Empty when the log names none, or when the failure
// belongs to no one database (leaving bulk mode, the flat-file pass).
std::string failure_subject(const std::string &module_log);

}  // namespace rerido::tool
