// Shared test fixture: every test starts on an empty stand-in and must end
// with no handle open. Also small helpers to read the call log and the
// module log (scratch directories and the call log itself come from
// test_support.h).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <rerido2vore/rerido2vore.h>

#include "pss_sim.h"
#include "test_support.h"

namespace simtest {

// The call log as lines "name(args) -> result".
inline std::vector<std::string> call_log() {
    return test_support::calls();
}

// The call part of a log line, without its result.
inline std::string call_of(const std::string &line) {
    size_t arrow = line.find(" -> ");
    return arrow == std::string::npos ? line : line.substr(0, arrow);
}

// The calls of the log (results dropped) whose name is one of names, in
// order.
inline std::vector<std::string> calls_named(const std::set<std::string> &names) {
    std::vector<std::string> out;
    for (const std::string &line : call_log()) {
        std::string c = call_of(line);
        if (names.count(c.substr(0, c.find('('))) != 0) out.push_back(c);
    }
    return out;
}

// A scratch directory, removed with everything in it at the end.
using TempDir = test_support::ScratchDir;

// Message texts of a module log file: each line without its 25-character
// timestamp prefix ("%.24s ") and without its newline. A line whose prefix
// is malformed is returned whole, prefixed with "BAD PREFIX: ", so that a
// comparison shows it.
inline std::vector<std::string> module_log_texts(const std::string &path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() >= 25 && line[24] == ' ' && line[3] == ' ' && line[7] == ' ')
            out.push_back(line.substr(25));
        else
            out.push_back("BAD PREFIX: " + line);
    }
    return out;
}

}  // namespace simtest

// Resets the stand-in before each test and checks after it that no handle
// of any kind is left open. The module log stream is unset afterwards.
class SimFixture : public ::testing::Test {
protected:
    void SetUp() override { pss_sim_reset(); }
    void TearDown() override {
        issu_module_log_set(nullptr);
        EXPECT_EQ(pss_sim_open_handles(), 0) << "handles left open";
    }
};

// SimFixture with a scratch directory and a module log file in a second
// scratch directory (so that it is never one of the snapshot's files).
class SnapshotFixture : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        log_path_ = logdir_.path() + "/module.log";
        open_log();
    }
    // (Re)opens the module log; the drivers close it at their end.
    void open_log() { ASSERT_EQ(issu_module_log_open(log_path_.c_str()), 0u); }
    std::vector<std::string> log_texts() const { return simtest::module_log_texts(log_path_); }
    // Forgets what the module log holds so far.
    void clear_log() {
        issu_module_log_set(nullptr);
        std::ofstream(log_path_, std::ios::trunc).flush();
        open_log();
    }
    const std::string &dir() const { return dir_.path(); }

    simtest::TempDir dir_;
    simtest::TempDir logdir_;
    std::string log_path_;
};
