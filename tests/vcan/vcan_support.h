#pragma once
// Helpers of the tests on a real kernel CAN stack (vcan0): other processes
// (can-utils, the drive program) whose output is read line by line, shell
// commands, and the stand-in's own log lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vcan {

using Clock = std::chrono::steady_clock;

inline const char* interfaceName() {
    const char* v = std::getenv("KORBEX_VCAN_IF");
    return v && *v ? v : "vcan0";
}

// iproute2's ip (KORBEX_IP names it where a shell would pick another, e.g.
// busybox's applet), with a space after it.
inline std::string ip() {
    const char* v = std::getenv("KORBEX_IP");
    return std::string(v && *v ? v : "ip") + " ";
}

// Runs a shell command; true when it exited with 0.
inline bool run(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child process whose standard output is read line by line.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            std::printf("cannot run %s\n", args[0]);
            std::fflush(stdout);
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        stop();
        if (out_ >= 0) close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // The next line containing `part`, or "" after the limit / at the end.
    std::string waitLine(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.find(part) != std::string::npos) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || out_ < 0) return "";
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// What this process writes to stderr (the stand-in's log) while it lives,
// passed on to the real stderr when it ends.
class StderrCapture {
public:
    StderrCapture() {
        char name[] = "/tmp/kx-stderr-XXXXXX";
        file_ = mkstemp(name);
        unlink(name);
        std::fflush(stderr);
        saved_ = dup(2);
        dup2(file_, 2);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        dup2(saved_, 2);
        const std::string all = text();
        std::fputs(all.c_str(), stderr);
        close(saved_);
        close(file_);
    }
    std::string text() const {
        std::fflush(stderr);
        std::string out;
        char buf[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = pread(file_, buf, sizeof buf, at)) > 0) {
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }
    size_t count(const std::string& part) const {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + part.size())) ++n;
        return n;
    }

private:
    int file_ = -1;
    int saved_ = -1;
};

}  // namespace vcan
