// SIGINT and SIGTERM during a long command: the first is remembered, so
// the library call that runs can finish and the command can clean up after
// it; a second one stops the program at once, saying what it left behind.
#pragma once

#include <sys/types.h>

#include <string>

namespace rerido::tool {

// Installs the handlers for cmd (named in the second signal's message);
// --json must be known by then.
void catch_interrupts(const char *cmd);
// The signal that came, 0 when none did.
int interrupted();
// What the second signal reports as left in place ("" for nothing). Under
// --json the second signal also prints a failure object on stdout:
// {"command":..,"ok":false,"exit_status":130,"interrupted":true,
//  "signal":"SIGINT","error":"stopped at once; ..","left":"DIR"}.
void set_interrupt_leftover(const std::string &what);
// Prints the command's own result object on stdout, flushed, with the
// signals held off meanwhile; a second signal afterwards prints no object
// of its own, so stdout holds one either way.
void print_result_object(const std::string &text);
// A child process the second signal kills before the program ends (0: none).
void set_interrupt_child(pid_t pid);
// For a child whose parent handles the signals: SIGINT and SIGTERM ignored.
void ignore_interrupts();

}  // namespace rerido::tool
