// Helper programs run from an argument vector: exit status, captured output,
// the deadline over the whole run, a program that does not exist, and
// GetStdoutFromCommand's time-out, which bounds only the wait for the first
// output. Programs whose timing matters wait for files the test creates, so
// a loaded machine cannot change a verdict.
#include "base/OSUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <pthread.h>
#include <string>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string Text(const std::vector<char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// True when no process with this id exists any more (reaped, not a zombie of ours).
bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A scratch folder for the files a program and the test signal each other
// with. Waits on it look again each time the kernel reports a change in the
// folder, so they need no sleep; their bound only ends a test that has
// already failed.
class Scratch {
public:
    Scratch()
    {
        char pattern[] = "/tmp/osutils-XXXXXX";
        m_dir = mkdtemp(pattern) ? pattern : "";
        m_watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_watch >= 0 && !m_dir.empty())
            inotify_add_watch(m_watch, m_dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
    }
    ~Scratch()
    {
        if (m_watch >= 0)
            close(m_watch);
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    std::string Path(const char* name) const { return m_dir + "/" + name; }
    void Touch(const char* name) const { std::ofstream(Path(name)).put('\n'); }

    // True once `done` holds.
    bool WaitUntil(const std::function<bool()>& done) const
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
            if (m_watch < 0 || left.count() <= 0)
                return false;
            pollfd changed = {m_watch, POLLIN, 0};
            if (poll(&changed, 1, static_cast<int>(left.count())) > 0) {
                char events[4096];
                while (read(m_watch, events, sizeof(events)) > 0) {
                }
            }
        }
        return true;
    }
    bool WaitForFile(const char* name) const
    {
        const std::string path = Path(name);
        return WaitUntil([&] { return Exists(path); });
    }

private:
    std::string m_dir;
    int m_watch = -1;
};

// The shell loop that waits, inside the program, until the test creates `file`.
std::string AwaitFile(const std::string& file) { return "while [ ! -e '" + file + "' ]; do sleep 0.02; done; "; }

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

// The time-out of GetStdoutFromCommand waits for the first output only: a
// program that answered in time runs to its end however long it is silent
// afterwards (a deadline restarted at every output, or one over the whole
// run, cuts this one short), and 0 does not wait at all.
TEST(OSUtilsTest, StdoutTimeOutBoundsOnlyTheWaitForTheFirstOutput)
{
    Scratch scratch;
    const std::string answered = scratch.Path("answered"), go = scratch.Path("go");
    // "first" at once; "second" only when the test says so, which it does
    // once a whole second has passed after the first line: twice the time-out.
    std::vector<char> out;
    bool ok = false;
    std::thread caller([&] {
        ok = OSUtils::GetStdoutFromCommand(
            {"sh", "-c", "echo first; : > '" + answered + "'; " + AwaitFile(go) + "echo second"}, out, 500, 1000);
    });
    ASSERT_TRUE(scratch.WaitForFile("answered"));
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the silence under test, not a synchronisation
    std::ofstream(go).put('\n');
    caller.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ("first\nsecond\n", Text(out));

    // 0: no wait for the first output, however late it comes.
    const std::string late = scratch.Path("late");
    ok = false;
    out.clear();
    std::thread lateCaller([&] {
        ok = OSUtils::GetStdoutFromCommand({"sh", "-c", AwaitFile(late) + "echo late"}, out, 0, 1000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the lateness under test
    std::ofstream(late).put('\n');
    lateCaller.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ("late\n", Text(out));

    // A program that ends without writing anything has answered too.
    EXPECT_TRUE(OSUtils::GetStdoutFromCommand({"true"}, out, 500, 1000));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(OSUtils::GetStdoutFromCommand({"true"}, out, -2, 1000));
}

// The signals the kernel holds back from one thread of this process.
uint64_t BlockedSignals(long tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "SigBlk:") == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

uint64_t Bit(int signal) { return uint64_t(1) << (signal - 1); }

// While the caller waits for a program, an interrupt does not reach it;
// afterwards its own mask is back, whatever it held.
TEST(OSUtilsTest, StdoutCallerIsNotInterruptedWhileTheProgramRuns)
{
    Scratch scratch;
    for (bool blockedBefore : {false, true}) {
        SCOPED_TRACE(blockedBefore ? "interrupts blocked before" : "interrupts allowed before");
        const std::string go = scratch.Path(blockedBefore ? "go-blocked" : "go-allowed");
        const char* startedName = blockedBefore ? "started-blocked" : "started-allowed";
        const std::string started = scratch.Path(startedName);
        std::atomic<long> tid{0};
        uint64_t after = 0;
        bool ok = false;
        std::vector<char> out;
        std::thread caller([&] {
            sigset_t own;
            sigemptyset(&own);
            sigaddset(&own, SIGUSR1);
            if (blockedBefore)
                sigaddset(&own, SIGINT);
            pthread_sigmask(SIG_SETMASK, &own, nullptr);
            tid = syscall(SYS_gettid);
            ok = OSUtils::GetStdoutFromCommand({"sh", "-c", ": > '" + started + "'; " + AwaitFile(go) + "echo done"},
                                               out, 60000, 1000);
            after = BlockedSignals(tid);
        });
        // The mask is set before the program starts and kept until it ends.
        const bool programStarted = scratch.WaitForFile(startedName);
        const bool blockedDuring = programStarted && (BlockedSignals(tid) & Bit(SIGINT)) != 0;
        std::ofstream(go).put('\n');
        caller.join();
        EXPECT_TRUE(ok);
        EXPECT_EQ("done\n", Text(out));
        EXPECT_TRUE(blockedDuring);
        EXPECT_EQ(after & (Bit(SIGINT) | Bit(SIGUSR1)), (blockedBefore ? Bit(SIGINT) : 0) | Bit(SIGUSR1));
    }
}

// No output within the time-out: false, and the program is stopped (it
// reports its pid in a file so the test can see it is gone). What it writes
// to standard error does not count as an answer: the program would end by
// itself, without any output, once the test lets it.
TEST(OSUtilsTest, StdoutTimeOutStopsASilentProgram)
{
    Scratch scratch;
    const std::string pidFile = scratch.Path("pid"), go = scratch.Path("go");
    std::vector<char> out;
    bool ok = true;
    std::thread caller([&] {
        ok = OSUtils::GetStdoutFromCommand(
            {"sh", "-c", "echo $$ > '" + pidFile + "'; while [ ! -e '" + go + "' ]; do echo busy >&2; sleep 0.05; done"},
            out, 500, 200, OSUtils::kNoTimeLimit);
        scratch.Touch("returned");
    });
    EXPECT_TRUE(scratch.WaitForFile("returned"));
    std::ofstream(go).put('\n');
    caller.join();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(out.empty());
    std::string pid;
    std::ifstream(pidFile) >> pid;
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(Gone((pid_t)std::stol(pid)));
}

// The safety bound over the whole run: a program that answered and never
// ends does not hold its caller for ever; what it wrote is kept.
TEST(OSUtilsTest, StdoutSafetyBoundEndsAProgramThatNeverEnds)
{
    std::vector<char> out;
    EXPECT_FALSE(OSUtils::GetStdoutFromCommand({"sh", "-c", "echo $$; exec sleep 600"}, out, 500, 200, 1500));
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(Gone((pid_t)std::stol(Text(out))));
}

// Without a bound named by the caller, the bound on the whole run is 15
// minutes: a program that answered and never ends runs on at 14 min 50 s and
// is stopped past 15 min. The test moves the limits' clock forward instead of
// waiting; the program writes every 20 ms, so the wait looks at that clock
// again. It first writes more than a pipe holds, so once it is past that the
// run has begun reading it (and taken its start time).
TEST(OSUtilsTest, StdoutSafetyBoundIsFifteenMinutesByDefault)
{
    Scratch scratch;
    const std::string pidFile = scratch.Path("pid"), ready = scratch.Path("ready"), ticks = scratch.Path("ticks");
    const std::string program = "echo $$ > '" + pidFile + "'; head -c 262144 /dev/zero; touch '" + ready +
                                "'; while :; do echo . >> '" + ticks + "'; echo .; sleep 0.02; done";
    std::vector<char> out;
    bool ended = true;
    std::thread caller([&] {
        ended = OSUtils::GetStdoutFromCommand({"sh", "-c", program}, out, OSUtils::kNoTimeLimit, 200);
        scratch.Touch("returned");
    });
    const std::string returned = scratch.Path("returned");
    auto ticksWritten = [&] {
        std::ifstream in(ticks);
        return (size_t)std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };

    EXPECT_TRUE(scratch.WaitForFile("ready"));
    OSUtils::SetClockOffsetForTesting((14 * 60 + 50) * 1000LL);
    const size_t before = ticksWritten();
    scratch.WaitUntil([&] { return Exists(returned) || ticksWritten() >= before + 25; });
    EXPECT_FALSE(Exists(returned)) << "stopped before 15 minutes";
    OSUtils::SetClockOffsetForTesting((15 * 60 + 1) * 1000LL);
    const bool stopped = scratch.WaitForFile("returned");
    EXPECT_TRUE(stopped) << "still running past 15 minutes";
    std::string pid;
    std::ifstream(pidFile) >> pid;
    if (!stopped && !pid.empty())
        kill((pid_t)std::stol(pid), SIGKILL); // so that the caller returns
    caller.join();
    OSUtils::SetClockOffsetForTesting(0);
    EXPECT_FALSE(ended);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(Gone((pid_t)std::stol(pid)));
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
