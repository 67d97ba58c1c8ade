// SIGINT and SIGTERM during a long command: the first is remembered, so
// the library call that runs can finish and the command can clean up after
// it; a second one stops the program at once, saying what it left behind.
#pragma once

#include <sys/types.h>

#include <string>

namespace rerido::tool {

// Installs the handlers for cmd (named in the second signal's message).
void catch_interrupts(const char *cmd);
// The signal that came, 0 when none did.
int interrupted();
// What the second signal reports as left in place ("" for nothing).
void set_interrupt_leftover(const std::string &what);
// A child process the second signal kills before the program ends (0: none).
void set_interrupt_child(pid_t pid);
// For a child whose parent handles the signals: SIGINT and SIGTERM ignored.
void ignore_interrupts();

}  // namespace rerido::tool
