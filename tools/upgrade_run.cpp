// One side of an upgrade, with its log and trace files.
#include "upgrade_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <rerido2vore/rerido2vore.h>
#include <rerido2vore/status.h>

#include "failure_subject.h"
#include "pss_sim.h"
#include "pss_store.h"
#include "run_progress.h"
#include "tool_common.h"

namespace rerido::tool {

namespace {

// Target-version source the tool registers its --target-version text under.
constexpr uint32_t kVersionSource = 1;

// The module log of one driver call: a stream that keeps every line in
// memory, for the tool's own report of a failure, and also appends it to
// the log file when one was asked for. The driver closes the stream at its
// end; the text stays here.
class ModuleLogCapture {
public:
    bool open(const std::string &path, std::function<void(const std::string &)> on_line,
              std::string *err) {
        on_line_ = std::move(on_line);
        if (!path.empty()) {
            file_ = std::fopen(path.c_str(), "ae");
            if (file_ == nullptr) {
                *err = "cannot open module log " + path + ": " + std::strerror(errno);
                return false;
            }
        }
        cookie_io_functions_t io = {};
        io.write = &ModuleLogCapture::write;
        io.close = &ModuleLogCapture::close;
        FILE *stream = fopencookie(this, "w", io);
        if (stream == nullptr) {
            *err = std::string("cannot capture the module log: ") + std::strerror(errno);
            return false;
        }
        // Line by line, so the log file holds every line written before a crash.
        setvbuf(stream, nullptr, _IOLBF, 0);
        issu_module_log_set(stream);
        return true;
    }
    ~ModuleLogCapture() {
        // A driver closes the module log at its end; this only matters when
        // it never ran.
        issu_module_log_set(nullptr);
        if (file_ != nullptr) std::fclose(file_);
    }
    const std::string &text() const { return text_; }

private:
    static ssize_t write(void *self, const char *buf, size_t n) {
        auto *c = static_cast<ModuleLogCapture *>(self);
        size_t from = c->text_.size();
        c->text_.append(buf, n);
        if (c->on_line_) c->lines_from(from);
        // The file is a copy for the operator; when it cannot be written
        // the text in memory still is.
        if (c->file_ != nullptr && std::fwrite(buf, 1, n, c->file_) == n) std::fflush(c->file_);
        return static_cast<ssize_t>(n);
    }
    static int close(void *) { return 0; }

    // Hands each line completed by the text appended at from to on_line_.
    void lines_from(size_t from) {
        for (size_t nl; (nl = text_.find('\n', from)) != std::string::npos; from = nl + 1) {
            on_line_(text_.substr(line_start_, nl - line_start_));
            line_start_ = nl + 1;
        }
    }

    std::function<void(const std::string &)> on_line_;
    size_t line_start_ = 0;
    FILE *file_ = nullptr;
    std::string text_;
};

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
        if (!log_.open(opt.log_path, opt.on_log_line, err)) return false;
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
    }
    const std::string &module_log() const { return log_.text(); }

private:
    FILE *trace_ = nullptr;
    ModuleLogCapture log_;
};

// After the driver call: the module log and, on a failure, the database it
// names; then the dump.
void after_run(const SideOptions &opt, const Outlets &outlets, SideResult *r) {
    r->module_log = outlets.module_log();
    if (r->status != 0) r->failed_database = failure_subject(r->module_log);
    if (!opt.dump_path.empty()) {
        RunProgress dump("dump", "written");
        // The stand-in answers "input/output error" for every failed write
        // of the dump; errno tells a full device apart.
        errno = 0;
        r->dump_status =
            pss_sim_dump_progress(opt.dump_path.c_str(), RunProgress::dump_counts, &dump);
        if (r->dump_status != 0) r->dump_errno = errno;
    }
}

// The stand-in's call log serves tests; a whole run would only grow it
// (and format every call's arguments) for nothing.
void quiet_call_log() {
    pss_sim_log_enable(0);
}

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
    after_run(opt, outlets, r);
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
    after_run(opt, outlets, r);
    return true;
}

std::string restore_dir_problem(const std::string &dirarg) {
    const std::string dir = dir_of_arg(dirarg);
    const std::string why = directory_problem(dir);
    if (!why.empty()) return dir + ": " + why;
    const std::string meta = dir + "/pss2_metatable";
    const uint32_t st = pss_sim_verify_file(meta.c_str(), nullptr);
    if (st == PSS2_ERR_NOT_FOUND)
        return meta +
               ": no metatable, nothing restored (not a snapshot directory, or an unfinished "
               "snapshot)";
    if (st != 0)
        return meta + ": metatable damaged or unreadable, nothing restored: " + status_text(st);
    return "";
}

std::string dump_failure_text(const SideResult &r) {
    if (r.dump_errno == ENOSPC || r.dump_errno == EFBIG)
        return "no space left on device: " + status_text(r.dump_status);
    return status_text(r.dump_status);
}

}  // namespace rerido::tool
