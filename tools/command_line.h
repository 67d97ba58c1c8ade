// The one option parser of every rerido2vore command: long options by
// table, "-h"/"--help" and "--json" for all of them, operands collected, and
// a bad command line answered by one usage line (or, under --json, by the
// failure object main prints).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace rerido::tool {

struct OptionSpec {
    const char *name;  // long name without "--"
    bool has_arg;
    int id;  // passed to the handler; any value but 'h' and 'j'
};

struct ParsedCommandLine {
    std::vector<std::string> operands;
    bool json = false;
};

// Called for each option the table names; returns an error message for a
// bad argument ("bad seed 'x'"), empty when the option is taken.
using OptionHandler = std::function<std::string(int id, const char *arg)>;

// A command's help, written to out.
using HelpPrinter = void (*)(FILE *out);

// Parses argv (argv[0] is the command's name). Returns -1 when the command
// should run; otherwise the exit status to stop with: 0 after printing the
// help (print_help), 2 after a usage line on stderr.
int parse_command_line(const char *cmd, int argc, char **argv,
                       const std::vector<OptionSpec> &options, const OptionHandler &on_option,
                       HelpPrinter help, ParsedCommandLine *out);

// Prints a help text on stdout; under --json as the one result object
// {"command":CMD,"ok":true,"help":TEXT} (no "command" when cmd is null).
void print_help_text(const char *cmd, const std::string &text);
// The same for the text help writes.
void print_help(const char *cmd, HelpPrinter help);

// Text of the "Exit status:" paragraph every command's help ends with:
// what 1 means for this command; 0 and 2 mean the same for all.
std::string exit_status_help(const char *what_fails);

}  // namespace rerido::tool
