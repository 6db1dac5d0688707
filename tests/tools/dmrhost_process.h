// Runs the dmrhost program for tests: in a scratch working folder whose "state"
// folder is its XDG_STATE_HOME (so its default debug logs land there, not in the
// user's home), with standard input given, and output collected; or kept running
// (pty) with its output readable line by line while the test acts.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace proc {

inline std::string DmrhostPath() {
    const char* dir = std::getenv("DMR_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/tools/dmrhost";
}

// A fresh folder per test, removed at the end.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dmrhost-test-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::string Read(const std::string& name) const {
        std::ifstream in(File(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(File(name), std::ios::binary) << text;
    }
    // The debug logs that runs in this folder made by default, sorted.
    std::vector<std::string> DefaultLogs() const {
        std::vector<std::string> logs;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(path_ + "/state/dmrhost", ec))
            logs.push_back(e.path().string());
        std::sort(logs.begin(), logs.end());
        return logs;
    }

private:
    std::string path_;
};

struct Result {
    int exitCode = -1;  // -1: did not end in time (it was killed)
    std::string out, err;
};

class Process {
public:
    Process(const std::vector<std::string>& args, const std::string& cwd) {
        signal(SIGPIPE, SIG_IGN);  // a child that ends early must not end the test
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        std::vector<std::string> full = {DmrhostPath()};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : full) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("XDG_STATE_HOME=", 0) != 0) env.emplace_back(*e);
        env.push_back("XDG_STATE_HOME=" + cwd + "/state");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        inFd_ = in[1];
        outFd_ = out[0];
        errFd_ = err[0];
        fcntl(outFd_, F_SETFL, O_NONBLOCK);
        fcntl(errFd_, F_SETFL, O_NONBLOCK);
    }
    ~Process() {
        if (pid_ > 0 && exit_ == kRunning) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {inFd_, outFd_, errFd_})
            if (fd >= 0) close(fd);
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void WriteInput(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = write(inFd_, s.data() + off, s.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    }
    void CloseInput() {
        if (inFd_ >= 0) close(inFd_);
        inFd_ = -1;
    }
    // Waits for a line on standard output that contains `needle`; empty on timeout.
    std::string WaitLine(const std::string& needle, std::chrono::milliseconds timeout) {
        return WaitIn(out_, scanned_, needle, timeout);
    }
    // The same on standard error, from where the last WaitErrLine stopped.
    std::string WaitErrLine(const std::string& needle, std::chrono::milliseconds timeout) {
        return WaitIn(err_, errScanned_, needle, timeout);
    }
    // Ends it with a signal (0: just wait) and collects the rest of its output.
    Result Finish(int signal, std::chrono::milliseconds timeout) {
        if (signal != 0 && pid_ > 0) kill(pid_, signal);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (exit_ == kRunning) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                exit_ = -1;
                break;
            }
            Pump(10);
        }
        Pump(0);
        return {exit_, out_, err_};
    }
    const std::string& Out() const { return out_; }

private:
    std::string WaitIn(const std::string& text, size_t& scanned, const std::string& needle,
                       std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (size_t nl; (nl = text.find('\n', scanned)) != std::string::npos;) {
                std::string line = text.substr(scanned, nl - scanned);
                scanned = nl + 1;
                if (line.find(needle) != std::string::npos) return line;
            }
            if (std::chrono::steady_clock::now() > deadline) return {};
            Pump(20);
        }
    }
    void Pump(int waitMs) {
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        poll(fds, 2, waitMs);
        char buf[65536];
        for (;;) {
            ssize_t n = read(outFd_, buf, sizeof buf);
            if (n <= 0) break;
            out_.append(buf, static_cast<size_t>(n));
        }
        for (;;) {
            ssize_t n = read(errFd_, buf, sizeof buf);
            if (n <= 0) break;
            err_.append(buf, static_cast<size_t>(n));
        }
    }

    static constexpr int kRunning = -2;
    pid_t pid_ = -1;
    int inFd_ = -1, outFd_ = -1, errFd_ = -1;
    int exit_ = kRunning;
    std::string out_, err_;  // everything read so far
    size_t scanned_ = 0;     // of out_, by WaitLine
    size_t errScanned_ = 0;  // of err_, by WaitErrLine
};

// Runs another program (argv[0] a path) to its end, its output collected; killed at
// the deadline (exit code -1).
inline Result RunProgram(std::vector<std::string> args, std::chrono::milliseconds within) {
    Result ran;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return ran;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    const auto deadline = std::chrono::steady_clock::now() + within;
    bool open[2] = {true, true};
    while (pid > 0 && (open[0] || open[1]) && std::chrono::steady_clock::now() < deadline) {
        pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        poll(p, 2, 100);
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(i ? err[0] : out[0], buf, sizeof buf);
            if (n > 0)
                (i ? ran.err : ran.out).append(buf, static_cast<size_t>(n));
            else
                open[i] = false;
        }
    }
    if (pid > 0) {
        if (open[0] || open[1]) kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!open[0] && !open[1]) ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    close(out[0]);
    close(err[0]);
    return ran;
}

// Runs to the end with `input` on standard input (closed after it).
inline Result Run(const std::vector<std::string>& args, const std::string& cwd, const std::string& input = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    Process p(args, cwd);
    if (!p.started()) return {};
    p.WriteInput(input);
    p.CloseInput();
    return p.Finish(0, timeout);
}

}  // namespace proc
