// rerido2vore: run and look at whole upgrades on the platform stand-in.
#include <dlfcn.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <rerido2vore/rerido2vore.h>

#include "command_line.h"
#include "commands.h"
#include "man_page.h"
#include "tool_common.h"
#include "tool_version.h"

namespace {

using namespace rerido::tool;

// A row of the dispatch table. main looks a row up by its name, calls run and hands the status to
// finish_command, while overview and print_man_page walk the same rows for their text.
struct Command {
    const char *name;
    // Takes arguments in the shape of main's own, with the command name in place of the program
    // name.
    int (*run)(int, char **);
    const char *summary;  // for the overview; empty: a hidden command
};

// The order here is the order of the overview and of the manual page. A listed name may have at
// most 11 characters, because overview pads it to that width with an unsigned subtraction.
const Command kCommands[] = {
    {"demo", cmd_demo,
     "generate a population, snapshot it, restore it in a fresh process\n"
     "and compare: the verdict is \"identical\" when every carried\n"
     "database came back unchanged"},
    {"inspect", cmd_inspect, "check a snapshot directory: its metatable, every file, a verdict"},
    {"show", cmd_show, "decode one snapshot file: its header and records, within limits"},
    {"compare", cmd_compare,
     "compare a source dump with a restored dump or a snapshot\n"
     "directory over the databases the upgrade carries"},
    {"snapshot", cmd_snapshot, "run the old software's side: population into a snapshot directory"},
    {"restore", cmd_restore, "run the new software's side: snapshot directory into the store"},
    {kRestoreChildCmd, cmd_restore_child, ""},
};

std::string overview() {
    std::string text =
        "usage: rerido2vore [--json] COMMAND [OPTIONS]\n"
        "       rerido2vore help [COMMAND]\n"
        "       rerido2vore --version [--json]\n"
        "\n"
        "Carries the volatile PSS databases of a system across an in-service upgrade,\n"
        "here on the project's platform stand-in.\n"
        "\n"
        "commands:\n";
    for (const Command &c : kCommands) {
        if (*c.summary == '\0') continue;
        std::string name = c.name;
        std::string pad(11 - name.size(), ' ');
        std::string summary = c.summary;
        for (size_t at = 0; (at = summary.find('\n', at)) != std::string::npos; at += 14)
            summary.replace(at, 1, "\n             ");
        text += "  " + name + pad + summary + "\n";
    }
    text +=
        "\n"
        "'rerido2vore help COMMAND' or 'rerido2vore COMMAND --help' describes each\n"
        "command. With --json (anywhere on the line) every outcome, failures and help\n"
        "included, is one JSON object on stdout. 'rerido2vore --version' gives the\n"
        "versions of the tool, the library and the snapshot format.\n"
        "Exit status: 0 full success, 1 the work failed or found a fault, 2 a bad\n"
        "command line. Errors are one line on stderr naming the status and its text.\n";
    return text;
}

// The file name of the library this process loaded, which the dynamic
// linker found by its SONAME; the SONAME the tool was linked against when
// that cannot be told.
std::string loaded_library_name() {
    Dl_info info{};
    // dladdr answers 0 when it cannot place the address. The address of a library function is what
    // leads it to the library's file.
    if (dladdr(reinterpret_cast<void *>(&rerido2vore_version), &info) != 0 &&
        info.dli_fname != nullptr) {
        std::string path = info.dli_fname;
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is kept.
        return path.substr(path.rfind('/') + 1);
    }
    return RERIDO2VORE_SONAME;
}

// Finds hidden commands too, so a caller that offers help must test the summary itself. The
// pointer is into the static table and needs no release.
const Command *find_command(const char *name) {
    for (const Command &c : kCommands)
        if (std::strcmp(name, c.name) == 0) return &c;
    return nullptr;
}

// Runs the command as if the user had typed its name and --help, so help has one source. The count
// of 2 leaves out the closing null.
int run_help(const Command &c) {
    char help_arg[] = "--help";
    char *args[] = {const_cast<char *>(c.name), help_arg, nullptr};
    return c.run(2, args);
}

void help_help(FILE *out) {
    std::fputs(
        "usage: rerido2vore help [--json] [COMMAND]\n"
        "\n"
        "Prints the help of COMMAND, as 'rerido2vore COMMAND --help' does; without\n"
        "COMMAND the list of commands, as 'rerido2vore --help' does.\n"
        "\n"
        "  --json      the help as the \"help\" field of one JSON object\n"
        "  -h, --help  this text\n"
        "\n"
        "Exit status: 0 success; 2 a bad command line (no such command, more than one).\n",
        out);
}

int cmd_help(int argc, char **argv) {
    const char *cmd = "help";
    ParsedCommandLine p;
    const int rc = parse_command_line(
        cmd, argc, argv, {}, [](int, const char *) { return std::string(); }, help_help, &p);
    if (rc >= 0) return rc;
    if (p.operands.empty()) {
        print_help_text(cmd, overview());
        return kExitOk;
    }
    if (p.operands.size() > 1)
        return usage_error(cmd, "unexpected argument '" + p.operands[1] + "'");
    const std::string &topic = p.operands[0];
    if (topic == cmd) {
        print_help(cmd, help_help);
        return kExitOk;
    }
    const Command *c = find_command(topic.c_str());
    if (c == nullptr || *c->summary == '\0') {
        error_line(cmd, "no help for '" + topic + "' (see 'rerido2vore --help')");
        return kExitUsage;
    }
    return run_help(*c);
}

const char kVersionCmd[] = "--version";

void version_help(FILE *out) {
    std::fputs(
        "usage: rerido2vore --version [--json]\n"
        "\n"
        "Prints the version of the tool, the file name and version of the library the\n"
        "process loaded, and the snapshot format version.\n"
        "\n"
        "  --json      the versions as one JSON object\n"
        "  -h, --help  this text\n"
        "\n"
        "Exit status: 0 success; 2 a bad command line.\n",
        out);
}

int cmd_version(int argc, char **argv) {
    ParsedCommandLine p;
    const int rc = parse_command_line(
        kVersionCmd, argc, argv, {}, [](int, const char *) { return std::string(); }, version_help,
        &p);
    if (rc >= 0) return rc;
    if (!p.operands.empty())
        return usage_error(kVersionCmd, "unexpected argument '" + p.operands[0] + "'");
    const std::string library = loaded_library_name();
    write_stdout((p.json ? version_json : version_text)(RERIDO2VORE_VERSION, library.c_str(),
                                                        rerido2vore_version()));
    return kExitOk;
}

// The manual page, from the overview and each command's own help: the
// help a command prints is read from a fresh process of this program, so
// no text is kept twice.
int print_man_page() {
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return kExitFailed;
    std::vector<ManSection> sections;
    for (const Command &c : kCommands) {
        if (*c.summary == '\0') continue;
        std::string line = "'" + self + "' " + c.name + " --help";
        FILE *p = popen(line.c_str(), "r");
        if (p == nullptr) return kExitFailed;
        std::string text;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        if (pclose(p) != 0) return kExitFailed;
        sections.push_back({c.name, text});
    }
    write_stdout(man_page(overview(), sections));
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    // A closed pipe on stdout is a write error like any other: the write
    // fails with EPIPE and finish_command says so, where SIGPIPE would end
    // the program without a word. The one program the tool starts is
    // itself (demo's restore side, the help read for the manual page),
    // which sets this again, so nothing else inherits the disposition.
    std::signal(SIGPIPE, SIG_IGN);
    // --json anywhere on the line asks for machine output, even when an
    // option before it is the one that is wrong. Given before the command
    // it is moved after the command's name, where the command reads it.
    std::vector<char *> args(argv, argv + argc);
    for (size_t i = 1; i < args.size(); ++i)
        if (std::strcmp(args[i], "--json") == 0) set_json_output(true);
    size_t leading = 1;
    while (leading < args.size() && std::strcmp(args[leading], "--json") == 0) ++leading;
    if (leading > 1 && leading < args.size())
        std::rotate(args.begin() + 1, args.begin() + leading, args.begin() + leading + 1);
    else if (leading > 1)
        args.resize(1);
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();

    if (argc < 2) {
        if (json_output())
            error_line(nullptr, "missing command (see 'rerido2vore --help')");
        else
            write_stdout(overview());
        return finish_command(nullptr, kExitUsage);
    }
    const char *cmd = argv[1];
    if (std::strcmp(cmd, "--help") == 0 || std::strcmp(cmd, "-h") == 0) {
        print_help_text(nullptr, overview());
        return finish_command(nullptr, kExitOk);
    }
    if (std::strcmp(cmd, "help") == 0) return finish_command("help", cmd_help(argc - 1, argv + 1));
    if (std::strcmp(cmd, kVersionCmd) == 0)
        return finish_command(kVersionCmd, cmd_version(argc - 1, argv + 1));
    if (std::strcmp(cmd, "__man") == 0) return finish_command(nullptr, print_man_page());
    if (const Command *c = find_command(cmd))
        return finish_command(c->name, c->run(argc - 1, argv + 1));
    error_line(nullptr, std::string("unknown command '") + cmd + "' (see 'rerido2vore --help')");
    return finish_command(nullptr, kExitUsage);
}
