// Text helpers of the binary-interface tests: a file's bytes, and a
// header's text with its comments blanked so only declarations are matched.
#pragma once

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace rerido::abi {

inline std::string slurp(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string strip_comments(const std::string &text) {
    static const std::regex comment(R"(/\*[\s\S]*?\*/|//[^\n]*)");
    return std::regex_replace(text, comment, " ");
}

}  // namespace rerido::abi
