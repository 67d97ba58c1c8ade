// One side of an upgrade, with its log and trace files.
#include "upgrade_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <rerido2vore/rerido2vore.h>

#include "pss_sim.h"
#include "pss_store.h"
#include "tool_common.h"

namespace rerido::tool {

namespace {

// Target-version source the tool registers its --target-version text under.
constexpr uint32_t kVersionSource = 1;

// Opens the module log and the SDB trace before a driver call, and takes
// the trace back after it (the driver closes the module log itself).
class Outlets {
public:
    bool open(const SideOptions &opt, std::string *err) {
        if (!opt.trace_path.empty()) {
            trace_ = std::fopen(opt.trace_path.c_str(), "a");
            if (trace_ == nullptr) {
                *err = "cannot open trace file " + opt.trace_path + ": " + std::strerror(errno);
                return false;
            }
        }
        if (!opt.log_path.empty()) {
            uint32_t st = issu_module_log_open(opt.log_path.c_str());
            if (st != 0) {
                *err = "cannot open module log " + opt.log_path + ": " + status_text(st);
                return false;
            }
        }
        if (trace_ != nullptr) {
            sdb_debug_fp = trace_;
            sdb_debug_enabled_by_app = 1;
        }
        return true;
    }
    ~Outlets() {
        if (trace_ != nullptr) {
            sdb_debug_enabled_by_app = 0;
            sdb_debug_fp = nullptr;
            std::fclose(trace_);
        }
        // A driver closes the module log at its end; this only matters when
        // it never ran.
        issu_module_log_set(nullptr);
    }

private:
    FILE *trace_ = nullptr;
};

void dump_after(const SideOptions &opt, SideResult *r) {
    if (!opt.dump_path.empty()) r->dump_status = pss_sim_dump(opt.dump_path.c_str());
}

// The stand-in's call log serves tests; a whole run would only grow it
// (and format every call's arguments) for nothing.
void quiet_call_log() { pss_sim_log_enable(0); }

}  // namespace

bool run_snapshot_side(const SideOptions &opt, SideResult *r) {
    *r = SideResult();
    quiet_call_log();
    Outlets outlets;
    if (!outlets.open(opt, &r->setup_error)) return false;
    uint32_t verinfo[1] = {0};
    if (opt.has_target_version) {
        pss_sim_set_version(kVersionSource, opt.target_version.c_str());
        verinfo[0] = kVersionSource;
    }
    uint32_t count = UINT32_MAX;
    double t0 = now_seconds();
    r->status = pss2_snapshot_all_kernel2file(opt.dir.c_str(), &count,
                                              opt.has_pattern ? opt.pattern.c_str() : nullptr,
                                              opt.filter_mode, verinfo);
    r->seconds = now_seconds() - t0;
    r->count = count == UINT32_MAX ? -1 : static_cast<int64_t>(count);
    dump_after(opt, r);
    return true;
}

bool run_restore_side(const SideOptions &opt, SideResult *r) {
    *r = SideResult();
    quiet_call_log();
    Outlets outlets;
    if (!outlets.open(opt, &r->setup_error)) return false;
    int32_t count = 0;
    double t0 = now_seconds();
    r->status = pss2_snapshot_all_file2kernel(opt.dir.c_str(), &count);
    r->seconds = now_seconds() - t0;
    r->count = count;
    dump_after(opt, r);
    return true;
}

}  // namespace rerido::tool
