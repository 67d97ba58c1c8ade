// Whole files as bytes, for tests that look at or damage what the stand-in
// wrote.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

// The bytes of the file at p, empty when it cannot be read.
inline std::string read_file(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces the file at p by bytes.
inline void write_file(const std::string &p, const std::string &bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}
