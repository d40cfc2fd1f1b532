// Running a helper program as a child process: the program and its arguments
// are passed as a vector and started directly (never through a shell), and
// its standard output and standard error are captured. A child still running
// at a deadline is asked to stop (SIGTERM to its process group), killed when
// it does not, and always reaped.
#ifndef OSUTILS_H
#define OSUTILS_H

#include <string>
#include <vector>

struct OSProcessResult {
    bool started = false;     // the program could be started
    bool timedOut = false;    // the deadline passed before it ended
    bool exited = false;      // it ended through exit (status in exitCode)
    int exitCode = -1;        // its exit status when exited
    int signal = 0;           // the signal that ended it, else 0
    std::vector<char> output; // everything it wrote to standard output
    std::vector<char> errors; // everything it wrote to standard error
    std::string error;        // why the run failed (start failure, time-out)
};

class OSUtils {
public:
    // No limit for a time-out of kNoTimeLimit.
    static const int kNoTimeLimit = -1;
    // GetStdoutFromCommand's bound on the whole run: only a program that
    // never ends meets it (it must not hang its caller for ever).
    static const int kRunSafetyLimitMs = 15 * 60 * 1000;

    // Runs argv[0] (looked up in PATH when it has no '/') with argv as its
    // arguments, standard input from /dev/null. timeoutMs bounds the whole
    // run (kNoTimeLimit: none); at the deadline the child's process group gets
    // SIGTERM, then SIGKILL when it has not ended within terminateTimeoutMs.
    // True when the program started and ended by itself before the deadline,
    // whatever its exit status (see result). False with result.error set for
    // an empty argv, a negative time other than kNoTimeLimit, a program that
    // cannot be started, or a time-out.
    static bool Run(const std::vector<std::string>& argv, int timeoutMs, OSProcessResult& result,
                    int terminateTimeoutMs = 1000);

    // Runs the program for its standard output. timeoutMs bounds only the
    // wait for its first output (or the end of it, when it writes nothing):
    // 0 does not wait, kNoTimeLimit waits as long as it takes. Once output
    // came, the program runs to its end, however long it is silent between
    // writes; only runLimitMs, a safety bound on the whole run, stops it
    // earlier. A stopped program is ended as Run ends it. True when the
    // program ran to its end (any exit status); output holds what it wrote
    // (also on false).
    static bool GetStdoutFromCommand(const std::vector<std::string>& argv, std::vector<char>& output,
                                     int timeoutMs, int terminateTimeoutMs, int runLimitMs = kRunSafetyLimitMs);

    // Stops a child of this process: nothing when it has ended already (it is
    // reaped, result false); else SIGTERM to its process group, and true when
    // it ends within timeoutMs (0: do not wait; kNoTimeLimit: wait until it
    // ends). The child is reaped when it ended.
    static bool terminate_child(int pid, int timeoutMs);

    // Tests only: the clock that every limit above is measured on runs `ms`
    // ahead of the real one from now on (0: the real clock again), so that a
    // limit of minutes can be shown without waiting for it.
    static void SetClockOffsetForTesting(long long ms);
};

#endif
