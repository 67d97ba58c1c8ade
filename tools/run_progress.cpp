// Progress counts of a run.
#include "run_progress.h"

#include <filesystem>

#include "failure_subject.h"
#include "tool_common.h"

namespace rerido::tool {

namespace {
// A terminal line redrawn more often than this only costs time (and a
// directory scan for the bytes).
constexpr double kRedrawSeconds = 0.2;
}  // namespace

uint64_t directory_bytes(const std::string &dir) {
    uint64_t n = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code fe;
        if (e.is_regular_file(fe)) n += e.file_size(fe);
    }
    return n;
}

RunProgress::RunProgress(std::string phase, uint64_t total, std::string dir, bool writing)
    : phase_(std::move(phase)), total_(total), dir_(std::move(dir)), writing_(writing) {
    if (!writing_ && !dir_.empty()) bytes_ = directory_bytes(dir_);
    show(true);
}

void RunProgress::line(const std::string &text) {
    LogLineSubject s = read_log_line(text);
    if (s.kind != LogLineSubject::kStart) return;
    ++started_;
    current_ = s.database;
    show(false);
}

std::string RunProgress::text() const {
    std::string t = phase_ + ": ";
    // The database under way is not done yet.
    uint64_t done = started_ > 0 ? started_ - 1 : 0;
    t += std::to_string(done);
    if (total_ > 0) t += " of " + std::to_string(total_);
    t += " databases, " + human_bytes(bytes_) + (writing_ ? " written" : " to read");
    if (!current_.empty()) t += ", at " + current_;
    return t;
}

void RunProgress::show(bool force) {
    double now = now_seconds();
    if (!force && now - last_shown_ < kRedrawSeconds) return;
    last_shown_ = now;
    if (writing_ && !dir_.empty()) bytes_ = directory_bytes(dir_);
    progress("%s", text().c_str());
}

void RunProgress::step(const char *phase, const std::string &what) { progress("%s: %s", phase, what.c_str()); }

}  // namespace rerido::tool
