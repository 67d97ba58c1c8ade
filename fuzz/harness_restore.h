// Harness of the restore driver: the input describes a snapshot directory
// (metatable entries with arbitrary keys and records, and files of every
// kind with arbitrary records), which is written through the stand-in so
// that every checksum is valid; then pss2_snapshot_all_file2kernel
// restores it. Whatever the directory holds: no crash, no sanitizer
// report, no handle left open; and when the restore answers 0, the
// volatile store holds what the files describe (restore_oracle.h).
//
// Input layout (FuzzInput):
//   u8 control: bits 0-1 entries - 1, bits 2-4 files, bit 5 a volatile
//      database already named by the first entry, bit 6 no metatable
//   per entry: short key, long value
//   per file: u8 kind (mod 4: 0 nonvolatile database, 1 LPSS flat file,
//      2 LPSS nonvolatile file, 3 type-7 file), short URI (the file is
//      named after its last component, made safe), u32 uuid, u8 record
//      count (mod 16), per record: short key, long value
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "harness_common.h"
#include "restore_oracle.h"

namespace rerido::fuzz {

struct RestoreFile {
    uint8_t kind = 0;
    std::string uri;
    uint32_t uuid = 0;
    Records recs;
};

// What one input made and what the restore answered.
struct RestoreRun {
    uint32_t status = 0;
    bool has_metatable = false;
    std::string pre_existing;               // the database made before the restore, or ""
    std::vector<std::string> flat_targets;  // volatile targets of the flat files left
};

// Writes the directory the input describes and restores it.
inline RestoreRun restore_described(const uint8_t *data, size_t size) {
    RestoreRun run;
    FuzzInput in(data, size);
    fresh_store();
    const std::string &dir = scratch_dir();
    clear_dir(dir);
    traces_on();

    const uint8_t control = in.u8();
    const int entries = 1 + (control & 3);
    const int files = (control >> 2) & 7;
    const bool pre_existing = (control & 0x20) != 0;
    const bool no_metatable = (control & 0x40) != 0;

    Records meta;
    for (int i = 0; i < entries; ++i) {
        std::string key = in.short_bytes();
        std::string val = in.long_bytes();
        meta.emplace_back(std::move(key), std::move(val));
    }

    // Files other than the metatable, named after the last component of
    // the file's URI. LPSS and type-7 files are made by the companion
    // services from a staging database of that URI in the volatile store.
    // A later file of the same name replaces an earlier one: last_writer
    // keeps, per name, the volatile target of a flat file or "" for any
    // other file.
    std::map<std::string, std::string> last_writer;
    for (int i = 0; i < files; ++i) {
        RestoreFile f;
        f.kind = in.u8() % 4;
        std::string raw = in.short_bytes();
        f.uri = std::string(raw.c_str());  // up to a NUL
        if (f.uri.empty()) f.uri = "f";
        f.uuid = in.u32();
        int nrec = in.u8() % 16;
        for (int r = 0; r < nrec; ++r) {
            std::string k = in.short_bytes();
            std::string v = in.long_bytes();
            f.recs.emplace_back(std::move(k), std::move(v));
        }
        const size_t slash = f.uri.rfind('/');
        const std::string name =
            safe_name(slash == std::string::npos ? f.uri : f.uri.substr(slash + 1));
        const pss2_params_t params = wide_params();
        const uint32_t lpss_type = PSS2_TYPE_LPSS;
        const std::string staging = "volatile:" + f.uri;
        switch (f.kind) {
            case 0:
                if (write_db_file("nonvolatile:" + dir + "/" + name, f.recs, params, f.uuid) == 0)
                    last_writer[name] = "";
                break;
            case 1:
            case 2:
                if (pss_sim_create(f.uri.c_str(), PSS2_TYPE_LPSS, f.uuid, nullptr, &params) == 0) {
                    put_records(f.uri, f.recs);
                    std::string dst =
                        (f.kind == 1 ? "flatfile:" : "nonvolatile:") + dir + "/" + name;
                    if (zor_db_snapshot(staging.c_str(), dst.c_str(), f.uuid, &lpss_type) == 0)
                        last_writer[name] = f.kind == 1 ? f.uri : "";
                }
                break;
            default:
                if (pss_sim_create(f.uri.c_str(), PSS2_TYPE_MKSDB, f.uuid, nullptr, &params) == 0) {
                    put_records(f.uri, f.recs);
                    char mk[256];
                    if (mksdb_write_snapshot(staging.c_str(), ("nonvolatile:" + dir).c_str(),
                                             f.uuid) == 0 &&
                        pss_sim_mksdb_file_name(f.uri.c_str(), mk, sizeof mk) == 0)
                        last_writer[mk] = "";
                }
                break;
        }
    }
    // The restore starts on an empty volatile store (files stay).
    fresh_store();
    traces_on();

    if (!no_metatable) {
        write_db_file("nonvolatile:" + dir + "/pss2_metatable", meta, wide_params());
        last_writer["pss2_metatable"] = "";
        run.has_metatable = true;
    }
    // The store's conversion passes over names beginning with '.', its
    // temporary names: such a flat file stays a file.
    for (const auto &[name, target] : last_writer)
        if (!target.empty() && name[0] != '.') run.flat_targets.push_back(target);

    if (pre_existing && !meta.empty()) {
        // A database the first entry names exists already (the restore
        // then reopens it); only a key that is a plain string can name one.
        const std::string &k = meta.front().first;
        std::string uri(k.c_str());
        if (!uri.empty() && uri.size() < 250 &&
            pss_sim_create(uri.c_str(), PSS2_TYPE_EXCL, 0, nullptr, nullptr) == 0)
            run.pre_existing = uri;
    }

    module_log_on();
    int32_t count = -1;
    run.status = pss2_snapshot_all_file2kernel(dir.c_str(), &count);
    return run;
}

// The oracle's verdict on a run: "" when the restore failed, or when what it
// rebuilt is what the files describe; otherwise the first mismatch.
inline std::string restore_mismatch(const RestoreRun &run) {
    if (run.status != 0) return "";
    return RestoreOracle(scratch_dir(), run.pre_existing)
        .check(run.has_metatable, run.flat_targets);
}

inline int run_restore(const uint8_t *data, size_t size) {
    const RestoreRun run = restore_described(data, size);
    check_no_open_handles("restore");
    const std::string mismatch = restore_mismatch(run);
    if (!mismatch.empty()) {
        fprintf(stderr, "restore: %s\n", mismatch.c_str());
        abort();
    }
    check_no_open_handles("restore oracle");
    return 0;
}

}  // namespace rerido::fuzz
