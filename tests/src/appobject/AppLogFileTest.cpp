// The log file: standard output and standard error written in turn, through
// the C streams, raw descriptors and the toolkit's log, all land whole and in
// order in the one file.
#include "app/AppLogFile.h"

#include "TempHome.h"

#include <gtest/gtest.h>

#include <wx/log.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs `body` in a child process (the redirection is process-wide) and
// returns its exit status.
template <class Body>
int InChild(Body body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(AppLogFile, InterleavedOutputAndErrorStayWholeAndInOrder)
{
    TempHome home;
    const std::string path = home.Path() + "/updater.log";
    WriteFile(path, std::string(5000, 'x')); // an old log is replaced, not overwritten in part
    const int lines = 300;
    int status = InChild([&] {
        if (!AppLogFile::RedirectStandardStreams(path))
            return 3;
        wxLogStderr target(stderr);
        wxLog::SetActiveTarget(&target);
        wxLog::SetTimestamp("");
        for (int i = 0; i < lines; ++i) {
            switch (i % 4) {
            case 0:
                std::printf("out %d UPDATE PROGRESS %d.00%%\n", i, i);
                break;
            case 1:
                std::fprintf(stderr, "err %d diagnostic\n", i);
                break;
            case 2: {
                std::string text = "raw " + std::to_string(i) + "\n";
                if (write(STDERR_FILENO, text.data(), text.size()) < 0)
                    return 4;
                break;
            }
            case 3:
                wxLogMessage("log %d message", i);
                break;
            }
        }
        std::fflush(stdout);
        std::fflush(stderr);
        wxLog::SetActiveTarget(NULL);
        return 0;
    });
    ASSERT_EQ(status, 0);

    std::istringstream file(ReadFile(path));
    std::string line;
    int next = 0;
    while (std::getline(file, line)) {
        ASSERT_LT(next, lines) << "extra line: " << line;
        const char* prefix[] = {"out ", "err ", "raw ", "log "};
        std::string expected = prefix[next % 4] + std::to_string(next);
        EXPECT_EQ(line.find(expected), 0u) << "line " << next << ": " << line;
        ++next;
    }
    EXPECT_EQ(next, lines);
}

TEST(AppLogFile, UnopenableFileLeavesTheStreamsAlone)
{
    TempHome home;
    const std::string path = home.Path() + "/missing-dir/updater.log";
    int status = InChild([&] { return AppLogFile::RedirectStandardStreams(path) ? 3 : 0; });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(PathExists(path));
}
