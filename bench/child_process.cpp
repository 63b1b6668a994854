// The second program of a figure: this executable started again, with pipes
// for the lines between parent and child (bench_util.h).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "bench_util.h"

namespace bench {

bool joinCgroup(pid_t pid, const std::string& dir) {
    FILE* procs = std::fopen((dir + "/cgroup.procs").c_str(), "w");
    if (!procs) return false;
    bool written = std::fprintf(procs, "%d\n", int(pid)) > 0;
    return std::fclose(procs) == 0 && written;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) finish(1.0);
}

bool ChildProcess::start(const std::vector<std::string>& arguments, int networkNamespace) {
    int down[2], up[2];
    if (pipe2(down, O_CLOEXEC) != 0) return false;
    if (pipe2(up, O_CLOEXEC) != 0) {
        close(down[0]);
        close(down[1]);
        return false;
    }
    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are made.
    std::vector<char*> argv;
    static char self[] = "/proc/self/exe";
    argv.push_back(self);
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        close(down[0]);
        close(down[1]);
        close(up[0]);
        close(up[1]);
        return false;
    }
    if (pid == 0) {
        dup2(down[0], 0);
        dup2(up[1], 1);
        if (networkNamespace >= 0 && setns(networkNamespace, CLONE_NEWNET) != 0) _exit(126);
        execv(self, argv.data());
        _exit(127);
    }
    close(down[0]);
    close(up[1]);
    pid_ = pid;
    toChild_ = down[1];
    fromChild_ = up[0];
    signal(SIGPIPE, SIG_IGN);
    return true;
}

bool ChildProcess::readLine(std::string& line, double timeoutSeconds) {
    uint64_t deadline = nowNs() + uint64_t(timeoutSeconds * 1e9);
    for (;;) {
        size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        uint64_t now = nowNs();
        if (fromChild_ < 0 || now >= deadline) return false;
        pollfd p{fromChild_, POLLIN, 0};
        int waitMs = int((deadline - now) / 1000000) + 1;
        if (poll(&p, 1, waitMs) <= 0) continue;
        char chunk[512];
        ssize_t n = read(fromChild_, chunk, sizeof chunk);
        if (n <= 0) {
            close(fromChild_);
            fromChild_ = -1;
            return false;
        }
        pending_.append(chunk, size_t(n));
    }
}

bool ChildProcess::writeLine(const std::string& line) {
    if (toChild_ < 0) return false;
    std::string text = line + "\n";
    return write(toChild_, text.data(), text.size()) == ssize_t(text.size());
}

int ChildProcess::finish(double timeoutSeconds) {
    if (toChild_ >= 0) close(toChild_);
    toChild_ = -1;
    int status = -1;
    if (pid_ > 0) {
        uint64_t deadline = nowNs() + uint64_t(timeoutSeconds * 1e9);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (nowNs() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            sleepMicroseconds(2000);
        }
        pid_ = -1;
    }
    if (fromChild_ >= 0) close(fromChild_);
    fromChild_ = -1;
    return status;
}

void sendToParent(const std::string& line) {
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(1, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += size_t(n);
    }
}

bool lineFromParent(std::string& line, double timeoutSeconds) {
    static std::string pending;
    static bool closed = false;
    for (;;) {
        size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        if (closed) return false;
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, int(timeoutSeconds * 1000)) <= 0) return false;
        char chunk[256];
        ssize_t n = read(0, chunk, sizeof chunk);
        if (n <= 0) {
            // The parent is gone or done: report it as a line of its own.
            closed = true;
            line = "eof";
            return true;
        }
        pending.append(chunk, size_t(n));
        timeoutSeconds = 0;
    }
}

}  // namespace bench
