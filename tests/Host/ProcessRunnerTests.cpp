#include "Varnock/Host/ProcessRunner.hpp"

#include <gtest/gtest.h>

using namespace quorvel;

TEST(ProcessRunner, CapturesBothStreamsAndExitStatus) {
    auto result = ProcessRunner::run("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.standardOutput, "out\n");
    EXPECT_EQ(result.standardError, "err\n");
    EXPECT_FALSE(result.succeeded());
}

TEST(ProcessRunner, FeedsStandardInputAndPassesArgumentsLiterally) {
    auto result = ProcessRunner::run("/bin/cat", {}, std::string(200000, 'x'));
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput.size(), 200000u);
    auto echo = ProcessRunner::run("/bin/echo", {"$HOME; rm -rf /", "'q'"});
    EXPECT_EQ(echo.standardOutput, "$HOME; rm -rf / 'q'\n");
}

TEST(ProcessRunner, ReportsAMissingProgram) {
    auto result = ProcessRunner::run("/nonexistent/tool", {});
    EXPECT_FALSE(result.succeeded());
    EXPECT_FALSE(result.launchError.empty());
}

TEST(ShellQuoting, QuotesSingleQuotesAndBuildsTheAdministratorScript) {
    EXPECT_EQ(shellQuoted("a'b"), "'a'\\''b'");
    EXPECT_EQ(shellQuoted(""), "''");
    EXPECT_EQ(administratorAppleScript("echo \"x\\y\""),
              "do shell script \"echo \\\"x\\\\y\\\"\" with administrator privileges");
}
