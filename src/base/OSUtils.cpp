#include "base/OSUtils.h"

#include "base/CVLog.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// How far tests have moved the clock of the limits forward.
std::atomic<long long> g_clockOffsetMs{0};

// The clock every limit of a run is measured on.
Clock::time_point Now() { return Clock::now() + std::chrono::milliseconds(g_clockOffsetMs.load()); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int* out() { return &m_fd; }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// A descriptor that becomes readable when the child ends, or -1 where the
// kernel has none (the waits then poll the child's state).
int OpenPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return (int)syscall(SYS_pidfd_open, pid, 0);
#else
    (void)pid;
    return -1;
#endif
}

// Milliseconds left until the deadline (-1: none), never below 0.
int RemainingMs(bool limited, Clock::time_point deadline)
{
    if (!limited)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now()).count();
    return left > 0 ? (int)left : 0;
}

// Collects the child's status when it has ended; true then.
bool Reap(pid_t pid, int* status, bool block)
{
    for (;;) {
        pid_t r = waitpid(pid, status, block ? 0 : WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// Waits until the child ends or timeoutMs passes (-1: no limit); true and
// its status when it ended (the child is then reaped).
bool WaitForChild(pid_t pid, int pidfd, int timeoutMs, int* status)
{
    bool limited = timeoutMs >= 0;
    Clock::time_point deadline = Now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    if (!limited)
        return Reap(pid, status, true);
    for (;;) {
        if (Reap(pid, status, false))
            return true;
        int left = RemainingMs(true, deadline);
        if (left == 0)
            return false;
        if (pidfd >= 0) {
            pollfd p = {pidfd, POLLIN, 0};
            if (poll(&p, 1, left) < 0 && errno != EINTR)
                return false;
        } else {
            // No descriptor to wait on: look again in a moment.
            poll(nullptr, 0, left < 10 ? left : 10);
        }
    }
}

void SignalChild(pid_t pid, int sig)
{
    // Children run in a process group of their own, so helpers they start
    // stop with them.
    if (kill(-pid, sig) != 0)
        kill(pid, sig);
}

// Reads what is there without waiting; false at the end of the stream or on
// an error (the descriptor is then closed).
bool Drain(Fd& fd, std::vector<char>& into)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            into.insert(into.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        fd.Close();
        return false;
    }
}

void RecordStatus(int status, OSProcessResult& result)
{
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

}  // namespace

namespace {

// The bounds of one run, in milliseconds from the start (kNoTimeLimit: none).
struct RunLimits {
    int firstOutputMs; // until standard output first becomes readable
    int runMs;         // until the program has ended
    int terminateMs;   // grace time after SIGTERM
};

// Milliseconds left of a bound (-1: none), the smaller of two.
int Sooner(int a, int b)
{
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    return a < b ? a : b;
}

bool RunChild(const std::vector<std::string>& argv, const RunLimits& limits, OSProcessResult& result)
{
    result = OSProcessResult();
    if (argv.empty() || argv[0].empty()) {
        result.error = "no program to run";
        return false;
    }
    if (limits.firstOutputMs < OSUtils::kNoTimeLimit || limits.runMs < OSUtils::kNoTimeLimit ||
        limits.terminateMs < OSUtils::kNoTimeLimit) {
        result.error = "invalid time-out";
        return false;
    }

    Fd outRead, outWrite, errRead, errWrite;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        result.error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    *outRead.out() = outPipe[0];
    *outWrite.out() = outPipe[1];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        result.error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    *errRead.out() = errPipe[0];
    *errWrite.out() = errPipe[1];

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    // The child starts with no blocked signals and default dispositions, in a
    // process group of its own.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    outWrite.Close();
    errWrite.Close();
    if (rc != 0) {
        result.error = "cannot run \"" + argv[0] + "\": " + std::strerror(rc);
        return false;
    }
    result.started = true;

    Fd pidfd(OpenPidFd(pid));
    fcntl(outRead.get(), F_SETFL, fcntl(outRead.get(), F_GETFL) | O_NONBLOCK);
    fcntl(errRead.get(), F_SETFL, fcntl(errRead.get(), F_GETFL) | O_NONBLOCK);

    const Clock::time_point start = Now();
    const bool runLimited = limits.runMs != OSUtils::kNoTimeLimit;
    bool awaitingOutput = limits.firstOutputMs != OSUtils::kNoTimeLimit;
    const Clock::time_point runDeadline = start + std::chrono::milliseconds(runLimited ? limits.runMs : 0);
    const Clock::time_point outputDeadline =
        start + std::chrono::milliseconds(awaitingOutput ? limits.firstOutputMs : 0);
    bool reaped = false;
    int status = 0;
    for (;;) {
        if (!reaped && Reap(pid, &status, false))
            reaped = true;
        if (reaped) {
            // Everything the child wrote is in the pipes now; helpers it left
            // behind are not waited for.
            if (outRead.get() >= 0)
                Drain(outRead, result.output);
            if (errRead.get() >= 0)
                Drain(errRead, result.errors);
            break;
        }
        const int runLeft = RemainingMs(runLimited, runDeadline);
        const int outputLeft = RemainingMs(awaitingOutput, outputDeadline);
        if (runLeft == 0 || outputLeft == 0) {
            result.timedOut = true;
            result.error = "\"" + argv[0] + "\" " +
                           (runLeft == 0 ? "did not end within " + std::to_string(limits.runMs)
                                         : "wrote nothing within " + std::to_string(limits.firstOutputMs)) +
                           " ms";
            break;
        }
        const int left = Sooner(runLeft, outputLeft);
        pollfd fds[3];
        nfds_t count = 0;
        int outAt = -1, errAt = -1;
        if (outRead.get() >= 0) {
            outAt = (int)count;
            fds[count++] = {outRead.get(), POLLIN, 0};
        }
        if (errRead.get() >= 0) {
            errAt = (int)count;
            fds[count++] = {errRead.get(), POLLIN, 0};
        }
        if (pidfd.get() >= 0)
            fds[count++] = {pidfd.get(), POLLIN, 0};
        // Without a process descriptor and with both pipes closed, look at
        // the child's state now and then.
        int wait = left;
        if (pidfd.get() < 0 && outAt < 0 && errAt < 0)
            wait = (left < 0 || left > 10) ? 10 : left;
        int n = poll(count ? fds : nullptr, count, wait);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result.error = std::string("poll failed: ") + std::strerror(errno);
            break;
        }
        if (outAt >= 0 && fds[outAt].revents) {
            // Output (or its end) came: from now on only the run's bound counts.
            awaitingOutput = false;
            Drain(outRead, result.output);
        }
        if (errAt >= 0 && fds[errAt].revents)
            Drain(errRead, result.errors);
    }
    // Keep what was written up to the end, also at a time-out.
    if (outRead.get() >= 0)
        Drain(outRead, result.output);
    if (errRead.get() >= 0)
        Drain(errRead, result.errors);
    outRead.Close();
    errRead.Close();

    if (!reaped) {
        SignalChild(pid, SIGTERM);
        if (!WaitForChild(pid, pidfd.get(), limits.terminateMs, &status)) {
            SignalChild(pid, SIGKILL);
            Reap(pid, &status, true);
        }
        RecordStatus(status, result);
        return false;
    }
    RecordStatus(status, result);
    return result.error.empty();
}

}  // namespace

bool OSUtils::Run(const std::vector<std::string>& argv, int timeoutMs, OSProcessResult& result,
                  int terminateTimeoutMs)
{
    return RunChild(argv, RunLimits{kNoTimeLimit, timeoutMs, terminateTimeoutMs}, result);
}

namespace {

// Keeps SIGINT (Ctrl+C on the program's terminal) from reaching the calling
// thread while it waits for a helper, and puts the thread's own mask back
// afterwards. The helper is started with no signal blocked.
class SigintBlocked {
public:
    SigintBlocked()
    {
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        m_blocked = pthread_sigmask(SIG_BLOCK, &interrupt, &m_old) == 0;
        if (!m_blocked)
            fputs("GetStdoutFromCommand: pthread_sigmask error\n", stdout);
    }
    ~SigintBlocked()
    {
        if (m_blocked)
            pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigintBlocked(const SigintBlocked&) = delete;
    SigintBlocked& operator=(const SigintBlocked&) = delete;

private:
    sigset_t m_old;
    bool m_blocked = false;
};

} // namespace

bool OSUtils::GetStdoutFromCommand(const std::vector<std::string>& argv, std::vector<char>& output,
                                   int timeoutMs, int terminateTimeoutMs, int runLimitMs)
{
    output.clear();
    OSProcessResult result;
    // 0: no wait for the first output at all.
    const int firstOutputMs = timeoutMs == 0 ? kNoTimeLimit : timeoutMs;
    SigintBlocked noInterrupt;
    bool ok = timeoutMs >= kNoTimeLimit &&
              RunChild(argv, RunLimits{firstOutputMs, runLimitMs, terminateTimeoutMs}, result);
    if (!ok)
        CV_LOG_WARNING("%s", timeoutMs < kNoTimeLimit ? "invalid time-out" : result.error.c_str());
    output.swap(result.output);
    return ok;
}

void OSUtils::SetClockOffsetForTesting(long long ms) { g_clockOffsetMs.store(ms); }

bool OSUtils::terminate_child(int pid, int timeoutMs)
{
    if (pid <= 0 || timeoutMs < kNoTimeLimit)
        return false;
    int status = 0;
    if (Reap(pid, &status, false))
        return false;
    SignalChild(pid, SIGTERM);
    if (timeoutMs == 0)
        return true;
    Fd pidfd(OpenPidFd(pid));
    return WaitForChild(pid, pidfd.get(), timeoutMs, &status);
}
