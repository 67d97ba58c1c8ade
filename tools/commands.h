// Subcommands of the rerido2vore tool; each takes its own argv (argv[0] is
// the subcommand's name) and returns the exit status.
#pragma once

namespace rerido::tool {

int cmd_demo(int argc, char **argv);
int cmd_inspect(int argc, char **argv);
int cmd_compare(int argc, char **argv);
int cmd_snapshot(int argc, char **argv);
int cmd_restore(int argc, char **argv);
// Hidden: the new-software side of demo, run in a fresh process.
int cmd_restore_child(int argc, char **argv);

// Name of the hidden subcommand.
inline constexpr char kRestoreChildCmd[] = "__restore-child";

}  // namespace rerido::tool
