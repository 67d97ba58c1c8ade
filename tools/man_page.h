// The tool's manual page in roff, made from the same texts its help prints.
#pragma once

#include <string>
#include <vector>

namespace rerido::tool {

struct ManSection {
    std::string command;
    std::string help;  // what "rerido2vore COMMAND --help" prints
};

// rerido2vore(1): the overview as NAME, SYNOPSIS and DESCRIPTION, then one
// subsection per command holding its help verbatim (no-fill, escaped).
std::string man_page(const std::string &overview, const std::vector<ManSection> &commands);

}  // namespace rerido::tool
