// Signal handling of the long commands. The handler does only what is
// safe in a signal: set a flag, or write the prepared messages (under
// --json also a prepared failure object on stdout), kill the child and
// _exit.
#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "tool_common.h"

namespace rerido::tool {

namespace {

volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_child = 0;
// The second signal's message, prepared outside the handler.
char g_message[4096];
size_t g_message_len = 0;
const char *g_cmd = "";
// Under --json, the failure object the second signal prints on stdout, one
// for each signal (its name and exit status differ); empty once the
// command printed its own result object.
struct JsonBuffer {
    char text[8192];
    size_t len = 0;
};
JsonBuffer g_json[2];  // SIGINT, SIGTERM

void set_buffer(char *to, size_t size, size_t *len, const std::string &text) {
    *len = std::min(text.size(), size);
    std::memcpy(to, text.data(), *len);
}

void prepare_message(const std::string &leftover) {
    std::string m = isatty(STDERR_FILENO) ? "\r\033[K" : "";
    std::string said = "stopped at once";
    if (!leftover.empty()) said += "; " + leftover + " left in place";
    m += std::string("rerido2vore ") + g_cmd + ": " + said + "\n";
    set_buffer(g_message, sizeof g_message, &g_message_len, m);
    for (int i = 0; i < 2; ++i) {
        const int sig = i == 0 ? SIGINT : SIGTERM;
        std::string j;
        if (json_output()) {
            j = std::string("{\"command\":\"") + json_escape(g_cmd) +
                "\",\"ok\":false,\"exit_status\":" + std::to_string(128 + sig) +
                ",\"interrupted\":true,\"signal\":\"" + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                "\",\"error\":\"" + json_escape(said) + "\"";
            j +=
                leftover.empty() ? ",\"left\":null" : ",\"left\":\"" + json_escape(leftover) + "\"";
            j += "}\n";
            // A message cut to the buffer would be no JSON: the object
            // without the leftover's name then.
            if (j.size() > sizeof g_json[i].text) j.clear();
        }
        set_buffer(g_json[i].text, sizeof g_json[i].text, &g_json[i].len, j);
    }
}

void on_signal(int sig) {
    if (g_signal == 0) {
        g_signal = sig;
        return;
    }
    if (g_child > 0) kill(static_cast<pid_t>(g_child), SIGKILL);
    const JsonBuffer &j = g_json[sig == SIGINT ? 0 : 1];
    ssize_t ignored = j.len > 0 ? write(STDOUT_FILENO, j.text, j.len) : 0;
    ignored = write(STDERR_FILENO, g_message, g_message_len);
    (void)ignored;
    _exit(128 + sig);
}

// Signals held off while the prepared texts change or the result prints.
class HeldSignals {
public:
    HeldSignals() {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        sigprocmask(SIG_BLOCK, &block, &old_);
    }
    ~HeldSignals() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

}  // namespace

void catch_interrupts(const char *cmd) {
    g_cmd = cmd;
    prepare_message("");
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Restarted system calls: the library's reads and writes go on as if
    // nothing came.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int interrupted() {
    return g_signal;
}

void set_interrupt_leftover(const std::string &what) {
    // Held off while the message changes, so a signal never sees half of it.
    HeldSignals held;
    prepare_message(what);
}

void print_result_object(const std::string &text) {
    HeldSignals held;
    write_stdout(text);
    std::fflush(stdout);
    for (JsonBuffer &j : g_json) j.len = 0;
}

void set_interrupt_child(pid_t pid) {
    g_child = pid;
}

void ignore_interrupts() {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
}

}  // namespace rerido::tool
