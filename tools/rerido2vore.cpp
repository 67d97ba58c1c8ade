// rerido2vore: run and look at whole upgrades on the platform stand-in.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <rerido2vore/rerido2vore.h>

#include "commands.h"
#include "tool_common.h"
#include "tool_version.h"

namespace {

void help() {
    std::printf(
        "usage: rerido2vore COMMAND [OPTIONS]\n"
        "       rerido2vore --version\n"
        "\n"
        "Carries the volatile PSS databases of a system across an in-service upgrade,\n"
        "here on the project's platform stand-in.\n"
        "\n"
        "commands:\n"
        "  demo       generate a population, snapshot it, restore it in a fresh process\n"
        "             and compare: the verdict is \"identical\" when every carried\n"
        "             database came back unchanged\n"
        "  inspect    check a snapshot directory: its metatable, every file, a verdict\n"
        "  compare    compare a source dump with a restored dump or a snapshot\n"
        "             directory over the databases the upgrade carries\n"
        "  snapshot   run the old software's side: population into a snapshot directory\n"
        "  restore    run the new software's side: snapshot directory into the store\n"
        "\n"
        "'rerido2vore COMMAND --help' describes each command; 'rerido2vore --version'\n"
        "gives the versions of the tool, the library and the snapshot format.\n"
        "Exit status: 0 full success, 1 the work failed or found a fault, 2 a bad\n"
        "command line. Errors are one line on stderr naming the status and its text.\n");
}

// The file name of the library this process loaded, which the dynamic
// linker found by its SONAME; the SONAME the tool was linked against when
// that cannot be told.
std::string loaded_library_name() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&rerido2vore_version), &info) != 0 && info.dli_fname != nullptr) {
        std::string path = info.dli_fname;
        return path.substr(path.rfind('/') + 1);
    }
    return RERIDO2VORE_SONAME;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace rerido::tool;
    if (argc < 2) {
        help();
        return kExitUsage;
    }
    const char *cmd = argv[1];
    if (std::strcmp(cmd, "--help") == 0 || std::strcmp(cmd, "-h") == 0 || std::strcmp(cmd, "help") == 0) {
        help();
        return kExitOk;
    }
    if (std::strcmp(cmd, "--version") == 0) {
        std::fputs(version_text(RERIDO2VORE_VERSION, loaded_library_name().c_str(), rerido2vore_version()).c_str(),
                   stdout);
        return kExitOk;
    }
    struct {
        const char *name;
        int (*run)(int, char **);
    } const table[] = {
        {"demo", cmd_demo},
        {"inspect", cmd_inspect},
        {"compare", cmd_compare},
        {"snapshot", cmd_snapshot},
        {"restore", cmd_restore},
        {kRestoreChildCmd, cmd_restore_child},
    };
    for (const auto &t : table)
        if (std::strcmp(cmd, t.name) == 0) return t.run(argc - 1, argv + 1);
    error_line(nullptr, std::string("unknown command '") + cmd + "' (see 'rerido2vore --help')");
    return kExitUsage;
}
