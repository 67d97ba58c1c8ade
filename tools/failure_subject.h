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

// What one module log line says about the databases: the reading both
// failure_subject and the progress of a run are built on.
struct LogLineSubject {
    enum Kind {
        kNone,      // names no database
        kStart,     // work on database begins (one more database under way)
        kFailure,   // database failed
        kPastWalk,  // the per-database walk is over; a failure now is no one's
    };
    Kind kind = kNone;
    std::string database;  // URI without scheme, or "pss2_metatable"
    // A line that ends the walk by a failure (leaving bulk mode).
    bool past_walk_failed = false;
};
LogLineSubject read_log_line(const std::string &line);

}  // namespace rerido::tool
