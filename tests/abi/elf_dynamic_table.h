// Reads what a shared object offers to and asks of the dynamic linker: the
// defined and the undefined global symbols of its .dynsym table and its
// DT_SONAME. Parsed straight from
// the ELF file, so the check needs no external tool.
#pragma once

#include <string>
#include <vector>

namespace rerido::abi {

enum class SymbolKind { Function, Variable, Other };

struct DynamicSymbol {
    std::string name;
    SymbolKind kind;
    bool weak;
};

struct DynamicTable {
    std::vector<DynamicSymbol> defined;    // defined, non-local symbols
    std::vector<DynamicSymbol> undefined;  // non-local symbols it imports
    std::string soname;                    // empty when the object has none
};

// Reads path. On failure returns false and puts the reason into *error.
bool read_dynamic_table(const std::string &path, DynamicTable *out, std::string *error);

}  // namespace rerido::abi
