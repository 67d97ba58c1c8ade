// What the shared library asks of the dynamic linker: every name it imports
// is a name the store declarations (common/pss_store.h) declare, a name the
// C library defines, or one of the few names the C++ runtime's ABI and the
// start files bring. A library that reaches into the stand-in's control API,
// or into any other library, imports a name outside these and fails here.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "elf_dynamic_table.h"
#include "header_text.h"

namespace {

using rerido::abi::DynamicSymbol;
using rerido::abi::DynamicTable;

// Every name the store declarations mark PSS_PLATFORM_API: the identifier
// that ends the declaration (a variable) or opens its parameter list.
std::set<std::string> store_names() {
    const std::string text = rerido::abi::strip_comments(rerido::abi::slurp(RERIDO_STORE_HEADER));
    static const std::regex decl(R"(\bPSS_PLATFORM_API\b[^;(]*?\b([A-Za-z_]\w*)\s*[(;\[])");
    std::set<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), decl);
         it != std::sregex_iterator(); ++it)
        out.insert((*it)[1]);
    return out;
}

// The C++ runtime's ABI names and the start files' hooks; true: the
// reference must be weak (resolved to nothing when no library offers it).
const std::map<std::string, bool> &runtime_abi_names() {
    static const std::map<std::string, bool> names = {
        {"__gxx_personality_v0", false},     {"_Unwind_Resume", false},
        {"__cxa_finalize", false},           {"_ITM_deregisterTMCloneTable", true},
        {"_ITM_registerTMCloneTable", true}, {"__gmon_start__", true},
    };
    return names;
}

// The names the shared objects of a path list (separated by ':') define.
std::set<std::string> defined_by(const std::string &paths) {
    std::set<std::string> out;
    size_t start = 0;
    while (start <= paths.size()) {
        const size_t end = std::min(paths.find(':', start), paths.size());
        const std::string path = paths.substr(start, end - start);
        start = end + 1;
        if (path.empty()) continue;
        DynamicTable table;
        std::string error;
        EXPECT_TRUE(rerido::abi::read_dynamic_table(path, &table, &error)) << error;
        for (const DynamicSymbol &s : table.defined) out.insert(s.name);
    }
    return out;
}

class ImportedSymbols : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(rerido::abi::read_dynamic_table(RERIDO_LIBRARY_PATH, &library_, &error))
            << error;
        store_ = store_names();
        c_library_ = defined_by(RERIDO_C_LIBRARY);
        sanitizer_runtimes_ = defined_by(RERIDO_SANITIZER_RUNTIMES);
    }
    DynamicTable library_;
    std::set<std::string> store_, c_library_, sanitizer_runtimes_;
};

// The readers the test rests on see what they must: the store header's
// entry points and trace switches, the C library's allocator.
TEST_F(ImportedSymbols, TheNamesCheckedAgainstAreRead) {
    for (const char *name : {"pss2_open", "pss2_close", "__pss2_get_psstype", "lpss_open",
                             "zor_db_restore", "libpss2_dbg_fp", "libpss2_debugs_enabled"})
        EXPECT_EQ(store_.count(name), 1u) << name << " not read from " << RERIDO_STORE_HEADER;
    EXPECT_EQ(store_.count("PSS_PLATFORM_API"), 0u);
    EXPECT_EQ(store_.count("uint32_t"), 0u);
    for (const char *name : {"malloc", "free", "snprintf"})
        EXPECT_EQ(c_library_.count(name), 1u) << name << " not defined by " << RERIDO_C_LIBRARY;
    EXPECT_FALSE(library_.undefined.empty()) << "no imports read from " << RERIDO_LIBRARY_PATH;
}

TEST_F(ImportedSymbols, EveryImportIsAStoreNameACLibraryNameOrARuntimeAbiName) {
    std::string unexplained, strong;
    size_t from_store = 0;
    for (const DynamicSymbol &s : library_.undefined) {
        if (store_.count(s.name) != 0) {
            ++from_store;
            continue;
        }
        auto abi = runtime_abi_names().find(s.name);
        if (abi != runtime_abi_names().end()) {
            if (abi->second && !s.weak) strong += " " + s.name;
            continue;
        }
        if (c_library_.count(s.name) != 0 || sanitizer_runtimes_.count(s.name) != 0) continue;
        unexplained += " " + s.name;
    }
    EXPECT_EQ(unexplained, "") << RERIDO_LIBRARY_PATH
                               << " imports names neither the store declarations, the C "
                                  "library nor the C++ runtime's ABI give";
    EXPECT_EQ(strong, "") << "referenced strongly, though only a weak reference is expected";
    EXPECT_GT(from_store, 0u) << "the library imports nothing of the store";
}

}  // namespace
