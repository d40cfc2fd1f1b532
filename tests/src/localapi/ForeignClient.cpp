/*
 * Runs a helper program under another uid and gid and reads what it prints line by line through a
 * pipe. The constructor prepares arguments and environment, forks, and has the child drop root
 * before it executes the program. NextLine then collects the output in m_pending, which carries
 * unfinished text and further lines from one call to the next. When root rights or the pipes are
 * lacking, m_pid and both descriptors stay at -1, and the other methods cope with that.
 */
#include "ForeignClient.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

bool ForeignClient::Possible()
{
    return geteuid() == 0;
}

namespace {

// Sanitizer options without their suppression files: those sit in the
// source tree, which the other user may not be able to read, and a
// sanitizer that cannot read one stops the program at its start.
std::string WithoutSuppressions(const std::string& options)
{
    std::istringstream in(options);
    std::string option, kept;
    while (std::getline(in, option, ':'))
        if (!option.empty() && option.rfind("suppressions=", 0) != 0)
            kept += (kept.empty() ? "" : ":") + option;
    return kept;
}

std::vector<std::string> EnvironmentForTheOtherUser()
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        const size_t equals = text.find('=');
        const std::string name = text.substr(0, equals);
        // ASAN_OPTIONS passes: 12 characters, ending in the 8 of "_OPTIONS", with "SAN" before
        // them. Other variables are copied unchanged.
        const bool sanitizerOptions = equals != std::string::npos && name.size() > 8 &&
                                      name.compare(name.size() - 8, 8, "_OPTIONS") == 0 &&
                                      name.find("SAN") != std::string::npos;
        if (sanitizerOptions)
            text = name + "=" + WithoutSuppressions(text.substr(equals + 1));
        environment.push_back(text);
    }
    return environment;
}

} // namespace

ForeignClient::ForeignClient(const std::vector<std::string>& arguments)
{
    if (!Possible())
        return;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    std::vector<std::string> argv = {UPD_FOREIGN_CLIENT_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of argv, so argv must not grow or change after this
    // loop. The same holds for envp and environment.
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(&arg[0]);
    args.push_back(nullptr);
    // Built before the fork, because a child of a threaded process should not allocate memory
    // between fork and exec.
    std::vector<std::string> environment = EnvironmentForTheOtherUser();
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    // Room for thousands of connections, set while the rights allow it.
    const rlimit files = {65536, 65536};
    const gid_t group = kUid;
    m_pid = fork();
    if (m_pid == 0) {
        // dup2 leaves the close-on-exec flag off the copies, so only descriptors 0 and 1 of the
        // pipes survive into the program.
        dup2(in[0], 0);
        dup2(out[1], 1);
        setrlimit(RLIMIT_NOFILE, &files);
        // Opened while still root: the build tree may sit below a folder
        // that only root may enter (a private temporary folder).
        const int program = open(args[0], O_RDONLY | O_CLOEXEC);
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        if (program < 0 || setgroups(1, &group) != 0 || setgid(kUid) != 0 || setuid(kUid) != 0)
            _exit(126);
        fexecve(program, args.data(), envp.data());
        _exit(127);
    }
    // The parent drops the child's ends. If it kept out[1], read would not report the end of
    // output after the client exits.
    close(in[0]);
    close(out[1]);
    m_input = in[1];
    m_output = out[0];
}

ForeignClient::~ForeignClient()
{
    if (m_input >= 0)
        close(m_input);
    if (m_pid > 0) {
        // The kill keeps waitpid from blocking on a client that is still busy, and waitpid leaves
        // no zombie behind.
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_output >= 0)
        close(m_output);
}

bool ForeignClient::NextLine(std::chrono::milliseconds limit, std::string* line)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Buffered text is served first, so a line that has already arrived is returned even with
        // a limit of zero.
        const size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            *line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        pollfd entry = {m_output, POLLIN, 0};
        // The time left is worked out anew each round, so many small reads together cannot exceed
        // the limit.
        if (m_output < 0 || left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            *line = m_pending;
            return false;
        }
        char buffer[65536];
        const ssize_t got = read(m_output, buffer, sizeof(buffer));
        // Both end of output and a read error end the wait. The unfinished text stays in
        // m_pending, so a later call sees it again.
        if (got <= 0) {
            *line = m_pending;
            return false;
        }
        m_pending.append(buffer, static_cast<size_t>(got));
    }
}
