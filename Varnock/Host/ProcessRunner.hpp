#pragma once

#include <map>
#include <string>
#include <vector>

namespace quorvel {

/// What a finished child process left behind.
struct ProcessResult {
    int exitStatus = -1;      ///< exit code, or 128 + signal number when killed, -1 when it never ran
    std::string standardOutput;
    std::string standardError;
    std::string launchError;  ///< set when the program could not be started at all
    bool succeeded() const { return launchError.empty() && exitStatus == 0; }
    /// Standard output followed by standard error, as tools' messages are shown to users.
    std::string combinedOutput() const;
};

/// Runs external tools by absolute path with an argument vector, never through a shell.
class ProcessRunner {
public:
    /// Runs `program` with `arguments` (not including argv[0]), feeds `standardInput`, and waits.
    /// `environment` entries are added to (or replace those of) the current environment.
    static ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& standardInput = {},
                             const std::map<std::string, std::string>& environment = {});
};

/// Wraps a text in single quotes so /bin/sh takes it literally.
std::string shellQuoted(const std::string& text);

/// Joins a program and its arguments, each shell-quoted, into one command line.
std::string shellCommandLine(const std::string& program, const std::vector<std::string>& arguments);

/// The AppleScript source that runs `command` with administrator rights through osascript.
std::string administratorAppleScript(const std::string& command);

} // namespace quorvel
