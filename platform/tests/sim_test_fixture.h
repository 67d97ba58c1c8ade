// Shared fixture of the stand-in's tests: a reset stand-in, a scratch
// directory, and the check that every test leaves no handle open.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "pss_sim.h"
#include "pss_store.h"

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        pss_sim_reset();
        char tmpl[] = "/tmp/pss_sim_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        EXPECT_EQ(pss_sim_open_handles(), 0);
        pss_sim_reset();
        std::filesystem::remove_all(dir_);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string nv(const std::string &name) const { return "nonvolatile:" + path(name); }

    // A datum of s whose bytes live as long as the test.
    pss2_datum_t d(const std::string &s) {
        keep_.push_back(s);
        return pss2_datum_t{keep_.back().data(), static_cast<uint32_t>(keep_.back().size())};
    }
    static std::string str(const pss2_datum_t &x) {
        return std::string(static_cast<const char *>(x.data), x.len);
    }

    // Opens uri, failing the test when the status is not 0.
    pss2_db_t *open(const std::string &uri, uint32_t mode, const pss2_params_t *params = nullptr,
                    const char *base = nullptr, uint32_t uuid = 7) {
        uint32_t st = 0xdead;
        pss2_db_t *h = pss2_open(uri.c_str(), mode, uuid, base, params, &st);
        EXPECT_EQ(st, PSS2_OK) << uri;
        return st == PSS2_OK ? h : nullptr;
    }
    uint32_t put(pss2_db_t *h, const std::string &k, const std::string &v) {
        pss2_datum_t kd = d(k), vd = d(v);
        return pss2_store(h, &kd, &vd);
    }
    // The value of k through h, or "<status 0x..>" when the fetch fails.
    std::string get(pss2_db_t *h, const std::string &k) {
        pss2_datum_t kd = d(k);
        uint32_t st = 0xdead;
        pss2_datum_t v = pss2_fetch(h, &kd, &st);
        if (st != PSS2_OK) {
            char b[32];
            snprintf(b, sizeof b, "<status 0x%x>", st);
            return b;
        }
        return str(v);
    }
    // Every key of a walk through h, in walk order.
    std::vector<std::string> walk(pss2_db_t *h) {
        std::vector<std::string> keys;
        uint32_t pos = 0;
        uint32_t st = pss2_move2location(&h, 1, PSS2_POS_FIRST, &pos);
        while (st == PSS2_OK) {
            uint32_t kst = 0;
            pss2_datum_t k = pss2_getkey(h, &kst);
            EXPECT_EQ(kst, PSS2_OK);
            keys.push_back(str(k));
            st = pss2_move2location(&h, 1, PSS2_POS_NEXT, &pos);
        }
        EXPECT_EQ(st, PSS2_ITER_END);
        return keys;
    }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < pss_sim_log_count(); ++i) out.push_back(pss_sim_log_entry(i));
        return out;
    }

    std::string dir_;
    std::deque<std::string> keep_;
    const pss2_params_t big_ = {2048u, 65000u, 30u, 1u, 2u, 3000u};
};
