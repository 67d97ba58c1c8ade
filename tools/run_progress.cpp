// Progress counts of a run.
#include "run_progress.h"

#include <filesystem>

#include "failure_subject.h"
#include "snapshot_files.h"
#include "tool_common.h"

namespace rerido::tool {

namespace {
// A terminal line redrawn more often than this only costs time (and a
// directory scan for the bytes).
constexpr double kRedrawSeconds = 0.2;
}  // namespace

// Looks at one level only and does not descend into subdirectories. A directory that cannot be
// opened gives an empty iteration and so 0.
uint64_t directory_bytes(const std::string &dir) {
    uint64_t n = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code fe;
        if (e.is_regular_file(fe)) n += e.file_size(fe);
    }
    return n;
}

uint64_t restore_total(const std::string &dir) {
    std::vector<MetatableEntry> entries;
    return read_metatable(dir, &entries) == 0 ? entries.size() : 0;
}

// from_dir_ tests the member dir_, not the parameter, which has been moved from by then; this
// relies on dir_ being declared before from_dir_.
RunProgress::RunProgress(std::string phase, uint64_t total, std::string dir, bool writing)
    : phase_(std::move(phase)),
      total_(total),
      dir_(std::move(dir)),
      bytes_word_(writing ? "written" : "to read"),
      from_dir_(writing && !dir_.empty()) {
    // A restore's byte figure is fixed here, because show measures the directory again only when
    // writing.
    if (!writing && !dir_.empty()) bytes_ = directory_bytes(dir_);
    show(true);
}

RunProgress::RunProgress(std::string phase, const char *bytes_word)
    : phase_(std::move(phase)), total_(0), bytes_word_(bytes_word), from_dir_(false) {
    show(true);
}

void RunProgress::line(const std::string &text) {
    LogLineSubject s = read_log_line(text);
    // Other log lines change nothing and do not redraw.
    if (s.kind != LogLineSubject::kStart) return;
    // The database under way is not done yet.
    done_ = started_++;
    current_ = s.database;
    show(false);
}

void RunProgress::counts(uint64_t done, uint64_t total, uint64_t bytes) {
    done_ = done;
    total_ = total;
    bytes_ = bytes;
    show(false);
}

void RunProgress::dump_counts(void *ctx, uint32_t done, uint32_t total, uint64_t bytes) {
    static_cast<RunProgress *>(ctx)->counts(done, total, bytes);
}

std::string RunProgress::text() const {
    std::string t = phase_ + ": " + std::to_string(done_);
    // With an unknown total the text is just the count, as in "snapshot: 3 databases".
    if (total_ > 0) t += " of " + std::to_string(total_);
    t += " databases, " + human_bytes(bytes_) + " " + bytes_word_;
    if (!current_.empty()) t += ", at " + current_;
    return t;
}

void RunProgress::show(bool force) {
    double now = now_seconds();
    // The constructors pass force, so the first text appears at once. Skipped calls lose nothing,
    // as the counts are already stored for the next redraw.
    if (!force && now - last_shown_ < kRedrawSeconds) return;
    last_shown_ = now;
    // Comes after the time test, so the directory is scanned at most about five times a second,
    // and before text(), which prints bytes_.
    if (from_dir_) bytes_ = directory_bytes(dir_);
    progress("%s", text().c_str());
}

}  // namespace rerido::tool
