// Shared pieces of the rerido2vore command-line tool.
#include "tool_common.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <rerido2vore/status.h>

#include "pss_store.h"

namespace rerido::tool {

std::string status_text(uint32_t st) {
    // A status without a text may give a null pointer, which must not reach the %s conversion.
    // Text beyond the buffer is cut by snprintf.
    const char *t = syserr2str(st);
    char buf[200];
    std::snprintf(buf, sizeof buf, "0x%x (%s)", st, t != nullptr ? t : "no text");
    return buf;
}

std::string failure_text(uint32_t st, const std::string &database, const char *activity) {
    std::string text = status_text(st);
    // The plain words go in front of the code and its text, so that a full device is recognised at
    // once. With an empty database name the "while ..." part is dropped.
    if (st == PSS2_ERR_NO_SPACE) text = "no space left on device: " + text;
    if (!database.empty()) text += std::string(" while ") + activity + " " + database;
    return text;
}

namespace {
// State of the whole process: finish_command uses these to decide whether a JSON error object is
// still owed and what it says.
bool g_json_output = false;
bool g_result_made = false;
std::string g_last_error;
int g_stdout_errno = 0;  // of the first write to stdout that failed
}  // namespace

void error_line(const char *cmd, const std::string &message) {
    // The message is kept for the error object that finish_command may write. The progress line is
    // cleared before printing, as otherwise the message would be appended to it on the terminal.
    g_last_error = message;
    progress_clear();
    if (cmd != nullptr)
        std::fprintf(stderr, "rerido2vore %s: %s\n", cmd, message.c_str());
    else
        std::fprintf(stderr, "rerido2vore: %s\n", message.c_str());
}

void set_json_output(bool on) {
    g_json_output = on;
}
bool json_output() {
    return g_json_output;
}

// Must be the last use of standard output, because it closes the stream. In JSON mode a failing
// command that has not completed a result object gets one here, so its reader does not face empty
// output.
int finish_command(const char *cmd, int status) {
    if (g_json_output && status != kExitOk && !Json::result_made()) {
        Json j;
        j.begin_object();
        if (cmd != nullptr) j.str("command", cmd);
        j.boolean("ok", false)
            .num("exit_status", static_cast<uint64_t>(status))
            .str("error", g_last_error);
        j.end_object();
        write_stdout(j.text());
    }
    // Flushing and closing report what buffered writes hid; errno tells why.
    errno = 0;
    // ferror remembers a failure of an earlier write even when this flush succeeds. In that case
    // errno is still 0, and the reason comes from g_stdout_errno below.
    bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    int why = errno;
    // Some errors surface only on closing. why was saved before this call because fclose may
    // change errno, and an earlier failure keeps its own reason.
    if (std::fclose(stdout) != 0 && !failed) {
        failed = true;
        why = errno;
    }
    if (failed) {
        if (why == 0) why = g_stdout_errno;
        error_line(cmd, std::string("write error on standard output: ") +
                            std::strerror(why != 0 ? why : EIO));
        // Only a success is turned into a failure; a command that failed already keeps its more
        // specific exit status.
        if (status == kExitOk) status = kExitFailed;
    }
    return status;
}

void write_stdout(std::string_view text) {
    errno = 0;
    // Only the first failure's errno is kept, since later writes may fail merely as a consequence.
    // Writing by length lets the text contain NUL bytes.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && g_stdout_errno == 0)
        g_stdout_errno = errno;
}

int usage_error(const char *cmd, const std::string &message) {
    // With cmd "show" the hint reads 'rerido2vore show --help'; with a null cmd it is 'rerido2vore
    // --help'.
    std::string m =
        message + " (see 'rerido2vore " + (cmd ? cmd : "") + (cmd ? " " : "") + "--help')";
    error_line(cmd, m);
    return kExitUsage;
}

std::string bad_option(char **argv, int c) {
    // optind is the index of the next argument to be scanned, so the one before it is normally the
    // argument just consumed. getopt returns ':' for a missing argument when the option string
    // asks for that.
    const char *arg = optind > 0 ? argv[optind - 1] : nullptr;
    if (c == ':') return std::string("option '") + (arg ? arg : "?") + "' needs an argument";
    // An unknown short option may stand inside a group ("-kx"): name it alone.
    if (optopt != 0) return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
    return std::string("unknown option '") + (arg ? arg : "?") + "'";
}

bool parse_number(const char *text, uint64_t max, uint64_t *out) {
    // strtoull would accept a minus sign and wrap the value round to a huge number, so signs are
    // refused before the call.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' || *text == ' ')
        return false;
    errno = 0;
    char *end = nullptr;
    // Base 0 takes the base from the prefix: "16", "0x10" and "020" all give 16. Trailing
    // characters, as in "16k", are refused through end, and overflow through errno. out is written
    // only on success.
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

// Returns the error text, or "" on success; mode is left untouched on an error.
std::string parse_filter_mode(const char *text, int32_t *mode) {
    uint64_t n = 0;
    if (!parse_number(text, 2, &n))
        return std::string("bad filter mode '") + text + "' (0, 1 or 2)";
    *mode = static_cast<int32_t>(n);
    return "";
}

namespace {
bool g_progress_shown = false;
int stderr_is_tty() {
    // -1 means not asked yet; the answer is kept because progress may be called very often.
    static int tty = -1;
    if (tty < 0) tty = isatty(STDERR_FILENO) ? 1 : 0;
    return tty;
}
}  // namespace

void progress(const char *fmt, ...) {
    if (!stderr_is_tty()) return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The carriage return and the erase sequence overwrite the previous progress text in place.
    // There is no newline, so whatever prints to the terminal next should call progress_clear
    // first, as error_line does.
    std::fprintf(stderr, "\r\033[K%s", buf);
    std::fflush(stderr);
    g_progress_shown = true;
}

void progress_clear() {
    // The flag is set only when stderr is a terminal, so no escape sequence reaches a redirected
    // stderr.
    if (!g_progress_shown) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    g_progress_shown = false;
}

double now_seconds() {
    struct timespec ts;
    // The monotonic clock is not affected by setting the system time. Its starting point is
    // arbitrary, so only differences between two calls have a meaning.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Units are powers of 1024: 1023 gives "1023 B" and 1536 gives "1.5 KiB".
std::string human_bytes(uint64_t bytes) {
    char buf[64];
    if (bytes < 1024)
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < (1u << 20))
        std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
    else if (bytes < (1ull << 30))
        std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / 1048576.0);
    else
        std::snprintf(buf, sizeof buf, "%.2f GiB", bytes / 1073741824.0);
    return buf;
}

std::string format_seconds(double s) {
    char buf[64];
    if (s < 1.0)
        std::snprintf(buf, sizeof buf, "%.1f ms", s * 1000.0);
    else
        std::snprintf(buf, sizeof buf, "%.2f s", s);
    return buf;
}

std::string format_rate(uint64_t bytes, double seconds) {
    // Guards the division when the measured time is zero. The MB here are 10^6 bytes, unlike the
    // units of human_bytes: 50000000 bytes in 2 seconds give "25.0 MB/s".
    if (seconds <= 0.0) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MB/s", bytes / seconds / 1e6);
    return buf;
}

std::string dir_of_arg(const std::string &arg) {
    // Only the first colon splits, so "nonvolatile:/a:b" gives "/a:b". An argument without a colon
    // is returned whole.
    size_t c = arg.find(':');
    return c == std::string::npos ? arg : arg.substr(c + 1);
}

bool is_directory(const std::string &path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// Returns the reason as text, or "" when the path is a directory. Links are followed, so a link to
// a directory is accepted.
std::string directory_problem(const std::string &path) {
    if (path.empty()) return std::strerror(ENOENT);
    std::error_code ec;
    std::filesystem::file_status s = std::filesystem::status(path, ec);
    if (ec) return ec.message();
    if (!std::filesystem::is_directory(s)) return std::strerror(ENOTDIR);
    return "";
}

std::string writable_file_problem(const std::string &path) {
    std::error_code ec;
    const bool existed = std::filesystem::exists(path, ec);
    // Append mode tests for write access without truncating a file that is already there. A file
    // that this probe created is removed again.
    FILE *f = std::fopen(path.c_str(), "a");
    if (f == nullptr) return std::strerror(errno);
    std::fclose(f);
    if (!existed) std::filesystem::remove(path, ec);
    return "";
}

std::string directory_read_problem(const std::string &path) {
    // Opening the directory tests the read permission, which a mere status query does not need.
    DIR *d = opendir(path.c_str());
    if (d == nullptr) return std::strerror(errno);
    closedir(d);
    return "";
}

bool directory_is_empty(const std::string &path) {
    std::error_code ec;
    // Any error counts as not empty, so a caller does not take an unreadable directory for an
    // empty one.
    return std::filesystem::is_directory(path, ec) && std::filesystem::is_empty(path, ec) && !ec;
}

void remove_dir_with_files(const std::string &path) {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(path, ec))
        if (!e.is_directory(ec)) std::filesystem::remove(e.path(), ec);
    // Fails, and leaves the directory, when it held a subdirectory.
    std::filesystem::remove(path, ec);
}

bool TempDir::make(const char *prefix) {
    // Gives up the previous directory first, while keep_ still holds the setting made for it. If
    // mkdtemp then fails, path_ is empty and a later remove does nothing.
    remove();
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer with its
    // terminating NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return false;
    path_ = buf.data();
    keep_ = false;
    return true;
}

void TempDir::remove() {
    // A kept directory stays on disk, but its path is forgotten here all the same.
    if (!path_.empty() && !keep_) remove_dir_with_files(path_);
    path_.clear();
}

bool file_size(const std::string &path, uint64_t *size) {
    std::error_code ec;
    // Follows links, and answers false for directories and devices. size is written only on
    // success, so a caller's initial value survives a failure.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    uintmax_t n = std::filesystem::file_size(path, ec);
    if (ec) return false;
    *size = static_cast<uint64_t>(n);
    return true;
}

Table::Table(std::vector<std::string> header, std::vector<bool> right_aligned)
    : header_(std::move(header)), right_(std::move(right_aligned)) {
    // Columns without a stated alignment become left-aligned, so print can index right_ for each
    // header column.
    right_.resize(header_.size(), false);
}

void Table::add(std::vector<std::string> row) {
    // Short rows are filled with empty cells and extra cells are dropped; print relies on rows
    // having exactly the header's width.
    row.resize(header_.size());
    rows_.push_back(std::move(row));
}

void Table::print(FILE *out) const {
    std::vector<size_t> w(header_.size(), 0);
    for (size_t c = 0; c < header_.size(); ++c) w[c] = header_[c].size();
    for (const auto &r : rows_)
        for (size_t c = 0; c < r.size(); ++c) w[c] = std::max(w[c], r[c].size());
    auto line = [&](const std::vector<std::string> &r) {
        std::string s;
        for (size_t c = 0; c < r.size(); ++c) {
            // Cannot underflow, as w holds the largest size found in the column over the header
            // and the rows. Widths are counted in bytes.
            std::string pad(w[c] - r[c].size(), ' ');
            bool last = c + 1 == r.size();
            if (right_[c])
                s += pad + r[c];
            else
                s += r[c] + (last ? "" : pad);
            if (!last) s += "  ";
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        std::fprintf(out, "%s\n", s.c_str());
    };
    line(header_);
    for (const auto &r : rows_) line(r);
}

std::string json_escape(std::string_view s) {
    std::string o;
    // unsigned char is needed: with a signed char, bytes from 0x80 up would be negative, pass for
    // control characters and print as wider hex numbers.
    for (unsigned char c : s) {
        switch (c) {
            case '"': o += "\\\""; break;
            case '\\': o += "\\\\"; break;
            case '\n': o += "\\n"; break;
            case '\t': o += "\\t"; break;
            case '\r': o += "\\r"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    // Bytes outside printable ASCII as \u00XX: names are bytes,
                    // not necessarily UTF-8.
                    char b[8];
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                    o += b;
                } else {
                    o.push_back(static_cast<char>(c));
                }
        }
    }
    return o;
}

std::string escape_bytes(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string o;
    for (unsigned char c : bytes) {
        // Escaping the backslash keeps the result unambiguous: a newline becomes \x0a, while those
        // four characters in the input become \\x0a.
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            o += static_cast<char>(c);
        } else {
            o += "\\x";
            o += kHex[c >> 4];
            o += kHex[c & 15];
        }
    }
    return o;
}

void Json::item(const char *key) {
    // first_ is a stack with one flag per open object or array, true until its first item is
    // written. At the outermost level it is empty and no comma is written. Array elements pass a
    // null key.
    if (!first_.empty()) {
        if (!first_.back()) out_ += ",";
        first_.back() = false;
    }
    if (key != nullptr) out_ += "\"" + json_escape(key) + "\":";
}

Json &Json::begin_object(const char *key) {
    item(key);
    out_ += "{";
    // Pushed after item has run, so that the comma is decided by the enclosing container's flag
    // and not by the new one.
    first_.push_back(true);
    return *this;
}
bool Json::result_made() {
    return g_result_made;
}

Json &Json::end_object() {
    out_ += "}";
    first_.pop_back();
    // Closing the outermost object completes the result, which finish_command then takes as the
    // command's answer. Each end call must match a begin call, since popping an empty stack is
    // undefined.
    if (first_.empty()) {
        out_ += "\n";
        g_result_made = true;
    }
    return *this;
}
Json &Json::begin_array(const char *key) {
    item(key);
    out_ += "[";
    first_.push_back(true);
    return *this;
}
Json &Json::end_array() {
    out_ += "]";
    // Unlike end_object this does not mark a result as made, so the outermost container has to be
    // an object.
    first_.pop_back();
    return *this;
}
Json &Json::str(const char *key, std::string_view v) {
    item(key);
    out_ += "\"" + json_escape(v) + "\"";
    return *this;
}
Json &Json::num(const char *key, uint64_t v) {
    item(key);
    out_ += std::to_string(v);
    return *this;
}
Json &Json::num_signed(const char *key, int64_t v) {
    item(key);
    out_ += std::to_string(v);
    return *this;
}
Json &Json::real(const char *key, double v) {
    item(key);
    // JSON has no notation for infinity or NaN; printing them would make the whole document
    // unparsable.
    if (!std::isfinite(v)) {
        out_ += "null";
        return *this;
    }
    char b[64];
    std::snprintf(b, sizeof b, "%.6f", v);
    out_ += b;
    return *this;
}
Json &Json::boolean(const char *key, bool v) {
    item(key);
    out_ += v ? "true" : "false";
    return *this;
}
Json &Json::null(const char *key) {
    item(key);
    out_ += "null";
    return *this;
}

}  // namespace rerido::tool
