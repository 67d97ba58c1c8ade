// A forked child process of a test: it runs a body and ends with _exit, so
// it shares nothing with the test but what it writes to its output. The
// parent can wait until the body has begun, read the output, wait for the
// child or kill it. No gtest here: the child must not report into the
// parent's test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace rerido::test {

class ChildProcess {
public:
    // body(out) runs in the child; what it writes to the descriptor out the
    // parent reads with output(); its result is the child's exit code. The
    // descriptor is closed on exec, so a body may re-execute the program.
    explicit ChildProcess(const std::function<int(int out)> &body) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const char start = 'g';
            const int code = write(fds[1], &start, 1) == 1 ? body(fds[1]) : 126;
            _exit(code);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            return;
        }
        out_ = fds[0];
    }
    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) kill_and_wait(SIGKILL);
        if (out_ >= 0) close(out_);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // True once the child runs its body (waits for it to begin).
    bool started() {
        if (!start_read_ && out_ >= 0) {
            char c = 0;
            start_read_ = read_some(&c, 1) == 1;
        }
        return start_read_;
    }

    // Everything the body wrote, up to the child's end.
    std::string output() {
        std::string text;
        if (!started()) return text;
        char buf[4096];
        for (ssize_t n; (n = read_some(buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }

    // The child's wait status (see waitpid(2)); -1 when it never ran.
    int wait() {
        if (pid_ <= 0) return -1;
        if (!reaped_) {
            while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {}
            reaped_ = true;
        }
        return status_;
    }

    int kill_and_wait(int sig) {
        if (pid_ > 0 && !reaped_) kill(pid_, sig);
        return wait();
    }

    // True when the child ran and exited with 0.
    bool succeeded() {
        const int ws = wait();
        return ws != -1 && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
    }

private:
    ssize_t read_some(char *buf, size_t size) {
        ssize_t n;
        while ((n = read(out_, buf, size)) < 0 && errno == EINTR) {}
        return n;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool start_read_ = false;
    bool reaped_ = false;
    int status_ = -1;
};

}  // namespace rerido::test
