// Helpers of the restore tests: metatables and database files built
// straight through the store, and the module log read back; the shared
// helpers (scratch directories, call log, traces, database read-back) come
// from test_support.h.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rerido2vore/rerido2vore.h>

#include "byte_order.h"
#include "pss_sim.h"
#include "pss_store.h"
#include "sim_fixture.h"
#include "test_support.h"

namespace restore_test {

using test_support::calls;
using test_support::calls_in_order;
using test_support::calls_starting;
using test_support::find_call;
using test_support::handle_of;
using test_support::make_record;
using test_support::metatable_uri;
using test_support::read_entries;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::split_lines;
using test_support::starts_with;
using test_support::TraceCapture;

struct MetaEntry {
    std::string key;    // stored as given: add the terminating zero yourself
    std::string value;  // usually make_record(...)
};

// A metatable entry under uri with its terminating zero.
inline MetaEntry entry(const std::string &uri, uint32_t raw_type, uint32_t uuid,
                       const std::string &baseuri = "", uint32_t filekind = PSS2_FILEKIND_NONVOL) {
    return MetaEntry{uri + std::string(1, '\0'), make_record(raw_type, uuid, baseuri, filekind)};
}

// Writes dir's metatable straight through the store, with the parameters
// the snapshot uses. Returns the first failing status, 0 otherwise.
inline uint32_t write_metatable(const std::string &dir, const std::vector<MetaEntry> &entries) {
    pss2_params_t params = PSS2_PARAMS_DEFAULT_INIT;
    params.maxkeysz = 255;
    params.maxvalsz = PSS2_METATABLE_REC_SIZE;
    params.maxndkey = 0xffff;
    test_support::Entries kv;
    for (const MetaEntry &e : entries) kv.emplace_back(e.key, e.value);
    return test_support::write_entries(metatable_uri(dir), 0, kv, &params);
}

// A nonvolatile database file at uri ("nonvolatile:..."), as the snapshot
// writes one for an exclusive database or view.
inline uint32_t write_db_file(const std::string &uri, uint32_t uuid,
                              const std::vector<std::pair<std::string, std::string>> &kv,
                              const pss2_params_t *params = nullptr) {
    return test_support::write_entries(uri, uuid, kv, params);
}

// ---- Outlets ----

// The module log stream on a file of its own scratch directory (never in a
// snapshot directory); lines() gives each line's text after the
// 24-character timestamp and its blank.
class ModuleLog {
public:
    ModuleLog() : path_(home_.file("module.log")) { reopen(); }
    explicit ModuleLog(const ScratchDir &) : ModuleLog() {}
    ~ModuleLog() { issu_module_log_set(nullptr); }
    void reopen() { EXPECT_EQ(issu_module_log_open(path_.c_str()), 0u); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const std::string &l : split_lines(read_file(path_)))
            out.push_back(l.size() >= 25 ? l.substr(25) : l);
        return out;
    }
    void clear() const {
        FILE *f = fopen(path_.c_str(), "w");
        if (f) fclose(f);
    }

private:
    ScratchDir home_;
    std::string path_;
};

// ---- Fixture ----

// The shared fixture: an empty stand-in before each test, no handle open
// after it.
using FixtureBase = SimFixture;

}  // namespace restore_test
