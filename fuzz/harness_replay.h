// Harness of the LSDB view replay: the input gives the special records and
// the view records of a view snapshot (any keys, any values, any count),
// which is written through the stand-in so that its checksums are valid;
// then gsync_read_lsdb_view (or, by a control bit, sdb_read_snapshot with a
// base snapshot of the input's records) rebuilds the LSDB. Whatever the
// records hold: no crash, no sanitizer report, no handle left open, and a
// replay never reports success while holding more records than its count.
//
// Input layout (FuzzInput):
//   u8 control: bit 0 no base database, bit 1 the LSDB exists already,
//      bit 2 go through sdb_read_snapshot, bit 3 no view snapshot,
//      bits 4 and 5 both set: add a run of generated records of one
//      version (u16 g: g % 64 records, or 8191 + (g & 3) for g >= 0xfff0,
//      so batches at and over the 8192 limit of one submission are reached),
//      bit 6 trace outlets on
//   per special record (current token, last commit, count): u8 form
//      (mod 3: 0 absent, 1 a 4-byte number, 2 arbitrary bytes), then the
//      u32 or short bytes
//   u16 generated records (with bits 4 and 5), u32 their version
//   u8 base snapshot record count (mod 16), records: short key, long value
//   view records to the end: short key, long value
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "fuzz_input.h"
#include "harness_common.h"

namespace rerido::fuzz {

inline constexpr const char *kReplayLsdb = "/fz/lsdb";
inline constexpr const char *kReplayBase = "/fz/lsdb_LSDB_";
inline constexpr const char *kReplayKeys[3] = {"lsdb_curr_token_lsdb", "lsdb_last_commit_lsdb",
                                               "lsdb_nr_keys_spcl_view_lsdb"};

// A replay that reported success over a view snapshot with a count n > 0
// must have found a well-formed snapshot: every special record a 4-byte
// number, at most n view records, none shorter than its 8-byte header.
inline void check_replay_success(const Records &records) {
    // The file's contents: a later record under the same key replaced an
    // earlier one.
    std::map<std::string, std::string> view;
    for (const auto &[k, v] : records)
        if (!k.empty()) view[k] = v;
    std::set<std::string> keys;
    std::string count_value;
    for (const auto &[k, v] : view) {
        bool special = false;
        for (const char *name : kReplayKeys)
            if (k == std::string(name, std::char_traits<char>::length(name) + 1)) special = true;
        if (special) {
            if (k[5] == 'n') count_value = v;  // "lsdb_nr_keys_spcl_view_lsdb"
            if (v.size() < 4) {
                fprintf(stderr, "view replay: success over a special record of %zu bytes\n",
                        v.size());
                abort();
            }
            continue;
        }
        keys.insert(k);
    }
    if (!pss_sim_exists(kReplayLsdb)) {
        fprintf(stderr, "view replay: success without the LSDB\n");
        abort();
    }
    if (count_value.size() < 4) return;
    uint32_t n = uint32_t{static_cast<unsigned char>(count_value[0])} << 24 |
                 uint32_t{static_cast<unsigned char>(count_value[1])} << 16 |
                 uint32_t{static_cast<unsigned char>(count_value[2])} << 8 |
                 uint32_t{static_cast<unsigned char>(count_value[3])};
    if (n == 0) return;  // a count of 0 sets the tokens without a walk
    if (keys.size() > n) {
        fprintf(stderr, "view replay: success with %zu view records over a count of %u\n",
                keys.size(), n);
        abort();
    }
    for (const std::string &k : keys)
        if (k.size() < 8) {
            fprintf(stderr, "view replay: success over a view record of %zu bytes\n", k.size());
            abort();
        }
}

inline int run_view_replay(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    fresh_store();
    const std::string &dir = scratch_dir();
    clear_dir(dir);
    traces_on();

    const uint8_t control = in.u8();
    Records view;
    for (const char *name : kReplayKeys) {
        std::string key(name, std::char_traits<char>::length(name) + 1);  // NUL included
        switch (in.u8() % 3) {
            case 0: break;
            case 1: view.emplace_back(key, be32(in.u32())); break;
            default: view.emplace_back(key, in.short_bytes()); break;
        }
    }
    uint32_t generated = 0;
    uint32_t gen_version = 0;
    if ((control & 0x30) == 0x30) {
        // Mostly short runs; the top values give the runs around the 8192
        // limit of one submission, which cost far more per input.
        const uint16_t g = in.u16();
        generated = g >= 0xfff0 ? 8191 + (g & 3) : g % 64;
        gen_version = in.u32();
    }
    Records base;
    for (int n = in.u8() % 16, i = 0; i < n; ++i) {
        std::string k = in.short_bytes();
        std::string v = in.long_bytes();
        base.emplace_back(std::move(k), std::move(v));
    }
    while (in.left() > 0) {
        std::string k = in.short_bytes();
        std::string v = in.long_bytes();
        view.emplace_back(std::move(k), std::move(v));
    }
    for (uint32_t i = 0; i < generated; ++i) {
        std::string k = be32(gen_version) + be32(i % 7 == 0 ? 1 : 0) + "g" + std::to_string(i);
        view.emplace_back(std::move(k), "v");
    }

    // Trace formatting runs with bit 6, for small inputs only: a large
    // count or many records would spend the run writing trace lines (the
    // list's release writes two per record of the count).
    uint32_t count = 0;
    for (const auto &[k, v] : view)
        if (k == std::string(kReplayKeys[2], sizeof "lsdb_nr_keys_spcl_view_lsdb") && v.size() >= 4)
            count = static_cast<uint32_t>(static_cast<unsigned char>(v[0])) << 24 |
                    static_cast<uint32_t>(static_cast<unsigned char>(v[1])) << 16 |
                    static_cast<uint32_t>(static_cast<unsigned char>(v[2])) << 8 |
                    static_cast<uint32_t>(static_cast<unsigned char>(v[3]));
    if (!(control & 0x40) || view.size() > 64 || count > 64) sdb_debug_enabled_by_app = 0;

    const pss2_params_t params = wide_params();
    const std::string dir_uri = "nonvolatile:" + dir;
    const bool view_written =
        !(control & 0x08) && write_db_file(dir_uri + "/lsdb", view, params) == 0;
    if (control & 0x04) write_db_file(dir_uri + "/lsdb_LSDB_", base, params);
    if (!(control & 0x01) && !(control & 0x04))
        pss_sim_create(kReplayBase, PSS2_TYPE_EXCL, 0, nullptr, nullptr);
    if (control & 0x02) pss_sim_create(kReplayLsdb, PSS2_TYPE_LSDB, 0, nullptr, nullptr);

    const std::string lsdb = std::string("volatile:") + kReplayLsdb;
    uint32_t st = (control & 0x04) ? sdb_read_snapshot(lsdb.c_str(), dir_uri.c_str(), 7)
                                   : gsync_read_lsdb_view(lsdb.c_str(), dir_uri.c_str(), 7);
    check_no_open_handles("view replay");
    if (st == 0 && view_written) check_replay_success(view);
    return 0;
}

}  // namespace rerido::fuzz
