// The option parser shared by the commands.
#include "command_line.h"

#include <getopt.h>

#include <cstdlib>

#include "tool_common.h"

namespace rerido::tool {

namespace {
constexpr int kHelpId = 'h';
constexpr int kJsonId = 'j';
}  // namespace

int parse_command_line(const char *cmd, int argc, char **argv,
                       const std::vector<OptionSpec> &options, const OptionHandler &on_option,
                       HelpPrinter help, ParsedCommandLine *out) {
    std::vector<struct option> table;
    // With a null flag pointer getopt_long returns the id itself, so an id must also stay clear of
    // -1, ':' and '?', which the loop below reads as the end or an error.
    for (const OptionSpec &o : options)
        table.push_back({o.name, o.has_arg ? required_argument : no_argument, nullptr, o.id});
    table.push_back({"help", no_argument, nullptr, kHelpId});
    table.push_back({"json", no_argument, nullptr, kJsonId});
    table.push_back({nullptr, 0, nullptr, 0});
    // Leading ':' reports a missing argument apart from an unknown option;
    // opterr 0 keeps getopt's own messages out of the one error line.
    opterr = 0;
    // Zero, not one, makes glibc start its scan afresh, so a second parse in the same process
    // keeps no state from the first; options are still looked for from argv[1].
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", table.data(), nullptr)) != -1) {
        if (c == kHelpId) {
            // Options act in the order they stand: "--json --help" gives the JSON object, while
            // "--help --json" stops here before the flag is seen.
            print_help(cmd, help);
            return kExitOk;
        }
        if (c == kJsonId) {
            out->json = true;
            set_json_output(true);
            continue;
        }
        if (c == ':' || c == '?') return usage_error(cmd, bad_option(argv, c));
        std::string problem = on_option(c, optarg);
        if (!problem.empty()) return usage_error(cmd, problem);
    }
    // getopt_long moves operands behind the options by default, so "a --json b" leaves a and b
    // from optind on.
    for (int i = optind; i < argc; ++i) out->operands.emplace_back(argv[i]);
    return -1;
}

void print_help_text(const char *cmd, const std::string &text) {
    if (!json_output()) {
        write_stdout(text);
        return;
    }
    Json j;
    j.begin_object();
    if (cmd != nullptr) j.str("command", cmd);
    j.boolean("ok", true).str("help", text).end_object();
    write_stdout(j.text());
}

void print_help(const char *cmd, HelpPrinter help) {
    if (!json_output()) {
        help(stdout);
        return;
    }
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    if (mem == nullptr) {
        help(stdout);
        return;
    }
    help(mem);
    // The stream must be closed before buf and len are read, since closing flushes the text and
    // settles both; the buffer is then the caller's to free.
    std::fclose(mem);
    std::string text(buf, len);
    std::free(buf);
    print_help_text(cmd, text);
}

std::string exit_status_help(const char *what_fails) {
    return std::string("Exit status: 0 success; 1 ") + what_fails + "; 2 a bad command line.\n";
}

}  // namespace rerido::tool
