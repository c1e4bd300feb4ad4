/*
 * Runs external programs with posix_spawn over three close-on-exec pipes, feeding standard input
 * and collecting both outputs in one poll loop. It then reaps the child and records its exit
 * status, and on a timeout it kills the child's process group. ProcessResult holds what the run
 * left and formats it for people. The free functions build single-quoted command lines for /bin/sh
 * and an AppleScript that runs one with administrator rights.
 */
#include "Varnock/Host/ProcessRunner.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvel {

std::string ProcessResult::combinedOutput() const {
    std::string text = standardOutput;
    if (!standardError.empty()) {
        // A line feed is added only when the text so far lacks one, so "a" and "b" join as "a\nb",
        // and "a\n" and "b" give the same.
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += standardError;
    }
    if (!launchError.empty()) {
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += launchError;
    }
    return text;
}

std::string ProcessResult::timeoutDescription(const std::string& program) const {
    if (!timedOut) return {};
    auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(timeout).count();
    char number[32];
    // %g drops trailing zeros: 30000 ms prints as 30, and 1500 ms as 1.5.
    std::snprintf(number, sizeof number, "%g", seconds);
    return program + " 运行超过 " + number + " 秒，已被终止。";
}

namespace {

// Closes whichever ends are still open when it leaves scope, so every early return releases the
// descriptors.
struct Pipe {
    int fds[2] = {-1, -1};
    // O_CLOEXEC keeps these ends out of the child; the dup2 copies onto 0–2 do not carry the flag,
    // so the child keeps those.
    bool open() { return pipe2(fds, O_CLOEXEC) == 0; }
    void closeRead() { if (fds[0] >= 0) { ::close(fds[0]); fds[0] = -1; } }
    void closeWrite() { if (fds[1] >= 0) { ::close(fds[1]); fds[1] = -1; } }
    ~Pipe() { closeRead(); closeWrite(); }
};

} // namespace

ProcessResult ProcessRunner::run(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::string& standardInput,
                                 const std::map<std::string, std::string>& environment,
                                 std::optional<std::chrono::milliseconds> timeout) {
    ProcessResult result;
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) {
        result.launchError = std::strerror(errno);
        return result;
    }

    std::vector<std::string> envStorage;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        // A current variable whose name the caller supplies is left out and the caller's value is
        // appended, so each such name appears once.
        if (eq != std::string::npos && environment.count(entry.substr(0, eq))) continue;
        envStorage.push_back(std::move(entry));
    }
    for (const auto& [key, value] : environment) envStorage.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envStorage) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStorage{program};
    argStorage.insert(argStorage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argStorage) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
    // Nothing else of ours reaches the child: Asio opens sockets without close-on-exec, and a
    // child that outlives a stop (a pkexec prompt) would keep the proxy's port bound.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A group of its own, so that a timeout kills whatever the child started too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (timeout) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends at once; while it held a write end, the output pipes
    // would never report end of file.
    in.closeRead();
    out.closeWrite();
    err.closeWrite();
    if (rc != 0) {
        result.launchError = program + ": " + std::strerror(rc);
        return result;
    }

    // Feed stdin and drain both pipes together so a chatty child never blocks on a full pipe.
    size_t written = 0;
    if (standardInput.empty()) in.closeWrite();
    else fcntl(in.fds[1], F_SETFL, O_NONBLOCK);
    // Ignored so that writing to a child that closed its input returns an error instead of ending
    // this process.
    signal(SIGPIPE, SIG_IGN);
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    std::optional<Clock::time_point> drainDeadline;
    char buffer[8192];
    while (out.fds[0] >= 0 || err.fds[0] >= 0) {
        int waitMilliseconds = -1;
        if (timeout && !result.timedOut) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + *timeout - Clock::now());
            if (left.count() <= 0) {
                result.timedOut = true;
                result.timeout = *timeout;
                ::kill(-pid, SIGKILL);
                // Whatever escaped the group may still hold the pipes: read on only briefly.
                drainDeadline = Clock::now() + std::chrono::seconds(1);
                in.closeWrite();
                continue;
            }
            // One millisecond is added so poll does not wake just short of the deadline through
            // rounding: 1500 ms left waits 1501. Each wait is capped at a minute.
            waitMilliseconds = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
        } else if (drainDeadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drainDeadline - Clock::now());
            // After a timeout kill, the loop stops at the drain deadline even when a pipe is still
            // open.
            if (left.count() <= 0) break;
            waitMilliseconds = static_cast<int>(left.count() + 1);
        }
        pollfd fds[3];
        int n = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1;
        if (out.fds[0] >= 0) { outIndex = n; fds[n++] = {out.fds[0], POLLIN, 0}; }
        if (err.fds[0] >= 0) { errIndex = n; fds[n++] = {err.fds[0], POLLIN, 0}; }
        if (in.fds[1] >= 0) { inIndex = n; fds[n++] = {in.fds[1], POLLOUT, 0}; }
        if (poll(fds, n, waitMilliseconds) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int index, Pipe& pipe, std::string& sink) {
            // POLLHUP and POLLERR lead to a read too; it returns 0 or fails, and that end is
            // closed.
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = ::read(pipe.fds[0], buffer, sizeof buffer);
            if (got > 0) sink.append(buffer, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR) pipe.closeRead();
        };
        drain(outIndex, out, result.standardOutput);
        drain(errIndex, err, result.standardError);
        if (inIndex >= 0 && (fds[inIndex].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = ::write(in.fds[1], standardInput.data() + written, standardInput.size() - written);
            if (put > 0) written += static_cast<size_t>(put);
            // EAGAIN and EINTR leave the pipe open for the next round; any other error, such as a
            // child that closed its input, stops the feeding.
            if (put < 0 && errno != EAGAIN && errno != EINTR) in.closeWrite();
            if (written >= standardInput.size()) in.closeWrite();
        }
    }
    // The loop can end with input still unwritten once both outputs have closed, so input is
    // closed here.
    in.closeWrite();

    int status = 0;
    for (;;) {
        // A child that closed its pipes may still run: the timeout holds for the wait too.
        const bool watch = timeout && !result.timedOut;
        // Without a pending timeout the wait blocks; with one, it checks every 10 ms until the
        // deadline.
        pid_t done = waitpid(pid, &status, watch ? WNOHANG : 0);
        if (done == pid) break;
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) break;
        if (Clock::now() >= started + *timeout) {
            result.timedOut = true;
            result.timeout = *timeout;
            ::kill(-pid, SIGKILL);
            continue;
        }
        ::usleep(10'000);
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exitStatus = 128 + WTERMSIG(status);
    return result;
}

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // Each single quote closes the quoted run, adds an escaped quote and reopens it: a'b
        // becomes 'a'\''b'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    quoted += "'";
    return quoted;
}

std::string shellCommandLine(const std::string& program, const std::vector<std::string>& arguments) {
    std::string line = shellQuoted(program);
    for (const auto& argument : arguments) line += " " + shellQuoted(argument);
    return line;
}

std::string administratorAppleScript(const std::string& command) {
    std::string escaped;
    for (char c : command) {
        // Backslashes are doubled before quotes are escaped, because the reverse order would
        // double the backslashes put before quotes. For example, a"b\c becomes a\"b\\c inside the
        // AppleScript string.
        if (c == '\\') escaped += "\\\\";
        else escaped += c;
    }
    std::string script;
    for (char c : escaped) {
        if (c == '"') script += "\\\"";
        else script += c;
    }
    return "do shell script \"" + script + "\" with administrator privileges";
}

} // namespace quorvel
