/*
 * Runs real system programs through ProcessRunner::run and checks the captured streams, the exit
 * status, standard input, literal arguments, a missing program, timeouts and which descriptors a
 * child inherits. The last test checks the two quoting helpers.
 */
#include "Varnock/Host/ProcessRunner.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quorvel;

TEST(ProcessRunner, CapturesBothStreamsAndExitStatus) {
    // Exit status 3 is expected to be reported as it is, and any non-zero status makes succeeded()
    // false.
    auto result = ProcessRunner::run("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.standardOutput, "out\n");
    EXPECT_EQ(result.standardError, "err\n");
    EXPECT_FALSE(result.succeeded());
}

TEST(ProcessRunner, FeedsStandardInputAndPassesArgumentsLiterally) {
    // 200000 bytes is more than a default Linux pipe buffer of 64 KiB, so this passes only if
    // feeding input and reading output do not wait on each other.
    auto result = ProcessRunner::run("/bin/cat", {}, std::string(200000, 'x'));
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput.size(), 200000u);
    auto echo = ProcessRunner::run("/bin/echo", {"$HOME; rm -rf /", "'q'"});
    // No shell is involved, so $HOME, the semicolon and the single quotes reach echo unexpanded.
    EXPECT_EQ(echo.standardOutput, "$HOME; rm -rf / 'q'\n");
}

TEST(ProcessRunner, ReportsAMissingProgram) {
    auto result = ProcessRunner::run("/nonexistent/tool", {});
    EXPECT_FALSE(result.succeeded());
    EXPECT_FALSE(result.launchError.empty());
}

TEST(ProcessRunner, KillsAChildThatOutlivesItsTimeout) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        const char* script;
    };
    // The child either keeps its pipes open, closes them so that output ends long before it exits,
    // or leaves a background child of its own holding the pipes.
    for (const Case& c : {Case{"sleeping", "echo started; sleep 30"},
                          Case{"pipes closed", "exec >&- 2>&-; sleep 30"},
                          Case{"with a child of its own", "sleep 30 & wait"}}) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        auto result = ProcessRunner::run("/bin/sh", {"-c", c.script}, {}, {}, 300ms);
        // Five seconds is well above the 300 ms limit and well below the 30 s sleeps, so a runner
        // that waited for the sleep to finish would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_TRUE(result.timedOut);
        EXPECT_FALSE(result.succeeded());
        // The 300 ms limit is expected to appear as 0.3 seconds in the description.
        EXPECT_EQ(result.timeoutDescription("/bin/sh"), "/bin/sh 运行超过 0.3 秒，已被终止。");
    }
    auto quick = ProcessRunner::run("/bin/sh", {"-c", "echo done"}, {}, {}, 10s);
    EXPECT_TRUE(quick.succeeded());
    EXPECT_FALSE(quick.timedOut);
    EXPECT_EQ(quick.standardOutput, "done\n");
}

// A descriptor without close-on-exec (as Asio opens its sockets) must not reach the child.
TEST(ProcessRunner, ChildrenGetOnlyTheStandardStreams) {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    // A number ls never uses for itself.
    int inheritable = ::fcntl(socket, F_DUPFD, 200);
    ::close(socket);
    ASSERT_GE(inheritable, 200);
    auto result = ProcessRunner::run("/bin/sh", {"-c", "ls /proc/self/fd"});
    ::close(inheritable);
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    // ls sees 0, 1, 2 and the descriptor of the folder it reads.
    EXPECT_EQ(result.standardOutput.find(std::to_string(inheritable) + "\n"), std::string::npos) << result.standardOutput;
    int count = 0;
    for (char c : result.standardOutput) count += c == '\n';
    // At most four lines are allowed: 0, 1, 2 and the one descriptor ls opens for the folder it
    // lists.
    EXPECT_LE(count, 4) << result.standardOutput;
}

TEST(ShellQuoting, QuotesSingleQuotesAndBuildsTheAdministratorScript) {
    // A single quote is closed, escaped with a backslash and reopened, and the empty string still
    // gives a pair of quotes.
    EXPECT_EQ(shellQuoted("a'b"), "'a'\\''b'");
    EXPECT_EQ(shellQuoted(""), "''");
    // Double quotes and backslashes in the command are escaped with a backslash inside the
    // script's string literal.
    EXPECT_EQ(administratorAppleScript("echo \"x\\y\""),
              "do shell script \"echo \\\"x\\\\y\\\"\" with administrator privileges");
}
