// Helper programs run from an argument vector: exit status, captured output,
// the deadline over the whole run, a program that does not exist.
#include "base/OSUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string Text(const std::vector<char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// True when no process with this id exists any more (reaped, not a zombie of ours).
bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST(OSUtilsTest, ExitStatusAndOutputOfFinishedPrograms)
{
    struct Case {
        std::vector<std::string> argv;
        int exitCode;
        std::string out;
        std::string err;
    } cases[] = {
        {{"printf", "one\ntwo\nthree\n"}, 0, "one\ntwo\nthree\n", ""},
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
        // Arguments reach the program as they are: no shell sees them.
        {{"printf", "%s|", "a b", "$HOME", "`id`", ";", "*"}, 0, "a b|$HOME|`id`|;|*|", ""},
        {{"false"}, 1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.back());
        OSProcessResult r;
        EXPECT_TRUE(OSUtils::Run(c.argv, 10000, r));
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timedOut);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(c.exitCode, r.exitCode);
        EXPECT_EQ(c.out, Text(r.output));
        EXPECT_EQ(c.err, Text(r.errors));
        EXPECT_TRUE(r.error.empty()) << r.error;
    }
}

TEST(OSUtilsTest, LargeOutputIsReadWhileTheProgramRuns)
{
    // More than a pipe holds: the program blocks unless it is read as it writes.
    std::vector<char> out;
    ASSERT_TRUE(OSUtils::GetStdoutFromCommand({"head", "-c", "1000000", "/dev/zero"}, out, 20000, 1000));
    EXPECT_EQ(1000000u, out.size());
}

TEST(OSUtilsTest, DeadlineCoversTheWholeRunAndStopsTheProgram)
{
    // One line at once, then silence: the deadline still ends the run. The
    // program reports its pid first so the test can see it is gone.
    struct Case {
        const char* script;
        int expectedSignal;
    } cases[] = {
        {"echo $$; exec sleep 600", SIGTERM},
        // Ignores SIGTERM: killed once the grace time has passed.
        {"trap '' TERM; echo $$; while :; do sleep 1; done", SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        OSProcessResult r;
        EXPECT_FALSE(OSUtils::Run({"sh", "-c", c.script}, 2000, r, 200));
        EXPECT_TRUE(r.started);
        EXPECT_TRUE(r.timedOut);
        EXPECT_FALSE(r.exited);
        EXPECT_EQ(c.expectedSignal, r.signal);
        EXPECT_NE(std::string::npos, r.error.find("did not end within 2000 ms")) << r.error;
        ASSERT_FALSE(r.output.empty());
        pid_t pid = (pid_t)std::stol(Text(r.output));
        EXPECT_TRUE(Gone(pid));
    }
}

TEST(OSUtilsTest, ProgramThatCannotStart)
{
    OSProcessResult r;
    EXPECT_FALSE(OSUtils::Run({"/nonexistent/helper-program", "x"}, 1000, r));
    EXPECT_FALSE(r.started);
    EXPECT_NE(std::string::npos, r.error.find("cannot run \"/nonexistent/helper-program\"")) << r.error;
    EXPECT_FALSE(OSUtils::Run({"no-such-helper-program-here"}, 1000, r));
    EXPECT_FALSE(r.started);

    // Not a program at all, and bad arguments.
    EXPECT_FALSE(OSUtils::Run({"/etc/hostname"}, 1000, r));
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(OSUtils::Run({}, 1000, r));
    EXPECT_FALSE(OSUtils::Run({"true"}, -2, r));
    EXPECT_FALSE(r.started);
}

TEST(OSUtilsTest, TerminateChild)
{
    EXPECT_FALSE(OSUtils::terminate_child(0, 100));
    EXPECT_FALSE(OSUtils::terminate_child(getpid(), -2));

    // A child that ended already is reaped, not signalled.
    pid_t done = fork();
    if (done == 0)
        _exit(0);
    ASSERT_GT(done, 0);
    siginfo_t info;
    ASSERT_EQ(0, waitid(P_PID, done, &info, WEXITED | WNOWAIT));
    EXPECT_FALSE(OSUtils::terminate_child(done, 100));
    EXPECT_TRUE(Gone(done));

    // A running child stops on SIGTERM within the time given.
    pid_t running = fork();
    if (running == 0) {
        execlp("sleep", "sleep", "600", (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(running, 0);
    EXPECT_TRUE(OSUtils::terminate_child(running, OSUtils::kNoTimeLimit));
    EXPECT_TRUE(Gone(running));
}

}  // namespace
