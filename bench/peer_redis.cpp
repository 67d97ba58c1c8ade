// Redis, when redis-server is installed: one server holding one hash per
// file (HSET name key value). Snapshot: SAVE, which writes the RDB file
// and fsyncs it (Redis has no unsynced SAVE), then one syncfs like the
// others. Restore: a fresh server started on the cold RDB file, timed
// until it answers PING with PONG (it answers LOADING until every entry is
// in its hashes, ready for writes). Loading the server before the SAVE is
// not timed.
#include "peers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

// Looks in three fixed places, not in PATH, and returns an empty string when none holds an
// executable server.
std::string server_path() {
    for (const char *p :
         {"/usr/bin/redis-server", "/usr/local/bin/redis-server", "/usr/sbin/redis-server"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

bool available(std::string *why) {
    if (!server_path().empty()) return true;
    *why = "redis-server not installed (Debian: redis-server)";
    return false;
}

// A blocking RESP connection over a Unix socket.
class Conn {
public:
    ~Conn() {
        if (fd_ >= 0) close(fd_);
    }
    // Can be called again after a failure: the descriptor is closed and reset to -1, so retries
    // leak nothing and the destructor does not close it twice.
    bool connect_to(const std::string &path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return true;
        close(fd_);
        fd_ = -1;
        return false;
    }
    // Appends one command to the pending output.
    void command(std::initializer_list<std::string_view> args) {
        begin(args.size());
        for (std::string_view a : args) arg(a);
    }
    // Announces n arguments, and exactly n calls of arg() must follow or the server misreads the
    // stream. PING alone becomes "*1", "$4" and "PING", each ended by CRLF.
    void begin(size_t n) { out_ += "*" + std::to_string(n) + "\r\n"; }
    // The length prefix lets keys and values hold any bytes, including zeros and line ends.
    void arg(std::string_view a) {
        out_ += "$" + std::to_string(a.size()) + "\r\n";
        out_.append(a);
        out_ += "\r\n";
    }
    // The buffer is emptied even when the write fails, so a command is never sent twice.
    bool flush() {
        bool ok = write_all(fd_, out_.data(), out_.size());
        out_.clear();
        return ok;
    }
    size_t pending() const { return out_.size(); }
    // Reads one reply: its first byte, the line after it and, for a bulk
    // string, its bytes in *bulk. false when the connection fails.
    bool reply(char *type, std::string *line, std::string *bulk = nullptr) {
        if (!read_line(line) || line->empty()) return false;
        *type = (*line)[0];
        line->erase(0, 1);
        if (*type == '$') {
            long n = std::atol(line->c_str());
            // A negative length marks a missing value, which has no bytes after the line.
            if (n < 0) return true;
            // The 2 extra bytes are the closing CRLF. For "$5" and "hello", 7 bytes are awaited, 5
            // are copied and all 7 are consumed.
            if (!fill(static_cast<size_t>(n) + 2)) return false;
            if (bulk) bulk->assign(in_.data() + pos_, static_cast<size_t>(n));
            pos_ += static_cast<size_t>(n) + 2;
        }
        return true;
    }

private:
    // Reads until at least n unconsumed bytes are buffered. End of stream counts as failure, like
    // a read error.
    bool fill(size_t n) {
        while (in_.size() - pos_ < n) {
            char buf[65536];
            ssize_t k = read(fd_, buf, sizeof buf);
            if (k <= 0) return false;
            // Drops the consumed bytes before appending, so the buffer does not grow with the
            // length of the session.
            in_.erase(0, pos_);
            pos_ = 0;
            in_.append(buf, static_cast<size_t>(k));
        }
        return true;
    }
    bool read_line(std::string *line) {
        for (;;) {
            size_t e = in_.find("\r\n", pos_);
            if (e != std::string::npos) {
                line->assign(in_, pos_, e - pos_);
                pos_ = e + 2;
                return true;
            }
            // Asks for one byte more than is buffered, which forces a read. The search then
            // restarts at pos_, so a CRLF split between two reads is still found.
            if (!fill(in_.size() - pos_ + 1)) return false;
        }
    }
    int fd_ = -1;
    std::string out_, in_;
    // Everything in in_ before this offset has been consumed.
    size_t pos_ = 0;
};

struct Server {
    pid_t pid = -1;
    std::string sock;
};

Server start_server(const std::string &dir) {
    Server s;
    s.sock = dir + "/redis.sock";
    // Clears a leftover socket file, so a connection can succeed only once the new server has made
    // its own.
    unlink(s.sock.c_str());
    const std::string bin = server_path();
    s.pid = fork();
    if (s.pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        // Port 0 turns TCP off, and the empty save rule with appendonly off leaves the RDB file as
        // the only store. Without daemonizing, the server stays this process's child, which
        // waitpid, kill and the memory reading rely on.
        execl(bin.c_str(), bin.c_str(), "--port", "0", "--unixsocket", s.sock.c_str(), "--dir",
              dir.c_str(), "--dbfilename", "dump.rdb", "--save", "", "--appendonly", "no",
              "--daemonize", "no", "--loglevel", "warning", static_cast<char *>(nullptr));
        _exit(127);
    }
    return s;
}

// Connects, retrying while the server starts (10 s at most).
bool connect_server(const Server &s, Conn *c) {
    for (int i = 0; i < 100000; ++i) {
        if (c->connect_to(s.sock)) return true;
        usleep(100);
    }
    return false;
}

// Asks for a shutdown when given a connection, waits up to about 2 s and then kills. With a null
// connection nothing is sent, so a running server is ended by the kill. NOSAVE leaves the RDB file
// as it is.
void stop_server(Server &s, Conn *c) {
    if (c != nullptr) {
        c->command({"SHUTDOWN", "NOSAVE"});
        c->flush();
    }
    if (s.pid > 0) {
        int ws;
        for (int i = 0; i < 2000 && waitpid(s.pid, &ws, WNOHANG) == 0; ++i) usleep(1000);
        // Once the loop has reaped the child, waitpid returns -1 here, not 0, so the kill is
        // skipped.
        if (waitpid(s.pid, &ws, WNOHANG) == 0) {
            kill(s.pid, SIGKILL);
            waitpid(s.pid, &ws, 0);
        }
    }
    s.pid = -1;
}

// The kernel reports VmRSS in kB, so 2048 becomes 2,097,152 bytes. Returns 0 when the process has
// no readable status.
uint64_t server_rss(pid_t pid) {
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    uint64_t v = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0) v = std::strtoull(line + 6, nullptr, 10) * 1024;
    std::fclose(f);
    return v;
}

// Sends every command before reading any reply, which saves a round trip per command.
bool load(Conn &c, const std::vector<PayloadFile> &files) {
    constexpr size_t kFieldsPerCommand = 1000;
    size_t commands = 0;
    for (const PayloadFile &f : files) {
        for (size_t i = 0; i < f.records.size(); i += kFieldsPerCommand) {
            // 2,500 records make three commands of 1,000, 1,000 and 500 fields. A full one has
            // 2,002 arguments: HSET, the name and 1,000 pairs.
            size_t n = std::min(kFieldsPerCommand, f.records.size() - i);
            c.begin(2 + 2 * n);
            c.arg("HSET");
            c.arg(f.name);
            for (size_t j = i; j < i + n; ++j) {
                c.arg(f.records[j].key);
                c.arg(f.records[j].val);
            }
            ++commands;
            // Keeps the pending output to about 4 MiB plus one command.
            if (c.pending() >= (size_t{4} << 20)) {
                if (!c.flush()) return false;
            }
        }
    }
    if (!c.flush()) return false;
    char t;
    std::string line;
    // Exactly one reply per command has to be consumed, or a leftover would later be taken for the
    // answer to SAVE.
    for (size_t i = 0; i < commands; ++i)
        if (!c.reply(&t, &line) || t == '-') return false;
    return true;
}

void snapshot(const PhaseArgs &a, PhaseResult *r) {
    clear_dir(a.dir);
    std::vector<PayloadFile> files = payload_files(*a.pop);
    Server s = start_server(a.dir);
    Conn c;
    if (!connect_server(s, &c) || !load(c, files)) {
        fail(r, "redis: cannot start or load the server");
        stop_server(s, nullptr);
        return;
    }
    r->store_rss = server_rss(s.pid);
    // The payload now lives in the server, so this process gives its copy back before the clock
    // starts.
    files.clear();
    files.shrink_to_fit();
    char t;
    std::string line;
    double t0 = begin_timed(r);
    c.command({"SAVE"});
    // SAVE answers only after the file is written, so waiting for the reply times the whole save.
    bool ok = c.flush() && c.reply(&t, &line) && t == '+';
    ok = ok && syncfs_dir(a.dir);
    end_timed(r, t0);
    // Assigned after end_timed, so these are the values that stand.
    r->base_rss = r->store_rss;
    r->peak_rss = 0;  // the server's, not this process's: not known
    // The server is stopped and its socket removed before the directory is measured, so only the
    // stored data is counted.
    stop_server(s, &c);
    unlink(s.sock.c_str());
    dir_usage(a.dir, &r->files, &r->disk_bytes);
    r->ok = ok;
    if (!ok) fail(r, "redis SAVE failed: %s", line.c_str());
}

void restore(const PhaseArgs &a, PhaseResult *r) {
    evict_dir(a.dir);
    Conn c;
    char t = 0;
    std::string line;
    double t0 = begin_timed(r);
    // Started inside the timed part, because loading the file at startup is the restore itself.
    Server s = start_server(a.dir);
    bool ok = connect_server(s, &c);
    while (ok) {
        c.command({"PING"});
        ok = c.flush() && c.reply(&t, &line);
        // An error reply such as LOADING keeps the loop going, while a lost connection ends it
        // with ok false.
        if (!ok || t == '+') break;
        usleep(200);  // LOADING
    }
    end_timed(r, t0);
    r->base_rss = 0;
    r->peak_rss = 0;
    // Read before the checks below, so it shows the server just after loading.
    r->end_rss = server_rss(s.pid);
    if (!ok) {
        fail(r, "redis did not come up");
        stop_server(s, nullptr);
        return;
    }
    std::vector<PayloadFile> files = payload_files(*a.pop);
    r->files = 1;
    std::string bulk;
    for (const PayloadFile &f : files) {
        c.command({"HLEN", f.name});
        // HLEN answers with an integer reply, marked by ':', and any other type counts as a
        // mismatch.
        if (!c.flush() || !c.reply(&t, &line) || t != ':' ||
            std::strtoull(line.c_str(), nullptr, 10) != f.records.size()) {
            fail(r, "redis %s: field count differs", f.name.c_str());
            break;
        }
        for (size_t j : sample_records(f.records)) {
            c.command({"HGET", f.name, f.records[j].key});
            if (!c.flush() || !c.reply(&t, &line, &bulk) || t != '$' || bulk != f.records[j].val) {
                fail(r, "redis %s: a value differs", f.name.c_str());
                break;
            }
            ++r->checked;
        }
        // The break in the inner loop leaves only the samples, so the error is tested again to
        // stop the remaining files.
        if (r->error[0] != 0) break;
    }
    stop_server(s, &c);
    unlink(s.sock.c_str());
    if (r->error[0] == 0) r->ok = 1;
}

}  // namespace

// The fields are positional, as in the other peers.
Peer redis_peer() {
    return Peer{"redis",
                available,
                snapshot,
                false,
                restore,
                "SAVE (which fsyncs the RDB file), then one syncfs",
                "a fresh server on the RDB file answering PING (every entry in its hashes)"};
}

}  // namespace bench
