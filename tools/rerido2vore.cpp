// rerido2vore: run and look at whole upgrades on the platform stand-in.
#include <dlfcn.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <rerido2vore/rerido2vore.h>

#include "commands.h"
#include "man_page.h"
#include "tool_common.h"
#include "tool_version.h"

namespace {

using namespace rerido::tool;

struct Command {
    const char *name;
    int (*run)(int, char **);
    const char *summary;  // for the overview; empty: a hidden command
};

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
        "usage: rerido2vore COMMAND [OPTIONS]\n"
        "       rerido2vore help COMMAND\n"
        "       rerido2vore --version\n"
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
        "command. With --json every outcome, failures included, is one JSON object on\n"
        "stdout. 'rerido2vore --version' gives the versions of the tool, the library and\n"
        "the snapshot format.\n"
        "Exit status: 0 full success, 1 the work failed or found a fault, 2 a bad\n"
        "command line. Errors are one line on stderr naming the status and its text.\n";
    return text;
}

// The file name of the library this process loaded, which the dynamic
// linker found by its SONAME; the SONAME the tool was linked against when
// that cannot be told.
std::string loaded_library_name() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&rerido2vore_version), &info) != 0 &&
        info.dli_fname != nullptr) {
        std::string path = info.dli_fname;
        return path.substr(path.rfind('/') + 1);
    }
    return RERIDO2VORE_SONAME;
}

const Command *find_command(const char *name) {
    for (const Command &c : kCommands)
        if (std::strcmp(name, c.name) == 0) return &c;
    return nullptr;
}

int run_help(const Command &c) {
    char help_arg[] = "--help";
    char *args[] = {const_cast<char *>(c.name), help_arg, nullptr};
    return c.run(2, args);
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
    std::fputs(man_page(overview(), sections).c_str(), stdout);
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
    if (argc < 2) {
        std::fputs(overview().c_str(), stdout);
        return finish_command(nullptr, kExitUsage);
    }
    const char *cmd = argv[1];
    // --json anywhere after the command asks for machine output, even when an
    // option before it is the one that is wrong.
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0) set_json_output(true);
    if (std::strcmp(cmd, "--help") == 0 || std::strcmp(cmd, "-h") == 0 ||
        (std::strcmp(cmd, "help") == 0 && argc == 2)) {
        std::fputs(overview().c_str(), stdout);
        return finish_command(nullptr, kExitOk);
    }
    if (std::strcmp(cmd, "help") == 0) {
        const Command *c = find_command(argv[2]);
        if (c == nullptr || *c->summary == '\0' || argc > 3) {
            error_line(nullptr,
                       std::string("no help for '") + argv[2] + "' (see 'rerido2vore --help')");
            return finish_command(nullptr, kExitUsage);
        }
        return finish_command(c->name, run_help(*c));
    }
    if (std::strcmp(cmd, "--version") == 0) {
        std::fputs(
            version_text(RERIDO2VORE_VERSION, loaded_library_name().c_str(), rerido2vore_version())
                .c_str(),
            stdout);
        return finish_command(nullptr, kExitOk);
    }
    if (std::strcmp(cmd, "__man") == 0) return finish_command(nullptr, print_man_page());
    if (const Command *c = find_command(cmd))
        return finish_command(c->name, c->run(argc - 1, argv + 1));
    error_line(nullptr, std::string("unknown command '") + cmd + "' (see 'rerido2vore --help')");
    return finish_command(nullptr, kExitUsage);
}
