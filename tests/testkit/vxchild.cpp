/*
 * Runs programs with their standard input and output on pipes and exchanges text with them, and
 * reads and writes whole files. A start leaves the process id and two pipe ends in the Child; read
 * and write use those ends until finish closes them, reaps the process and resets the fields.
 * runChild strings these steps together for a program that needs no input.
 */
#include "vxchild.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vxtest {

bool Child::start(const std::vector<std::string> &args) {
    // Ends a child from an earlier start, whose process id and pipe ends would otherwise be
    // overwritten and lost.
    finish();
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return false;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return false;
    }
    // A child that died must not end the test process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies made as 0 and 1 lack the close-on-exec flag, so they alone of these pipes survive
    // in the program.
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t p = -1;
    int rc = ::posix_spawnp(&p, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (rc != 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        return false;
    }
    pid = p;
    in = toChild[1];
    out = fromChild[0];
    return true;
}

std::string Child::read(int ms, bool oneLine) {
    std::string got;
    if (out < 0) return got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buffer[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd p{out, POLLIN, 0};
        // The time left was cut down to whole milliseconds; one more keeps poll from waking just
        // before the deadline.
        int r = ::poll(&p, 1, int(left) + 1);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            break;
        }
        ssize_t n = ::read(out, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
        if (oneLine && got.find('\n') != std::string::npos) break;
    }
    return got;
}

bool Child::write(const std::string &text) {
    size_t done = 0;
    // A pipe may take only part of the text, so the rest is offered again.
    while (in >= 0 && done < text.size()) {
        ssize_t n = ::write(in, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return in >= 0;
}

int Child::finish() {
    // A child that reads its input sees the end of it now and can exit by itself before the wait
    // below runs out.
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    in = out = -1;
    int status = -1;
    if (pid > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // 0 means still running. On an error the loop ends too and status stays -1.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    pid = -1;
    return status;
}

std::string runChild(const std::vector<std::string> &args, int *exitCode, int ms) {
    Child c;
    if (!c.start(args)) {
        if (exitCode) *exitCode = -1;
        return std::string();
    }
    ::close(c.in);
    // Keeps finish from closing this descriptor number a second time.
    c.in = -1;
    std::string output = c.read(ms, false);
    int status = c.finish();
    if (exitCode) *exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &body) {
    std::ofstream(path, std::ios::binary) << body;
}

}  // namespace vxtest
