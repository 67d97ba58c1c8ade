// Shared pieces of the rerido2vore command-line tool: error lines, option
// parsing helpers, progress on a terminal, tables, JSON output, and the
// file-system chores of a snapshot directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rerido::tool {

// Exit statuses: 0 full success, 1 the work failed or found a fault,
// 2 the command line was wrong.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// "0x80480007 (damaged or incomplete file)": a status and its syserr2str text.
std::string status_text(uint32_t st);

// A failure as the tool reports it: the status with its text, led by "no
// space left on device" when the device was full or a file would pass its
// size limit, and followed by the database in progress when it is known:
// "no space left on device: 0x80480014 (...) while writing db/a".
std::string failure_text(uint32_t st, const std::string &database,
                         const char *activity = "writing");

// One error line on stderr: "rerido2vore CMD: MESSAGE". The last one is
// kept for the failure object of --json.
void error_line(const char *cmd, const std::string &message);

// Machine output. Under --json every outcome is one JSON object on stdout:
// a command prints its own result object, and when it ended without one
// (a bad option, a missing directory) finish_command prints
// {"command":..,"ok":false,"exit_status":N,"error":".."} with the last
// error line.
void set_json_output(bool on);
bool json_output();
// Ends a command: the failure object when one is due, then stdout flushed
// and closed; a write error there (a full disk, a closed pipe) turns a
// success into a failure with a message, as GNU tools do. Returns the exit
// status of the program.
int finish_command(const char *cmd, int status);
// Writes text to stdout. A failed write keeps its errno for
// finish_command, which could not learn it later: a write that failed may
// leave nothing buffered for the final flush to fail on again.
void write_stdout(std::string_view text);
// The usual line for an unknown option or a missing argument, and exit 2.
int usage_error(const char *cmd, const std::string &message);
// The text of a getopt_long failure for usage_error, given what getopt_long
// returned with an option string that begins with ':': ':' for an option
// whose argument is missing, '?' for an unknown option.
std::string bad_option(char **argv, int c);

// Reads the option argument of opt as an unsigned number (decimal or 0x).
bool parse_number(const char *text, uint64_t max, uint64_t *out);
// Reads a --filter-mode argument (0 all, 1 exclude, 2 include) into *mode;
// "" when it is one, else the message that refuses it.
std::string parse_filter_mode(const char *text, int32_t *mode);

// Progress lines on stderr, only when stderr is a terminal; each replaces
// the one before; progress_clear() removes the last one.
void progress(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void progress_clear();

double now_seconds();
std::string human_bytes(uint64_t bytes);
std::string format_seconds(double s);
// MB/s (10^6 bytes per second) as text; "-" for a zero time.
std::string format_rate(uint64_t bytes, double seconds);

// The directory of a directory argument: the text after its first ':', or
// all of it (as the snapshot and the restore take it).
std::string dir_of_arg(const std::string &arg);
bool is_directory(const std::string &path);
// What is wrong with a directory argument, as strerror says it ("No such
// file or directory", "Not a directory"); empty when it names a directory.
std::string directory_problem(const std::string &path);
// Whether a file could be created or appended to at path, without leaving
// one behind that was not there: empty when it can, else the reason.
std::string writable_file_problem(const std::string &path);
// Why the entries of a directory cannot be listed, as strerror says it
// ("Permission denied"); empty when they can.
std::string directory_read_problem(const std::string &path);
// True when path names a directory holding no entries (".", ".." aside).
bool directory_is_empty(const std::string &path);
// Removes a directory and the regular files in it. Deliberately one level
// only: a snapshot directory holds only files, and a path that turned out
// to hold subdirectories is left standing rather than emptied.
void remove_dir_with_files(const std::string &path);

// A temporary directory made under $TMPDIR or /tmp, removed with its files
// when the guard ends unless keep() was called.
class TempDir {
public:
    TempDir() = default;
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir() { remove(); }
    // mkdtemp of PREFIX.XXXXXX; false with errno set when it fails.
    bool make(const char *prefix);
    const std::string &path() const { return path_; }
    void keep() { keep_ = true; }
    // Whether remove() would take it away.
    bool removable() const { return !path_.empty() && !keep_; }
    // Removes it now (unless kept); the guard then holds nothing.
    void remove();

private:
    std::string path_;
    bool keep_ = false;
};
// Size of a regular file; false when it does not exist or is not one.
bool file_size(const std::string &path, uint64_t *size);

// A table printed with aligned columns; numeric columns right-aligned.
class Table {
public:
    explicit Table(std::vector<std::string> header, std::vector<bool> right_aligned = {});
    void add(std::vector<std::string> row);
    void print(FILE *out) const;
    bool empty() const { return rows_.empty(); }

private:
    std::vector<std::string> header_;
    std::vector<bool> right_;
    std::vector<std::vector<std::string>> rows_;
};

// A small JSON writer; commas and nesting are handled, keys and strings
// escaped.
class Json {
public:
    Json &begin_object(const char *key = nullptr);
    Json &end_object();
    Json &begin_array(const char *key = nullptr);
    Json &end_array();
    Json &str(const char *key, std::string_view v);
    Json &num(const char *key, uint64_t v);
    Json &num_signed(const char *key, int64_t v);
    Json &real(const char *key, double v);
    Json &boolean(const char *key, bool v);
    Json &null(const char *key);
    const std::string &text() const { return out_; }
    // True once any writer closed its outermost object: a command built its
    // result object, so no failure object of its own is due.
    static bool result_made();

private:
    void item(const char *key);
    std::string out_;
    std::vector<bool> first_;
};
std::string json_escape(std::string_view s);
// Bytes as the canonical dump writes them, without its quotes: printable
// ASCII as it is, '\\"' and '\\\\', any other byte as \xHH. Keys and
// URIs in text output are shown so, which keeps a NUL or a newline in
// them from cutting or breaking a line.
std::string escape_bytes(std::string_view bytes);

}  // namespace rerido::tool
