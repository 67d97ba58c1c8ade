// Shared pieces of the rerido2vore command-line tool.
#include "tool_common.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <rerido2vore/status.h>

#include "pss_store.h"

namespace rerido::tool {

std::string status_text(uint32_t st) {
    const char *t = syserr2str(st);
    char buf[200];
    std::snprintf(buf, sizeof buf, "0x%x (%s)", st, t != nullptr ? t : "no text");
    return buf;
}

std::string failure_text(uint32_t st, const std::string &database, const char *activity) {
    std::string text = status_text(st);
    if (st == PSS2_ERR_NO_SPACE) text = "no space left on device: " + text;
    if (!database.empty()) text += std::string(" while ") + activity + " " + database;
    return text;
}

void error_line(const char *cmd, const std::string &message) {
    progress_clear();
    if (cmd != nullptr)
        std::fprintf(stderr, "rerido2vore %s: %s\n", cmd, message.c_str());
    else
        std::fprintf(stderr, "rerido2vore: %s\n", message.c_str());
}

int usage_error(const char *cmd, const std::string &message) {
    std::string m = message + " (see 'rerido2vore " + (cmd ? cmd : "") + (cmd ? " " : "") + "--help')";
    error_line(cmd, m);
    return kExitUsage;
}

std::string bad_option(char **argv, int c) {
    const char *arg = optind > 0 ? argv[optind - 1] : nullptr;
    if (c == ':') return std::string("option '") + (arg ? arg : "?") + "' needs an argument";
    // An unknown short option may stand inside a group ("-kx"): name it alone.
    if (optopt != 0) return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
    return std::string("unknown option '") + (arg ? arg : "?") + "'";
}

bool parse_number(const char *text, uint64_t max, uint64_t *out) {
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' || *text == ' ') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

namespace {
bool g_progress_shown = false;
int stderr_is_tty() {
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
    std::fprintf(stderr, "\r\033[K%s", buf);
    std::fflush(stderr);
    g_progress_shown = true;
}

void progress_clear() {
    if (!g_progress_shown) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    g_progress_shown = false;
}

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string human_bytes(uint64_t bytes) {
    char buf[64];
    if (bytes < 1024) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < (1u << 20)) std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
    else if (bytes < (1ull << 30)) std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / 1048576.0);
    else std::snprintf(buf, sizeof buf, "%.2f GiB", bytes / 1073741824.0);
    return buf;
}

std::string format_seconds(double s) {
    char buf[64];
    if (s < 1.0) std::snprintf(buf, sizeof buf, "%.1f ms", s * 1000.0);
    else std::snprintf(buf, sizeof buf, "%.2f s", s);
    return buf;
}

std::string format_rate(uint64_t bytes, double seconds) {
    if (seconds <= 0.0) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MB/s", bytes / seconds / 1e6);
    return buf;
}

std::string dir_of_arg(const std::string &arg) {
    size_t c = arg.find(':');
    return c == std::string::npos ? arg : arg.substr(c + 1);
}

bool is_directory(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool directory_is_empty(const std::string &path) {
    DIR *d = opendir(path.c_str());
    if (d == nullptr) return false;
    bool empty = true;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(d);
    return empty;
}

bool make_temp_dir(const char *prefix, std::string *out) {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return false;
    *out = buf.data();
    return true;
}

void remove_dir_with_files(const std::string &path) {
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            unlink((path + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

bool file_size(const std::string &path, uint64_t *size) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
    *size = static_cast<uint64_t>(sb.st_size);
    return true;
}

Table::Table(std::vector<std::string> header, std::vector<bool> right_aligned)
    : header_(std::move(header)), right_(std::move(right_aligned)) {
    right_.resize(header_.size(), false);
}

void Table::add(std::vector<std::string> row) {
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
            std::string pad(w[c] - r[c].size(), ' ');
            bool last = c + 1 == r.size();
            if (right_[c]) s += pad + r[c];
            else s += r[c] + (last ? "" : pad);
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

void Json::item(const char *key) {
    if (!first_.empty()) {
        if (!first_.back()) out_ += ",";
        first_.back() = false;
    }
    if (key != nullptr) out_ += "\"" + json_escape(key) + "\":";
}

Json &Json::begin_object(const char *key) {
    item(key);
    out_ += "{";
    first_.push_back(true);
    return *this;
}
Json &Json::end_object() {
    out_ += "}";
    first_.pop_back();
    if (first_.empty()) out_ += "\n";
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
