#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

/// What a finished child process left behind.
struct ProcessResult {
    int exitStatus = -1;      ///< exit code, or 128 + signal number when killed, -1 when it never ran
    std::string standardOutput;
    std::string standardError;
    std::string launchError;  ///< set when the program could not be started at all
    bool timedOut = false;    ///< killed because it outlived its timeout
    std::chrono::milliseconds timeout{0};  ///< the timeout it outlived (timedOut only)
    bool succeeded() const { return launchError.empty() && exitStatus == 0; }
    /// Standard output followed by standard error, as tools' messages are shown to users.
    std::string combinedOutput() const;
    /// "… 运行超过 N 秒，已被终止。" for a child killed at its timeout; empty otherwise.
    std::string timeoutDescription(const std::string& program) const;
};

/// Runs external tools by absolute path with an argument vector, never through a shell.
class ProcessRunner {
public:
    /// Runs `program` with `arguments` (not including argv[0]), feeds `standardInput`, and waits.
    /// `environment` entries are added to (or replace those of) the current environment.
    /// With a `timeout`, the child runs in a process group of its own, and the group is killed
    /// when the child has not finished by then (the result says `timedOut`). Only programs that
    /// wait for a person (an administrator prompt) should run without one.
    static ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& standardInput = {},
                             const std::map<std::string, std::string>& environment = {},
                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);
};

/// Wraps a text in single quotes so /bin/sh takes it literally.
std::string shellQuoted(const std::string& text);

/// Joins a program and its arguments, each shell-quoted, into one command line.
std::string shellCommandLine(const std::string& program, const std::vector<std::string>& arguments);

/// The AppleScript source that runs `command` with administrator rights through osascript.
std::string administratorAppleScript(const std::string& command);

} // namespace quorvel
