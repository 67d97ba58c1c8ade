// The library's binary interface: the shared object exports exactly the
// names of tests/exported_symbols.txt, each as the kind listed, under a
// versioned SONAME; the public header declares each name and the reference
// documents each.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "elf_dynamic_table.h"
#include "header_text.h"

namespace {

using rerido::abi::DynamicSymbol;
using rerido::abi::DynamicTable;
using rerido::abi::slurp;
using rerido::abi::strip_comments;
using rerido::abi::SymbolKind;

// name -> kind, from the list file.
std::map<std::string, SymbolKind> expected_symbols() {
    std::map<std::string, SymbolKind> out;
    std::istringstream in(slurp(RERIDO_SYMBOL_LIST));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, name, extra;
        if (!(words >> kind) || kind[0] == '#') continue;
        words >> name;
        EXPECT_FALSE(name.empty() || (words >> extra)) << "malformed line: " << line;
        EXPECT_TRUE(kind == "function" || kind == "variable") << "unknown kind: " << line;
        EXPECT_TRUE(
            out.emplace(name, kind == "function" ? SymbolKind::Function : SymbolKind::Variable)
                .second)
            << "listed twice: " << name;
    }
    return out;
}

const char *kind_text(SymbolKind k) {
    return k == SymbolKind::Function   ? "function"
           : k == SymbolKind::Variable ? "variable"
                                       : "other";
}

class ExportedSymbols : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(rerido::abi::read_dynamic_table(RERIDO_LIBRARY_PATH, &table_, &error)) << error;
        expected_ = expected_symbols();
        ASSERT_FALSE(expected_.empty()) << "empty list " << RERIDO_SYMBOL_LIST;
    }
    DynamicTable table_;
    std::map<std::string, SymbolKind> expected_;
};

// AddressSanitizer gives each exported variable X an ODR indicator symbol
// "__odr_asan.X"; it belongs to X, not to the interface.
bool is_sanitizer_indicator(const std::string &name,
                            const std::map<std::string, SymbolKind> &expected) {
    static const std::string prefix = "__odr_asan.";
    if (name.rfind(prefix, 0) != 0) return false;
    auto it = expected.find(name.substr(prefix.size()));
    return it != expected.end() && it->second == SymbolKind::Variable;
}

TEST_F(ExportedSymbols, ExactlyTheListedNamesAreExported) {
    std::set<std::string> exported;
    for (const DynamicSymbol &s : table_.defined)
        if (!is_sanitizer_indicator(s.name, expected_)) exported.insert(s.name);
    std::string missing, unlisted;
    for (const auto &[name, kind] : expected_)
        if (exported.count(name) == 0) missing += " " + name;
    for (const std::string &name : exported)
        if (expected_.count(name) == 0) unlisted += " " + name;
    EXPECT_EQ(missing, "") << "listed but not exported by " << RERIDO_LIBRARY_PATH;
    EXPECT_EQ(unlisted, "") << "exported but not listed in " << RERIDO_SYMBOL_LIST;
}

TEST_F(ExportedSymbols, EachNameHasItsListedKindAndIsStrong) {
    for (const DynamicSymbol &s : table_.defined) {
        auto it = expected_.find(s.name);
        if (it == expected_.end()) continue;  // reported by the test above
        EXPECT_EQ(kind_text(s.kind), std::string(kind_text(it->second))) << s.name;
        EXPECT_FALSE(s.weak) << s.name << " is exported as a weak symbol";
    }
}

TEST_F(ExportedSymbols, SonameCarriesTheMajorVersion) {
    EXPECT_EQ(table_.soname, RERIDO_EXPECTED_SONAME);
    // The link-time name resolves to the same object.
    DynamicTable via_link;
    std::string error;
    ASSERT_TRUE(rerido::abi::read_dynamic_table(RERIDO_LINKER_FILE, &via_link, &error)) << error;
    EXPECT_EQ(via_link.soname, RERIDO_EXPECTED_SONAME);
}

TEST_F(ExportedSymbols, PublicHeaderDeclaresEveryName) {
    const std::string header = strip_comments(slurp(RERIDO_PUBLIC_HEADER));
    ASSERT_FALSE(header.empty()) << RERIDO_PUBLIC_HEADER;
    for (const auto &[name, kind] : expected_) {
        const std::regex decl(kind == SymbolKind::Function
                                  ? "\\b" + name + "\\s*\\("
                                  : "\\bextern\\b[^;]*\\b" + name + "\\s*(\\[[^\\]]*\\])?\\s*;");
        EXPECT_TRUE(std::regex_search(header, decl))
            << kind_text(kind) << " " << name << " not declared in " << RERIDO_PUBLIC_HEADER;
    }
}

// The reference gives every exported name a heading "### `name`" (a function's
// heading may carry its parameter list after the name); every such heading
// before the tool's section names an exported name.
TEST_F(ExportedSymbols, ReferenceDescribesEveryNameAndNoOther) {
    std::istringstream in(slurp(RERIDO_REFERENCE_DOC));
    static const std::regex heading(R"(^###\s+`([A-Za-z_][A-Za-z0-9_]*)(\(|`))");
    std::set<std::string> documented;
    std::string line, unlisted;
    while (std::getline(in, line)) {
        if (line.rfind("## The tool", 0) == 0) break;
        std::smatch m;
        if (!std::regex_search(line, m, heading)) continue;
        documented.insert(m[1]);
        if (expected_.count(m[1]) == 0) unlisted += " " + m[1].str();
    }
    ASSERT_FALSE(documented.empty()) << "no headings read from " << RERIDO_REFERENCE_DOC;
    std::string missing;
    for (const auto &[name, kind] : expected_)
        if (documented.count(name) == 0) missing += " " + name;
    EXPECT_EQ(missing, "") << "not described in " << RERIDO_REFERENCE_DOC;
    EXPECT_EQ(unlisted, "") << "described but not exported";
}

}  // namespace
