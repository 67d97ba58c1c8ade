// Signal handling of the long commands. The handler does only what is
// safe in a signal: set a flag, or write a prepared message, kill the
// child and _exit.
#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace rerido::tool {

namespace {

volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_child = 0;
// The second signal's message, prepared outside the handler.
char g_message[4096];
size_t g_message_len = 0;
const char *g_cmd = "";

void prepare_message(const std::string &leftover) {
    std::string m = isatty(STDERR_FILENO) ? "\r\033[K" : "";
    m += std::string("rerido2vore ") + g_cmd + ": stopped at once";
    m += leftover.empty() ? "\n" : "; " + leftover + " left in place\n";
    g_message_len = std::min(m.size(), sizeof g_message);
    std::memcpy(g_message, m.data(), g_message_len);
}

void on_signal(int sig) {
    if (g_signal == 0) {
        g_signal = sig;
        return;
    }
    if (g_child > 0) kill(static_cast<pid_t>(g_child), SIGKILL);
    ssize_t ignored = write(STDERR_FILENO, g_message, g_message_len);
    (void)ignored;
    _exit(128 + sig);
}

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
    // Blocked while the message changes, so a signal never sees half of it.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &old);
    prepare_message(what);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void set_interrupt_child(pid_t pid) {
    g_child = pid;
}

void ignore_interrupts() {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
}

}  // namespace rerido::tool
